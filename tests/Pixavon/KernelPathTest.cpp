// The fast kernel paths against the reference: the same bytes and result codes for seeded random
// images, sizes, row directions, sharpness values, parameter records and files (awkward reals included),
// colour, contrast and user gamma tables.
#include "PixavonTestSupport.h"
#include "RandomFixtures.h"

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/ImgUtil.h"
#include "Pixavon/Pixavon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace pixavon_test;

namespace {

// Every working row of every DoConv while alive, as bits (all NaNs alike: their payloads are not results).
// Output bytes alone would miss most one-ulp changes, which truncation to 16 bits hides.
class RowRecorder {
public:
    RowRecorder() { CImageEffect70::SetRowProbe(&probe_); }
    ~RowRecorder() { CImageEffect70::SetRowProbe(nullptr); }
    const std::vector<uint64_t>& bits() const { return bits_; }

private:
    static void row(void* context, int64_t r, const double* ttd, const double* state, const double* smoothed,
                    const double* htd, int64_t n)
    {
        auto& bits = static_cast<RowRecorder*>(context)->bits_;
        bits.push_back(uint64_t(r));
        for (const double* values : {ttd, state, smoothed, htd})
            for (int64_t i = 0; i < n; ++i) {
                uint64_t b = 0x7FF8000000000000u;
                if (!std::isnan(values[i]))
                    std::memcpy(&b, &values[i], sizeof b);
                bits.push_back(b);
            }
    }
    tagIE70RowProbe probe_{this, &row};
    std::vector<uint64_t> bits_;
};

// Index of the first difference, or -1.
template <class T>
int64_t firstDifference(const std::vector<T>& a, const std::vector<T>& b)
{
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return int64_t(i);
    return a.size() == b.size() ? -1 : int64_t(std::min(a.size(), b.size()));
}

// Some coefficients exactly zero (the fast paths leave such terms out), some rows with one zero side.
void zeroSome(RandomFixture& f, tagImageEffectParam70& r)
{
    for (int j = 0; j < 11; ++j) {
        if (f.chance(0.2))
            r.ttdLineCoefPos[j] = 0.0;
        if (f.chance(0.2))
            r.ttdLineCoefNeg[j] = f.chance(0.5) ? 0.0 : -0.0;
    }
    for (auto& row : r.sharpCoef)
        for (double& v : row)
            if (f.chance(0.2))
                v = f.chance(0.5) ? 0.0 : -0.0;
}

void randomSamples(RandomFixture& f, std::vector<uint16_t>& samples)
{
    // Full range, or a narrow band so that differences stay inside the first table entries.
    const int lo = f.chance(0.5) ? 0 : f.uniformInt(0, 60000);
    const int hi = lo == 0 ? 65535 : std::min(65535, lo + f.uniformInt(0, 3000));
    for (uint16_t& s : samples)
        s = uint16_t(f.uniformInt(lo, hi));
}

struct LineCase {
    int64_t width, height;
    bool topDown, storedTopDown;
    int sharpness;
};

struct LineRun {
    int result;
    std::vector<uint16_t> samples;
    std::vector<uint64_t> rows;
};

LineRun runLine(const char* path, const LineCase& c, const std::vector<uint16_t>& input,
                const tagImageEffectParam70& record)
{
    ScopedKernels kernels(path);
    RowRecorder recorder;
    Band16 band(c.width, c.height, c.storedTopDown);
    band.samples = input;
    CImageEffect70 effect;
    const int result = effect.DoConv(&band.band, &band.band, &record, c.sharpness, c.topDown);
    return {result, band.samples, recorder.bits()};
}

} // namespace

// Seeds 1 to 240 are narrow bands; from 241 on, rows of several blocks of the kernels' inner loops.
TEST(KernelPaths, LinePipelineMatchesTheReference)
{
    for (unsigned seed = 1; seed <= 252; ++seed) {
        RandomFixture f(seed, seed % 2 ? 0.02 : 0.0);
        const bool wide = seed > 240;
        const int64_t width = wide ? f.uniformInt(171, 700) : f.uniformInt(1, 23);
        const int64_t height = wide ? f.uniformInt(1, 3) : f.uniformInt(1, 19);
        const LineCase c{width, height, f.chance(0.8), f.chance(0.5), f.uniformInt(-1, 11)};
        auto record = f.record();
        // Half the long rows keep every term, the kernels' fixed-size case.
        if (!wide || seed % 2 == 0)
            zeroSome(f, *record);
        std::vector<uint16_t> input(size_t(c.width * c.height * 3));
        randomSamples(f, input);

        const LineRun expected = runLine("reference", c, input, *record);
        for (const char* path : fastPaths()) {
            const LineRun run = runLine(path, c, input, *record);
            const std::string what = std::string(path) + " seed " + std::to_string(seed) + ": " +
                                     std::to_string(c.width) + "x" + std::to_string(c.height) + " sharpness " +
                                     std::to_string(c.sharpness);
            EXPECT_EQ(run.result, expected.result) << what;
            EXPECT_EQ(firstDifference(run.samples, expected.samples), -1) << what;
            EXPECT_EQ(firstDifference(run.rows, expected.rows), -1) << what;
        }
    }
}

