// The panorama road: slice sizes, splitting, slice gamma files, seam tables and their lookups, the
// blending and the two-call entry.
#include "Pixavon/ImageEffectPano.h"
#include "Pixavon/PanoramaFilter.h"
#include "Pixavon/Pixavon.h"
#include "PixavonTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

using namespace pixavon_test;

namespace {

// A seam table file of full size, zero but for the values set: sparse, so it costs no disk.
class SeamTable {
public:
    // The file exists as soon as the object does, and the setters below patch it in place. A size
    // other than the default is for tests of the length check.
    explicit SeamTable(std::string path, uint64_t size = CPanoramaFilter::kSeamTableBytes) : path_(std::move(path))
    {
        EXPECT_TRUE(pixavon_data::writeZeroFile(path_, size));
    }
    const std::string& path() const { return path_; }
    // Writes the count, then the same levels for all three channels. Each channel owns 16 slots
    // however many are used, so channel 1 starts 16 x 4 = 64 bytes after channel 0. More than 16
    // levels would run into the next channel.
    void baseLevels(std::vector<uint32_t> levels)
    {
        u32(0, uint32_t(levels.size()));
        for (int c = 0; c < 3; ++c)
            for (size_t i = 0; i < levels.size(); ++i)
                u32(CPanoramaFilter::kBaseLevelsOffset + (c * 16 + i) * 4, levels[i]);
    }
    // Same layout as the base levels, but with 17 slots a channel: level 1 of channel 2 lies (2 x
    // 17 + 1) x 4 = 140 bytes past the offset.
    void extLevels(std::vector<uint32_t> levels)
    {
        u32(CPanoramaFilter::kExtLevelsCountOffset, uint32_t(levels.size()));
        for (int c = 0; c < 3; ++c)
            for (size_t i = 0; i < levels.size(); ++i)
                u32(CPanoramaFilter::kExtLevelsOffset + (c * 17 + i) * 4, levels[i]);
    }
    // Every row of one base node.
    void base(int level, int side, int c, double v)
    {
        // Nodes are ordered by level, then side, then channel, with 600 doubles for each. Level 1,
        // side 1, channel 2 is block (1 x 2 + 1) x 3 + 2 = 11, which starts 11 x 600 x 8 = 52,800
        // bytes past the offset.
        rows(CPanoramaFilter::kBaseCoefOffset + ((size_t(level * 2 + side) * 3 + c) * 600) * 8, v);
    }
    void ext(int g2, int g1, int g0, int s, double v)
    {
        // The grid always has 17 places on each axis, even when fewer levels are in use; g0 moves
        // fastest and g2 slowest. Node (1, 0, 2) with s = 1 is block ((17 + 0) x 17 + 2) x 3 + 1 =
        // 874.
        rows(CPanoramaFilter::kExtCoefOffset + ((((size_t(g2) * 17 + g1) * 17 + g0) * 3 + s) * 600) * 8, v);
    }

private:
    void write(uint64_t offset, const void* bytes, size_t n)
    {
        // Opened without O_TRUNC, so the file keeps its length and the values written earlier. The
        // ASSERT macros leave only this helper; the calling test goes on with the failure
        // recorded.
        int fd = ::open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes, n, off_t(offset)), ssize_t(n));
        ::close(fd);
    }
    void u32(uint64_t offset, uint32_t v)
    {
        // Splits the value by hand, lowest byte first, so this write does not depend on the host's
        // byte order.
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        write(offset, b, 4);
    }
    void rows(uint64_t offset, double v)
    {
        std::vector<double> r(600, v);  // little-endian host, as the file
        write(offset, r.data(), r.size() * 8);
    }
    std::string path_;
};

// A slice gamma file whose table k maps v to f(k, v).
void writeGamma(const std::string& path, const std::function<int64_t(int, int)>& f, int rows = 2730)
{
    // Two header lines come first, then the data rows. Rows 0 to 255 hold a label and three table
    // values; later rows hold a label alone. The default of 2,730 rows is the number the loader
    // asks for: one fewer is refused below.
    std::ofstream out(path);
    out << "header\nheader\n";
    for (int row = 0; row < rows; ++row) {
        out << "r" << row;
        for (int k = 0; row < 256 && k < 3; ++k)
            out << "," << f(k, row);
        out << "\n";
    }
}

