// The stages of the CP-D80 page outside the line pipeline, one at a time on the largest page
// (1864 x 2730), so that a change to one shows in milliseconds rather than in the noise of the page:
// the colour table, the gamma stage, and the work bands (temporary, white fill and copy, packing) around
// a pipeline that does nothing. The kernel path is what PIXAVON_KERNELS says; bench/pixavon-paths.py
// runs it like bench_Pixavon (Mpx/s of the page's pixels).
#include "Pixavon/ColorConv3D.h"
#include "Pixavon/ImageEffect70.h"
#include "Pixavon/WorkBands.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int16_t kWidth = 1864, kHeight = 2730;

std::vector<uint8_t> pageImage()
{
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y);
        }
    return rgb;
}

void label(benchmark::State& state)
{
    const char* path = std::getenv("PIXAVON_KERNELS");
    state.SetLabel(path != nullptr ? path : "best");
    state.counters["Mpx/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ColourTable(benchmark::State& state)
{
    const std::vector<uint8_t> image = pageImage();
    std::vector<uint8_t> band(image.size());
    std::vector<uint8_t> raw(CColorConv3D::kTableBytes);
    std::mt19937 rng(1);
    for (uint8_t& b : raw)
        b = uint8_t(rng());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(band.data(), image.data(), image.size());
        state.ResumeTiming();
        CColorConv3D conv;
        conv.Load3DColorTable(raw.data());
        conv.DoColorConv(band.data(), tagPOINT{kWidth, kHeight}, kWidth * 3, 0);
        benchmark::DoNotOptimize(band.data());
    }
    label(state);
}

void BM_Gamma(benchmark::State& state)
{
    std::vector<uint8_t> image = pageImage();
    std::vector<uint8_t> samples(size_t(kWidth) * kHeight * 6, 1);
    uint16_t table[3][256];
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i)
            table[k][i] = uint16_t((255 - i) * 250 + 600 + k);
    const tagRECT rect{0, 0, kWidth, kHeight};
    const tagCPDBandImageParamsWin band8{image.data(), int64_t(kWidth) * 3, rect};
    tagCPDBandImageParamsWin band16{samples.data(), int64_t(kWidth) * 6, rect};
    for (auto _ : state) {
        GammaBand8To16(&band8, &band16, table);
        benchmark::DoNotOptimize(samples.data());
    }
    label(state);
}

// Temporary, white 8-bit band with the image copied in, packing of the 16-bit band: all of the entry's
// frame, with whatever the 16-bit band holds.
void BM_WorkBands(benchmark::State& state)
{
    std::vector<uint8_t> image = pageImage();
    tagCPDBandImageParams band{image.data(), kWidth * 3, {0, 0, kHeight, kWidth}};
    std::vector<uint8_t> out(size_t(PlaneSize70(kWidth, kHeight)) * 3);
    for (auto _ : state) {
        const int16_t result = RunPaddedPlaneEntry(&band, Point{kHeight, kWidth}, out.data(),
                                                   [](tagCPDBandImageParamsWin*, tagCPDBandImageParamsWin*) {
                                                       return int16_t(kPixavonSuccess);
                                                   });
        if (result != kPixavonSuccess) {
            state.SkipWithError("the work bands failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    label(state);
}

} // namespace

BENCHMARK(BM_ColourTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gamma)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkBands)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