// Differences on either side of the table entries' edges and of the range a path looks up in registers:
// the first row's smoothed value is the gamma table's last entry, and a state gain of exactly 1 makes the
// corrected difference equal the difference, so that both look-ups of a sample meet the same edge.
TEST(KernelPaths, DifferencesAtTheEdgesOfTableEntriesMatchTheReference)
{
    const int edges[] = {0,     1,     -1,    511,   512,   -511,  -512,  -513,   8191,   8192,  8193,
                         -8191, -8192, -8193, 16383, 16384, -16384, 40000, -25535, 7680, -7681, 8704};
    for (unsigned seed = 1; seed <= 4; ++seed) {
        RandomFixture f(seed);
        auto record = f.record();
        for (int k = 0; k < 3; ++k)
            record->gammaTbl[k][255] = 40000;
        for (int i = 0; i < 128; ++i)
            record->ttdStateGainPos[i] = record->ttdStateGainNeg[i] = 1.0;
        const LineCase c{48, 3, true, true, f.uniformInt(-1, 8)};
        std::vector<uint16_t> input(size_t(c.width * c.height * 3));
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = uint16_t(40000 - edges[(i + seed) % std::size(edges)]);
        const LineRun expected = runLine("reference", c, input, *record);
        for (const char* path : fastPaths()) {
            const LineRun run = runLine(path, c, input, *record);
            EXPECT_EQ(firstDifference(run.samples, expected.samples), -1) << path << " seed " << seed;
            EXPECT_EQ(firstDifference(run.rows, expected.rows), -1) << path << " seed " << seed;
        }
    }
}

// Seeds 21 on are bands of more pixels than it takes for a kernel to prepare a table for the call, with
// every remainder of a row of eight-pixel groups and grids of extreme nodes (the largest sums).
TEST(KernelPaths, ColourTableMatchesTheReference)
{
    for (unsigned seed = 1; seed <= 32; ++seed) {
        RandomFixture f(seed);
        const bool large = seed > 20;
        std::vector<uint8_t> raw(CColorConv3D::kTableBytes);
        const int grid = large ? int(seed % 3) : 0;  // random, all 255, 0 or 255
        for (uint8_t& b : raw)
            b = grid == 0 ? uint8_t(f.uniformInt(0, 255)) : grid == 1 ? 255 : f.chance(0.5) ? 255 : 0;
        const int width = large ? 400 + int(seed % 8) + 8 * f.uniformInt(0, 30) : f.uniformInt(1, 70);
        const int height = large ? (131072 + width - 1) / width + f.uniformInt(0, 3) : f.uniformInt(1, 5);
        std::vector<uint8_t> pixels(size_t(width * height * 3));
        for (uint8_t& b : pixels)
            b = f.chance(0.1) ? 255 : uint8_t(f.uniformInt(0, 255));
        const int64_t stride = f.chance(0.5) ? width * 3 : -width * 3;
        auto convert = [&](const char* path) {
            ScopedKernels kernels(path);
            std::vector<uint8_t> out = pixels;
            CColorConv3D conv;
            conv.Load3DColorTable(raw.data());
            conv.DoColorConv(out.data(), tagPOINT{width, height}, stride, 0);
            return out;
        };
        const std::vector<uint8_t> expected = convert("reference");
        for (const char* path : fastPaths())
            EXPECT_EQ(firstDifference(convert(path), expected), -1) << path << " seed " << seed << ", " << width << " wide";
    }
}