// A panorama band of width x height, stored top-down or bottom-up, whose pixel bytes are f(x, y, channel).
struct PanoramaBand8 {
    std::vector<uint8_t> bytes;
    // Must stay declared after bytes: members are initialised in this order, and band takes
    // bytes.data(). A copy of the whole struct would still point at the original's pixels.
    tagCPDBandImageParamsWin band;
    PanoramaBand8(int64_t w, int64_t h, bool topDown, const std::function<uint8_t(int64_t, int64_t, int)>& f)
        : bytes(size_t(w * h * 3)), band{bytes.data(), (topDown ? -3 : 3) * w, {0, 0, w, h}}
    {
        // y is the panorama row in both storage orders. bandRow turns it into an address using the
        // sign of the stride, so the fill needs no second case.
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    bandRow(band, y)[x * 3 + c] = f(x, y, c);
    }
};

// Reads one 16-bit sample in host byte order. Wrapping the slice in a band lets bandRow handle a
// negative stride here too.
uint16_t sample(const CPanoramaFilter::PanoramaImageData& s, int64_t x, int64_t y, int c)
{
    tagCPDBandImageParamsWin b{s.data, s.stride, {0, 0, int64_t(s.width), int64_t(s.height)}};
    return reinterpret_cast<const uint16_t*>(bandRow(b, y))[x * 3 + c];
}

} // namespace

// A slice has at most 2,428 rows and the next one starts 1,828 rows further down, so neighbours
// share 600 rows. Height 4,232 leaves 4,232 - 1,828 = 2,404 rows for the second slice; 6,036
// leaves 6,036 - 3,656 = 2,380 for the third. A height that fits one slice gives 0 and an empty
// list.
TEST(PanoramaSplit, SliceHeights)
{
    const std::vector<std::pair<int64_t, std::vector<int64_t>>> cases = {
        {2428, {}}, {2429, {2428, 601}}, {4232, {2428, 2404}}, {4256, {2428, 2428}},
        {6036, {2428, 2428, 2380}}, {6084, {2428, 2428, 2428}},
    };
    CPanoramaFilter f;
    for (const auto& [height, expected] : cases) {
        std::vector<int64_t> sizes;
        EXPECT_EQ(f.GetSplitSize(1852, height, &sizes), int(expected.size())) << height;
        EXPECT_EQ(sizes, expected) << height;
    }
}

TEST(PanoramaSplit, SlicesHoldTheirRowsInEitherStorageOrder)
{
    for (bool topDown : {true, false}) {
        SCOPED_TRACE(topDown);
        // Each pixel carries its own position: the row number needs two bytes, the column takes
        // the third. Row 1,828 is stored as 36 and 7, since 7 x 256 + 36 = 1,828, so a row taken
        // from the wrong place shows up as a wrong number.
        PanoramaBand8 pano(2, 4232, topDown, [](int64_t x, int64_t y, int c) {
            return uint8_t(c == 0 ? y & 0xFF : c == 1 ? y >> 8 : x);
        });
        CPanoramaFilter f;
        ASSERT_EQ(f.SplitImage(&pano.band), 2);
        TempDir dir;
        writeGamma(dir.file("g.csv"), [](int, int v) { return v; });  // identity: samples are bytes 2, 1, 0
        // One file serves both slices here, because a slice without a file of its own uses the
        // table read last.
        ASSERT_EQ(f.Convert8to16({dir.file("g.csv")}), 0);
        ASSERT_EQ(f.GetPanoramaImageDataListSize(), 2u);
        // Checks the first and last row of each slice. Row 0 of slice 1 is panorama row 1,828,
        // which slice 0 holds as well; its last row is 1,828 + 2,403 = 4,231.
        for (auto [slice, row, panoramaRow] : {std::tuple{0, 0, 0}, {0, 2427, 2427}, {1, 0, 1828}, {1, 2403, 4231}}) {
            const auto s = f.GetPanoramaImageData(slice);
            EXPECT_EQ(s.stride < 0, topDown);
            EXPECT_EQ(sample(s, 1, row, 2) | sample(s, 1, row, 1) << 8, panoramaRow) << slice << " " << row;
            EXPECT_EQ(sample(s, 1, row, 0), 1);
        }
    }
    // A panorama of exactly one slice height is not split, and the result is 0 rather than 1.
    CPanoramaFilter f;
    PanoramaBand8 single(2, 2428, true, [](int64_t, int64_t, int) { return uint8_t(0); });
    EXPECT_EQ(f.SplitImage(&single.band), 0);
}

