// CP80ChangeImage on the largest CP-D80 page, through the shared library and the neutral data beside it.
#include "Pixavon/Pixavon.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

void convertPage(benchmark::State& state, int16_t colorTable, int16_t printMode)
{
    unsetenv("PIXAVON_DATA_DIR");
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
    params.printMode = printMode;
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

// What the service sends: no colour table, print mode 257.
void BM_CP80ChangeImage_Service(benchmark::State& state) { convertPage(state, -1, 257); }
// With the model's colour table as well.
void BM_CP80ChangeImage_ColourTable(benchmark::State& state) { convertPage(state, 0, 257); }

} // namespace

BENCHMARK(BM_CP80ChangeImage_Service)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CP80ChangeImage_ColourTable)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
