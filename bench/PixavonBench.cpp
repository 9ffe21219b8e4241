// CP80ChangeImage on the largest CP-D80 page, through the shared library, with the neutral data files
// (whose zero coefficients let a path skip terms) and with busy ones whose line, sharpening, state and
// smoothing coefficients are all non-zero; each with and without the colour table. The kernel path is
// the library's choice, or what PIXAVON_KERNELS says (reference, baseline, avx2, avx512);
// bench/pixavon-paths.py runs whole processes of each path in turn and compares them.
#include "Pixavon/Pixavon.h"
#include "Pixavon/tools/NeutralData.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Plausible calibration values: nothing zero, nothing that drives the pipeline into its clamps.
std::unique_ptr<tagImageEffectParam70> busyRecord()
{
    auto r = std::make_unique<tagImageEffectParam70>();
    for (int k = 0; k < 3; ++k) {
        for (int row = 0; row < 2730; ++row)
            r->lineOffset[k][row] = (row * 7 + k * 3) % 41 - 20;
        for (int i = 0; i < 256; ++i)
            r->gammaTbl[k][i] = uint16_t((255 - i) * 250 + 600);
    }
    for (int i = 0; i < 256; ++i)
        r->fccLevelTbl[i] = 0.97 + 0.0002 * i;
    for (int i = 0; i < 128; ++i) {
        r->ttdStateGainPos[i] = 0.35 - 0.002 * i;
        r->ttdStateGainNeg[i] = 0.30 - 0.0015 * i;
        r->ttdCorrPos[i] = 0.02 + 0.0001 * i;
        r->ttdCorrNeg[i] = 0.015 + 0.0001 * i;
    }
    for (int j = 0; j < 11; ++j) {
        r->ttdLineCoefPos[j] = 0.0021 * (j + 1);
        r->ttdLineCoefNeg[j] = 0.0017 * (11 - j);
    }
    const double htd[4] = {0.3, 0.11, 0.06, 0.03};
    std::copy(htd, htd + 4, r->htdCoef);
    const double fcc[5] = {60.0, 45.0, 0.6, 0.25, 0.1};
    std::copy(fcc, fcc + 5, r->fccCoef);
    for (int s = 0; s < 9; ++s)
        for (int k = 0; k < 8; ++k)
            r->sharpCoef[s][k] = -0.01 * (s + 1) * (k % 2 ? 1.0 : 0.7);
    for (int i = 0; i < 101; ++i)
        r->endFactor[i] = 0.9 + 0.001 * i;
    return r;
}

// A data folder for the life of the process: the neutral files with the busy parameter files over them.
const std::string& busyFolder()
{
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "pixavon-bench-XXXXXX").string();
        std::string path = mkdtemp(pattern.data());
        pixavon_data::writeNeutralCP80Files(path, nullptr);
        const std::string params = pixavon_data::joinLines(pixavon_data::paramLines(*busyRecord()));
        for (const char* name : {"CP80D_01.csv", "CP80D_02.csv", "CP80D_03.csv", "CP80D_04.csv"})
            pixavon_data::writeFile(path + "/" + name, params);
        std::atexit([] { std::filesystem::remove_all(busyFolder()); });
        return path;
    }();
    return folder;
}

void convertPage(benchmark::State& state, bool busy, int16_t colorTable)
{
    // Neutral: the files the build wrote beside the library.
    if (busy)
        setenv("PIXAVON_DATA_DIR", busyFolder().c_str(), 1);
    else
        unsetenv("PIXAVON_DATA_DIR");
    const char* path = std::getenv("PIXAVON_KERNELS");
    // Mpx/s is the conversion itself: one entry call in a process that has loaded the library.
    state.SetLabel(std::string(path != nullptr ? path : "best") + ", conversion in-process");

    const int16_t w = 1864, h = 2730;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y);
        }
    tagCPDBandImageParams band{rgb.data(), w * 3, {0, 0, h, w}};
    tagCPAImageEffectParams params{};
    params.ver = 104;
    params.DLLColorTable = colorTable;
    params.sharpness0 = 4;
    params.gamma = -1;
    params.printMode = 257;
    const size_t plane = (size_t(w) * h * 2 + 511) / 512 * 512;
    std::vector<uint8_t> out(3 * plane);
    for (auto _ : state) {
        uint8_t speed = 0;
        if (CP80ChangeImage(&band, &params, Point{h, w}, out.data(), &speed) != 0) {
            state.SkipWithError("CP80ChangeImage failed (are the data files beside libPixavon.so?)");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double pixels = double(w) * h;
    state.counters["Mpx/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// What the service sends: no colour table, print mode 257; neutral and busy files.
void BM_CP80ChangeImage_Neutral(benchmark::State& state) { convertPage(state, false, -1); }
void BM_CP80ChangeImage_Busy(benchmark::State& state) { convertPage(state, true, -1); }
// With the model's colour table as well.
void BM_CP80ChangeImage_Neutral_ColourTable(benchmark::State& state) { convertPage(state, false, 0); }
void BM_CP80ChangeImage_Busy_ColourTable(benchmark::State& state) { convertPage(state, true, 0); }

} // namespace

BENCHMARK(BM_CP80ChangeImage_Neutral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CP80ChangeImage_Busy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CP80ChangeImage_Neutral_ColourTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CP80ChangeImage_Busy_ColourTable)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