// The pipeline that reads the 8-bit band through the gamma tables and packs its own rows, on each fast
// path, against the reference's gamma stage, line pipeline and packer; a record the pipeline refuses
// leaves the gamma stage's samples, packed.
TEST(KernelPaths, PackedPipelineMatchesGammaPipelineAndPacker)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        RandomFixture f(seed, seed % 2 ? 0.02 : 0.0);
        const int64_t width = f.uniformInt(1, 45), height = f.uniformInt(1, 12);
        const bool storedTopDown = f.chance(0.5);
        const int sharpness = f.uniformInt(-1, 8);
        auto record = f.record();
        zeroSome(f, *record);
        if (seed % 10 == 0)
            record->fccCoef[1] = 0.5;
        std::vector<uint8_t> rgb(size_t(width * height * 3));
        for (uint8_t& b : rgb)
            b = uint8_t(f.uniformInt(0, 255));
        const tagCPDBandImageParamsWin band8{rgb.data(), (storedTopDown ? -3 : 3) * width, {0, 0, width, height}};
        const int64_t planeSize = PlaneSize70(int32_t(width), int32_t(height));

        std::vector<uint8_t> expected(size_t(planeSize * 3), 0);
        int expectedResult = 0;
        std::vector<uint64_t> expectedRows;
        {
            ScopedKernels kernels("reference");
            RowRecorder recorder;
            Band16 band16(width, height, storedTopDown);
            CImageEffect70::DoGamma(&band8, &band16.band, record.get());
            CImageEffect70 effect;
            expectedResult = effect.DoConv(&band16.band, &band16.band, record.get(), sharpness, true);
            CImageUtility::ConvertToPrintData70(expected.data(), &band16.band);
            expectedRows = recorder.bits();
        }
        for (const char* path : fastPaths()) {
            ScopedKernels kernels(path);
            RowRecorder recorder;
            std::vector<uint8_t> planes(expected.size(), 0);
            CImageEffect70 effect;
            const int result = effect.DoConvPacked(&band8, record.get(), sharpness, planes.data(), planeSize);
            const std::string what = std::string(path) + " seed " + std::to_string(seed) + ": " +
                                     std::to_string(width) + "x" + std::to_string(height);
            EXPECT_EQ(result, expectedResult) << what;
            EXPECT_EQ(firstDifference(planes, expected), -1) << what;
            EXPECT_EQ(firstDifference(recorder.bits(), expectedRows), -1) << what;
        }
    }
}

namespace {

struct EntryRun {
    int16_t code;
    uint8_t speed;
    std::vector<uint8_t> out;
    std::vector<uint64_t> rows;
};

// One random call of the entry with four random parameter files, colour table and tables of its own.
class RandomEntry {
public:
    RandomEntry(unsigned seed, const TempDir& dir) : f_(seed, seed % 2 ? 0.01 : 0.0)
    {
        const char* files[] = {"CP80D_01.csv", "CP80D_02.csv", "CP80D_03.csv", "CP80D_04.csv"};
        for (const char* name : files) {
            auto record = f_.record();
            zeroSome(f_, *record);
            // Now and then a file the reader refuses.
            if (f_.chance(0.05))
                record->fccCoef[0] = 0.5;
            writeLines(dir.file(name), pixavon_data::paramLines(*record));
        }
        std::string table(CColorConv3D::kTableBytes, '\0');
        for (char& b : table)
            b = char(f_.uniformInt(0, 255));
        pixavon_data::writeFile(dir.file("CP80D_COL.lut"), table);

        for (auto& t : contrast_.table)
            for (uint8_t& v : t)
                v = uint8_t(f_.uniformInt(0, 255));
        for (tagCPDGammaTable& g : gamma_)
            for (auto& t : g.table)
                for (uint16_t& v : t)
                    v = uint16_t(f_.uniformInt(0, 5000));

        // The caller's image need not cover the print, nor start at its corner; often it is the print's
        // rectangle exactly (which a path may read in place).
        width_ = f_.uniformInt(1, 40);
        height_ = f_.uniformInt(1, 30);
        const bool exact = f_.chance(0.4);
        const int16_t left = int16_t(exact ? 0 : f_.uniformInt(-3, 3)), top = int16_t(exact ? 0 : f_.uniformInt(-3, 3));
        const int16_t right = int16_t(exact ? width_ : left + f_.uniformInt(1, width_ + 4));
        const int16_t bottom = int16_t(exact ? height_ : top + f_.uniformInt(1, height_ + 4));
        const int64_t rowBytes = (right - left) * 3 + f_.uniformInt(0, 5);
        rgb_.resize(size_t(rowBytes * (bottom - top)));
        for (uint8_t& b : rgb_)
            b = uint8_t(f_.uniformInt(0, 255));
        const bool bottomUp = f_.chance(0.5);
        // Bottom-up: the storage starts with the bottom row.
        band_ = {rgb_.data(), bottomUp ? -rowBytes : rowBytes, {top, left, bottom, right}};

        params_.ver = 104;
        params_.DLLColorTable = int16_t(f_.chance(0.5) ? 0 : -1);
        params_.pContTbl = f_.chance(0.5) ? &contrast_ : nullptr;
        params_.sharpness0 = int16_t(f_.uniformInt(-1, 8));
        params_.gamma = int16_t(f_.chance(0.5) ? 261 : -1);
        const int16_t modes[] = {-1, 257, 258, 259, 260, 261};
        params_.printMode = modes[f_.uniformInt(0, 5)];
        params_.overcoatMode = int16_t(f_.chance(0.3) ? 259 : 0);
        params_.pGammaTbl1 = f_.chance(0.8) ? &gamma_[0] : nullptr;
        params_.pGammaTbl2 = &gamma_[1];
        params_.pGammaTbl3 = &gamma_[2];
        params_.pGammaTbl4 = &gamma_[3];
    }