TEST(PanoramaGamma, SliceGammaFiles)
{
    TempDir dir;
    // Entry 7 is out of the 16-bit range on purpose, above it in table 0 and below it in tables 1
    // and 2. The other entries are k x 1000 + v, so each value tells its table and index.
    writeGamma(dir.file("good.csv"), [](int k, int v) { return v == 7 ? (k == 0 ? 70000 : -5) : k * 1000 + v; });
    writeGamma(dir.file("short.csv"), [](int k, int v) { return v; }, 2729);
    {
        // One data row with a label and two of the three values.
        std::ofstream out(dir.file("token.csv"));
        out << "h\nh\nr0,1,2\n";
    }
    struct Case {
        const char* path;
        int result;
    } cases[] = {{"good.csv", 0}, {"short.csv", 4}, {"token.csv", 4}, {"missing.csv", 3}, {"", 3}};
    // Both ways into the loader see the same files: LoadFile_IE70Params tells the failures apart
    // by number, while ReadParamFile returns true only where that number is 0.
    for (const Case& c : cases) {
        tagImageEffectParamPano t{};
        // The empty path is passed on as it is, not joined to the folder name.
        const std::string path = c.path[0] ? dir.file(c.path) : "";
        EXPECT_EQ(LoadFile_IE70Params(path.c_str(), &t), c.result) << c.path;
        EXPECT_EQ(CImageEffectPano::ReadParamFile(path.c_str(), &t), c.result == 0) << c.path;
    }
    tagImageEffectParamPano t{};
    // A null path has its own result, 1, apart from the 3 for a path that cannot be opened.
    EXPECT_EQ(LoadFile_IE70Params(nullptr, &t), 1);
    ASSERT_TRUE(CImageEffectPano::ReadParamFile(dir.file("good.csv").c_str(), &t));
    EXPECT_EQ(t.gammaTbl[2][255], 2255);
    EXPECT_EQ(t.gammaTbl[0][7], 65535);  // clamped
    EXPECT_EQ(t.gammaTbl[1][7], 0);

    // The third slice keeps the table read last; white is each table's entry 255.
    writeGamma(dir.file("one.csv"), [](int k, int v) { return 10000 + k * 1000 + v; });
    writeGamma(dir.file("two.csv"), [](int k, int v) { return 20000 + k * 1000 + v; });
    PanoramaBand8 pano(1, 6036, true, [](int64_t, int64_t, int c) { return uint8_t(10 + c); });
    CPanoramaFilter f;
    ASSERT_EQ(f.SplitImage(&pano.band), 3);
    ASSERT_EQ(f.Convert8to16({dir.file("one.csv"), dir.file("two.csv")}), 0);
    // The channels are reversed on the way: sample 0 is byte 2 looked up in table 0, so slice 0
    // gives 10,000 + 12 = 10,012, and sample 2 is byte 0 in table 2, 12,000 + 10 = 12,010.
    const uint16_t expected[3][3] = {{10012, 11011, 12010}, {20012, 21011, 22010}, {20012, 21011, 22010}};
    for (size_t i = 0; i < 3; ++i) {
        const auto s = f.GetPanoramaImageData(i);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(sample(s, 0, 5, c), expected[i][c]) << i << " " << c;
        EXPECT_EQ(s.white[1], (i == 0 ? 11255 : 21255));
    }
    CPanoramaFilter g;
    ASSERT_EQ(g.SplitImage(&pano.band), 3);
    // One unreadable file fails the whole conversion and empties the slice list, including the
    // slice whose own file could be read.
    EXPECT_EQ(g.Convert8to16({dir.file("one.csv"), dir.file("missing.csv")}), 1);
    EXPECT_EQ(g.GetPanoramaImageDataListSize(), 0u);
}