    EntryRun run(const char* path)
    {
        ScopedKernels kernels(path);
        RowRecorder recorder;
        std::vector<uint8_t> image = rgb_;  // the colour stages work on a copy, never on the caller's image
        tagCPDBandImageParams band = band_;
        band.baseAddr = image.data() + (band_.baseAddr - rgb_.data());
        EntryRun r{0, 0x77, std::vector<uint8_t>(size_t(3 * PlaneSize70(width_, height_)), 0xAA), {}};
        r.code = CP80ChangeImage(&band, &params_, Point{int16_t(height_), int16_t(width_)}, r.out.data(), &r.speed);
        EXPECT_EQ(image, rgb_) << path;
        r.rows = recorder.bits();
        return r;
    }
    std::string describe() const
    {
        return std::to_string(width_) + "x" + std::to_string(height_) + " mode " + std::to_string(params_.printMode);
    }

private:
    RandomFixture f_;
    tagCPDContrastTable contrast_{};
    tagCPDGammaTable gamma_[4]{};
    std::vector<uint8_t> rgb_;
    tagCPDBandImageParams band_{};
    tagCPAImageEffectParams params_{};
    int width_ = 0, height_ = 0;
};

} // namespace

TEST(KernelPaths, ConversionEntryMatchesTheReference)
{
    TempDir dir;
    ScopedDataDir data(dir.path());
    int converted = 0;
    for (unsigned seed = 1; seed <= 30; ++seed) {
        RandomEntry entry(seed, dir);
        const EntryRun expected = entry.run("reference");
        converted += expected.code == kPixavonSuccess;
        for (const char* path : fastPaths()) {
            const EntryRun run = entry.run(path);
            const std::string what = std::string(path) + " seed " + std::to_string(seed) + ": " + entry.describe();
            EXPECT_EQ(run.code, expected.code) << what;
            EXPECT_EQ(run.speed, expected.speed) << what;
            EXPECT_EQ(firstDifference(run.out, expected.out), -1) << what;
            EXPECT_EQ(firstDifference(run.rows, expected.rows), -1) << what;
        }
    }
    EXPECT_GT(converted, 20);  // the refused files are the exception
}

TEST(KernelPaths, ImageInsideTheOutputBufferConvertsAsACopyWould)
{
    TempDir dir;
    ASSERT_TRUE(pixavon_data::writeNeutralCP80Files(dir.path(), nullptr));
    ScopedDataDir data(dir.path());
    // The caller's 5 columns, rows one print row apart, lie where the print's uncovered columns go.
    const int16_t w = 13, h = 9, columns = 5;
    const size_t bytes = size_t(3 * PlaneSize70(w, h)), imageBytes = size_t((h - 1) * w * 3 + columns * 3);
    RandomFixture f(7);
    std::vector<uint8_t> image(imageBytes);
    for (uint8_t& b : image)
        b = uint8_t(f.uniformInt(0, 255));
    tagCPAImageEffectParams params{};
    params.ver = 104;
    params.DLLColorTable = -1;
    params.sharpness0 = 4;
    params.gamma = -1;
    params.printMode = 257;

    std::vector<uint8_t> expected(bytes);
    uint8_t expectedSpeed = 0;
    tagCPDBandImageParams apart{image.data(), w * 3, {0, 0, h, columns}};
    {
        ScopedKernels kernels("reference");
        ASSERT_EQ(CP80ChangeImage(&apart, &params, Point{h, w}, expected.data(), &expectedSpeed), kPixavonSuccess);
    }
    for (const char* path : fastPaths()) {
        ScopedKernels kernels(path);
        for (size_t at : {size_t(columns * 3), bytes - imageBytes}) {
            std::vector<uint8_t> out(bytes, 0xAA);
            std::copy(image.begin(), image.end(), out.begin() + long(at));
            tagCPDBandImageParams inside{out.data() + at, w * 3, {0, 0, h, columns}};
            uint8_t speed = 0x77;
            ASSERT_EQ(CP80ChangeImage(&inside, &params, Point{h, w}, out.data(), &speed), kPixavonSuccess);
            EXPECT_EQ(firstDifference(out, expected), -1) << path << " at " << at;
            EXPECT_EQ(speed, expectedSpeed);
        }
    }
}