// The length is a minimum: eight extra bytes do no harm, one missing byte is refused. A table may
// have no extension levels at all, as full.dat does, but a count of one is refused.
TEST(PanoramaSeams, TableFiles)
{
    TempDir dir;
    SeamTable full(dir.file("full.dat"));
    SeamTable tail(dir.file("tail.dat"), CPanoramaFilter::kSeamTableBytes + 8);
    SeamTable shortTable(dir.file("short.dat"), CPanoramaFilter::kSeamTableBytes - 1);
    SeamTable oneLevel(dir.file("one.dat"));
    oneLevel.extLevels({100});
    CPanoramaFilter f;
    EXPECT_EQ(f.ReadPanoramaTable(full.path().c_str()), 0);
    EXPECT_EQ(f.ReadPanoramaTable(tail.path().c_str()), 0);
    EXPECT_EQ(f.ReadPanoramaTable(shortTable.path().c_str()), 1);
    EXPECT_EQ(f.ReadPanoramaTable(dir.file("missing.dat").c_str()), 1);
    EXPECT_EQ(f.ReadPanoramaTable(oneLevel.path().c_str()), 1);
}

TEST(PanoramaSeams, BaseCoefficients)
{
    TempDir dir;
    SeamTable t(dir.file("t.dat"));
    // Levels run downwards here, and the node values on side 1 fall with them. Side 0 is left at
    // zero.
    t.baseLevels({60000, 30000, 1000});
    for (int c = 0; c < 3; ++c) {
        t.base(0, 1, c, 4.0);
        t.base(1, 1, c, 2.0);
        t.base(2, 1, c, 0.5);
    }
    CPanoramaFilter f;
    // Without a table the factor is 1, which changes nothing when multiplied in.
    EXPECT_EQ(f.CalcBaseCoef(45000, 3, 0, 1), 1.0);  // no table yet
    ASSERT_EQ(f.ReadPanoramaTable(t.path().c_str()), 0);
    // Between two levels the factor is interpolated: 45,000 lies halfway from 30,000 to 60,000, so
    // (2 + 4) / 2 = 3, and 15,500 halfway from 1,000 to 30,000 gives 1.25. Values beyond the outer
    // levels take the end node. A row, channel or side out of range gives 1, which differs from
    // the 0 really stored for side 0.
    struct Case {
        uint16_t v;
        int row, c, side;
        double expected;
    } cases[] = {
        {30000, 0, 0, 1, 2.0},    {65535, 599, 1, 1, 4.0},  {500, 10, 2, 1, 0.5},
        {45000, 3, 0, 1, 3.0},    {15500, 3, 2, 1, 1.25},   {45000, 3, 0, 0, 0.0},  // side 0 nodes are zero
        {45000, 601, 0, 1, 1.0},  {45000, 3, 3, 1, 1.0},    {45000, 3, 0, 2, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(f.CalcBaseCoef(c.v, c.row, c.c, c.side), c.expected) << c.v << " " << c.row;
    // A table that fails to load must not disturb the one already loaded.
    SeamTable shortTable(dir.file("short.dat"), CPanoramaFilter::kSeamTableBytes - 1);
    EXPECT_EQ(f.ReadPanoramaTable(shortTable.path().c_str()), 1);
    EXPECT_DOUBLE_EQ(f.CalcBaseCoef(30000, 0, 0, 1), 2.0);  // the table in use is kept
}

TEST(PanoramaSeams, ExtensionFactors)
{
    TempDir dir;
    SeamTable t(dir.file("t.dat"));
    t.extLevels({0, 40000, 60000});
    // Output sample 0 rises along sample 0's grid, output 1 along sample 2's; output 2 has a negative node.
    for (int g2 = 0; g2 < 3; ++g2)
        for (int g1 = 0; g1 < 3; ++g1)
            for (int g0 = 0; g0 < 3; ++g0) {
                t.ext(g2, g1, g0, 0, 1.0 + g0);
                t.ext(g2, g1, g0, 1, 1.0 + 10 * g2);
                t.ext(g2, g1, g0, 2, g0 == 2 ? -4.0 : 1.0);
            }
    CPanoramaFilter f;
    // Sevens mark the array, so the check below can tell an untouched output from a computed 1 or
    // 0.
    double E[3] = {7, 7, 7};
    const uint16_t px0[3] = {20000, 0, 0};
    f.CalcExtentionCoef(px0, 0, E);
    EXPECT_EQ(E[0], 7);  // no table: nothing written
    ASSERT_EQ(f.ReadPanoramaTable(t.path().c_str()), 0);
    struct Case {
        uint16_t px[3];
        double e0, e1, e2;
    } cases[] = {
        {{20000, 0, 0}, 1.5, 1.0, 1.0},     // halfway between levels 0 and 1 of sample 0
        {{40000, 0, 40000}, 2.0, 11.0, 1.0}, // on a level: that node
        {{65535, 0, 65535}, 3.0, 21.0, 0.0}, // above all levels: the last node fully; negatives become 0
        {{50000, 0, 0}, 2.5, 1.0, 0.0},      // 1 + (-4 - 1) x 0.5 < 0
    };
    for (const Case& c : cases) {
        // Any row would do, because ext() gives all 600 rows of a node the same value.
        f.CalcExtentionCoef(c.px, 17, E);
        EXPECT_DOUBLE_EQ(E[0], c.e0) << c.px[0] << "," << c.px[2];
        EXPECT_DOUBLE_EQ(E[1], c.e1) << c.px[0] << "," << c.px[2];
        EXPECT_DOUBLE_EQ(E[2], c.e2) << c.px[0] << "," << c.px[2];
    }
    // A successful read replaces the earlier table. This one has no extension levels, so each
    // factor is 1; the array still held 2.5, 1 and 0 from the last case, so the ones must have
    // been written.
    SeamTable none(dir.file("none.dat"));
    ASSERT_EQ(f.ReadPanoramaTable(none.path().c_str()), 0);
    f.CalcExtentionCoef(px0, 0, E);
    EXPECT_EQ(std::vector<double>(E, E + 3), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(PanoramaSeams, BlendingReshapesTheOverlapsAndClampsItsSums)
{
    TempDir dir;
    writeGamma(dir.file("g.csv"), [](int, int v) { return v * 100; });  // white 25,500
    SeamTable seam(dir.file("seam.dat"));
    // With a single level, each sample value gets the same node, so the factor is 2 on side 0 and
    // 3 on side 1 whatever the pixel. No extension levels are set.
    seam.baseLevels({1000});
    for (int c = 0; c < 3; ++c) {
        seam.base(0, 0, c, 2.0);
        seam.base(0, 1, c, 3.0);
    }
    // Column 0: byte 200 (sample 20,000); column 1: 255 (white); column 2: 100 (10,000).
    PanoramaBand8 pano(3, 4232, true, [](int64_t x, int64_t, int) { return uint8_t(x == 0 ? 200 : x == 1 ? 255 : 100); });
    CPanoramaFilter f;
    // The order is fixed: splitting makes the slices, conversion gives them 16-bit samples and
    // their white, and the blending works on both. Two slices meet in one seam, so one table is
    // passed.
    ASSERT_EQ(f.SplitImage(&pano.band), 2);
    ASSERT_EQ(f.Convert8to16({dir.file("g.csv")}), 0);
    ASSERT_EQ(f.DoFilter({seam.path()}), 0);
    const auto upper = f.GetPanoramaImageData(0), lower = f.GetPanoramaImageData(1);
    // The blending scales the distance from white: result = white - (white - sample) x factor.
    // White itself has distance 0 and never moves. Side 0 reshapes the last 600 rows of the upper
    // slice, 1,828 to 2,427, and side 1 the first 600 of the lower; the rows just outside them
    // keep their values.
    struct Case {
        const CPanoramaFilter::PanoramaImageData* slice;
        int64_t row;
        uint16_t col0, col1, col2;
    } cases[] = {
        {&upper, 1827, 20000, 25500, 10000},  // above the seam
        {&upper, 1828, 14500, 25500, 0},      // side 0: 25,500 - 5,500 x 2; -5,500 clamps to 0, never wraps
        {&upper, 2427, 14500, 25500, 0},
        {&lower, 0, 9000, 25500, 0},          // side 1: 25,500 - 5,500 x 3
        {&lower, 599, 9000, 25500, 0},
        {&lower, 600, 20000, 25500, 10000},
    };
    for (const Case& c : cases)
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(sample(*c.slice, 0, c.row, s), c.col0) << c.row;
            EXPECT_EQ(sample(*c.slice, 1, c.row, s), c.col1) << c.row;
            EXPECT_EQ(sample(*c.slice, 2, c.row, s), c.col2) << c.row;
        }

    CPanoramaFilter g;
    ASSERT_EQ(g.SplitImage(&pano.band), 2);
    ASSERT_EQ(g.Convert8to16({dir.file("g.csv")}), 0);
    EXPECT_EQ(g.DoFilter({dir.file("missing.dat")}), 1);

    // A coefficient that is not a number (a damaged table) leaves the samples it would scale as they are.
    SeamTable damaged(dir.file("damaged.dat"));
    damaged.baseLevels({1000});
    // Only side 1 is damaged. Side 0 keeps a usable factor, to show that the two sides of a seam
    // are handled apart.
    for (int c = 0; c < 3; ++c) {
        damaged.base(0, 0, c, 2.0);
        damaged.base(0, 1, c, std::nan(""));
    }
    CPanoramaFilter h;
    ASSERT_EQ(h.SplitImage(&pano.band), 2);
    ASSERT_EQ(h.Convert8to16({dir.file("g.csv")}), 0);
    ASSERT_EQ(h.DoFilter({damaged.path()}), 0);
    // The lower slice keeps its converted samples through the overlap, while the upper one is
    // still blended to 25,500 - 5,500 x 2 = 14,500.
    const auto kept = h.GetPanoramaImageData(1), blended = h.GetPanoramaImageData(0);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(sample(kept, 0, 0, s), 20000);
        EXPECT_EQ(sample(kept, 2, 599, s), 10000);
        EXPECT_EQ(sample(blended, 0, 1828, s), 14500);
    }
}

namespace {

// Starts from zeros and sets just the fields the entry tests need. The default print mode is one
// the entry accepts; 257 is refused below.
tagCPAImageEffectParams panoramaParams(int16_t printMode = 261)
{
    tagCPAImageEffectParams p{};
    p.ver = 104;
    p.DLLColorTable = -1;
    p.gamma = -1;
    p.printMode = printMode;
    return p;
}

// What the sizing call returns: the number of sections, then the rows of the first and of the
// last. With three sections the middle one is as tall as the first. The zeros are also what a
// refused sizing call leaves behind.
struct Call {
    uint8_t count = 0;
    int16_t y1 = 0, y2 = 0;
};

} // namespace

TEST(PanoramaEntry, SizingAndRefusals)
{
    // Large enough for the widest and the tallest case together, so every band below can share it.
    std::vector<uint8_t> pixels(size_t(1864) * 6085 * 3, 0x80);
    auto band = [&](int16_t w, int16_t h) {
        return tagCPDBandImageParams{pixels.data(), int64_t(w) * 3, Rect{0, 0, h, w}};
    };
    // 2,429 rows is the least that splits, and 6,085 is one more than three full slices cover (2 x
    // 1,828 + 2,428 = 6,084). Refused cases expect the outputs still at zero.
    struct Case {
        int16_t w, h, printMode;
        int16_t result;
        Call sizes;
    } cases[] = {
        {1852, 4232, 261, 0, {2, 2428, 2404}}, {1852, 6036, 261, 0, {3, 2428, 2380}},
        {1852, 2429, 261, 0, {2, 2428, 601}},  {1852, 2428, 261, 201, {}},
        {1852, 6085, 261, 201, {}},            {1864, 4232, 261, 201, {}},
        {1852, 4232, 257, 201, {}},
    };
    TempDir empty;
    // Stays in force to the end of the test, so the processing call further down finds no data
    // either and returns 1.
    ScopedDataDir noData(empty.path());  // sizing reads no file
    for (const Case& c : cases) {
        auto b = band(c.w, c.h);
        auto p = panoramaParams(c.printMode);
        Call got;
        EXPECT_EQ(CP90PanoramaChangeImage(&b, &p, Point{c.h, c.w}, &got.count, &got.y1, &got.y2, nullptr, nullptr,
                                          nullptr),
                  c.result)
            << c.w << "x" << c.h;
        EXPECT_EQ(std::tie(got.count, got.y1, got.y2), std::tie(c.sizes.count, c.sizes.y1, c.sizes.y2));
    }
    auto b = band(1852, 4232);
    auto p = panoramaParams();
    // Six bytes a pixel, three samples of 16 bits. Both buffers have the size of the taller
    // section.
    std::vector<uint8_t> out1(size_t(1852) * 2428 * 6), out2(out1.size());
    // A processing call takes the sizes back as input and they must match the sizing result. got
    // is set afresh before the later calls, since they receive pointers to it.
    Call ok{2, 2428, 2404};
    Call got = ok;
    EXPECT_EQ(CP90PanoramaChangeImage(&b, &p, Point{4232, 1852}, &got.count, &got.y1, &got.y2, out1.data(), out2.data(),
                                      nullptr),
              1);  // no data files
    got = ok;
    EXPECT_EQ(CP90PanoramaChangeImage(&b, &p, Point{4232, 1852}, &got.count, &got.y1, &got.y2, out1.data(), nullptr,
                                      nullptr),
              201);  // a missing section buffer
    got = Call{2, 2428, 2403};
    EXPECT_EQ(CP90PanoramaChangeImage(&b, &p, Point{4232, 1852}, &got.count, &got.y1, &got.y2, out1.data(), out2.data(),
                                      nullptr),
              201);  // sizes other than the sizing call's
    EXPECT_EQ(CP90PanoramaChangeImage(&b, &p, Point{4232, 1852}, nullptr, &got.y1, &got.y2, nullptr, nullptr, nullptr),
              201);
    // None of the failed calls above may have written to the caller's first buffer.
    EXPECT_TRUE(std::all_of(out1.begin(), out1.end(), [](uint8_t v) { return v == 0; }));
}

TEST(PanoramaEntry, NeutralDataGiveEachSectionItsRowsAsBigEndianSamples)
{
    // Sections are compared with the input, so this test needs the neutral data files in place.
    ScopedDataDir data(PIXAVON_DATA_FOLDER);
    const int16_t w = 1852, h = 4232;
    std::vector<uint8_t> pixels(size_t(w) * h * 3);
    // The i / 5555 term keeps rows distinct. With i x 31 alone the bytes would repeat after 64
    // rows, as 64 x 5,556 is a multiple of 256, and a section shifted by 64 rows would pass.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 31 + i / 5555);
    tagCPDBandImageParams band{pixels.data(), int64_t(w) * 3, Rect{0, 0, h, w}};
    auto p = panoramaParams();
    Call c;
    ASSERT_EQ(CP90PanoramaChangeImage(&band, &p, Point{h, w}, &c.count, &c.y1, &c.y2, nullptr, nullptr, nullptr), 0);
    // Buffers can be sized only now, from the heights the first call returned.
    std::vector<uint8_t> out1(size_t(w) * c.y1 * 6), out2(size_t(w) * c.y2 * 6);
    ASSERT_EQ(CP90PanoramaChangeImage(&band, &p, Point{h, w}, &c.count, &c.y1, &c.y2, out1.data(), out2.data(), nullptr),
              0);
    // Neutral gamma (255 - v) x 257 and seam tables without levels: samples 2, 1, 0 are red, green, blue.
    auto check = [&](const std::vector<uint8_t>& out, int64_t firstRow) {
        // Steps through the output one sample at a time. Byte 8, for example, is pixel 1, channel
        // 1. The first mismatch ends the check, so a bad section reports one byte instead of
        // millions.
        for (size_t i = 0; i < out.size(); i += 2) {
            const size_t pixel = i / 6, channel = (i % 6) / 2;
            const uint8_t v = pixels[(size_t(firstRow) * w + pixel) * 3 + channel];
            const uint16_t expected = uint16_t((255 - v) * 257);
            if (out[i] != expected >> 8 || out[i + 1] != (expected & 0xFF))
                return ::testing::AssertionFailure() << "byte " << i;
        }
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(check(out1, 0));
    // The second section starts at row 1,828, not 2,428: the 600 shared rows are delivered in both
    // sections.
    EXPECT_TRUE(check(out2, 1828));
}
