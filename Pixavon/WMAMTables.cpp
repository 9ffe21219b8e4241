// The CP-9800 road's built-in tables. The printer maker's values are not ours to ship; these are our own,
// made from short formulas, and keep every value the road's behaviour is known by: aperture distances,
// thresholds and gains, the smoothing weights, the sharpness factors, the KH zone and coefficients, the
// gamma curves' end points and the colour tables' black, white, grey and full-byte-2 nodes.
#include "Pixavon/WMAMUtil.h"

#include <array>
#include <cstddef>

static_assert(sizeof(tagWMAMParamRecord) == 12536);
static_assert(offsetof(tagWMAMParamRecord, columnDistance) == 20 && offsetof(tagWMAMParamRecord, minusGain) == 24);
static_assert(offsetof(tagWMAMParamRecord, initialOffset) == 40 && offsetof(tagWMAMParamRecord, wmam) == 64);
static_assert(offsetof(tagWMAMParamRecord, sharpnessFactor) == 10384);
static_assert(offsetof(tagWMAMParamRecord, khFirstColumn) == 10472 && offsetof(tagWMAMParamRecord, khCoefficients) == 10488);
static_assert(sizeof(GammaTable98) == 1536);

namespace {

constexpr double kSmoothing1[5] = {350, 100, 30, 15, 5};
constexpr double kSmoothing2[5] = {485, 8, 4, 2, 1};
constexpr double kSmoothing2SuperFine[5] = {490, 5, 3, 1, 1};
constexpr double kSharpnessFactors[11] = {0.0, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1.0, 1.1, 1.2, 1.3};

// max(0, 1 - |position| / reach), position = index - 128.
constexpr double taper(int index, double reach)
{
    const double p = index < 128 ? 128 - index : index - 128;
    return p >= reach ? 0.0 : 1.0 - p / reach;
}

// Histories follow small differences and forget large ones; the output leans away from them only for
// small differences; half of an excursion beyond 0 or 4095 goes to the row above.
constexpr tagWMAMParamRecord makeRecord(int16_t gain, const double (&smoothing2)[5])
{
    tagWMAMParamRecord r{};
    r.rowDistance = r.columnDistance = 1;
    r.plusThreshold = r.minusThreshold = 2;
    for (int k = 0; k < 8; ++k)
        r.plusGain[k] = r.minusGain[k] = gain;
    for (int i = 0; i < 256; ++i) {
        r.wmam.gainTable1[i] = 256.0 * 0.75 * taper(i, 64);
        r.wmam.outputTable1[i] = 255.0 * 0.2 * taper(i, 32);
        r.wmam.gainTable2[i] = 256.0 * 0.5 * taper(i, 64);
        r.wmam.outputTable2[i] = 64.0 * 0.25 * taper(i, 32);
        r.wmam.rangeTable[i] = 32.0;
    }
    for (int k = 0; k < 5; ++k) {
        r.wmam.smoothing1[k] = kSmoothing1[k];
        r.wmam.smoothing2[k] = smoothing2[k];
    }
    for (int k = 0; k < 11; ++k)
        r.sharpnessFactor[k] = kSharpnessFactors[k];
    r.khFirstColumn = 12;
    r.khLastColumn = 60;
    r.khBlockHeight = 128;
    // 0.93 at level 0, 0.004375 more a level to 0.995625 at level 15, 1.0 from level 16.
    for (int level = 0; level < 256; ++level)
        r.khCoefficients[level] = level < 16 ? 0.93 + 0.004375 * level : 1.0;
    return r;
}

// bottom + (top - bottom) x s x (bend x s + 1 - bend), s = (255 - v) / 255: falls from top at 0 to bottom at 255.
struct Curve {
    int top;
    int bottom[3];
    double bend;
};

constexpr GammaTable98 makeGamma(Curve c)
{
    GammaTable98 t{};
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v) {
            const double s = (255 - v) / 255.0;
            t.table[k][v] = uint16_t(c.bottom[k] + (c.top - c.bottom[k]) * s * (c.bend * s + 1.0 - c.bend) + 0.5);
        }
    return t;
}

// Identity nodes (16 x index, 255 at 16) pulled towards target where byte 2 leads the other two:
// by (a2 - max(a1, a0)) / 16, so black, white and every grey node stay.
constexpr std::array<uint8_t, 14739> makeColorTable(const int (&target)[3])
{
    std::array<uint8_t, 14739> t{};
    size_t at = 0;
    for (int a2 = 0; a2 < 17; ++a2)
        for (int a1 = 0; a1 < 17; ++a1)
            for (int a0 = 0; a0 < 17; ++a0) {
                const int lead = a2 - (a1 > a0 ? a1 : a0);
                const double w = lead > 0 ? lead / 16.0 : 0.0;
                const int index[3] = {a2, a1, a0};
                for (int c = 0; c < 3; ++c) {
                    const int level = index[c] * 16 > 255 ? 255 : index[c] * 16;
                    const double v = level + w * (target[c] - (c == 0 ? 255 : 0)) + 0.5;
                    t[at++] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : int(v));
                }
            }
    return t;
}

constexpr int kFull98[3] = {255, 29, 7};
constexpr int kFull3020DA[3] = {255, 85, 0};

} // namespace

constinit const tagWMAMParamRecord WMAMPARAM_CP9800D = makeRecord(3, kSmoothing2);
constinit const tagWMAMParamRecord WMAMPARAM_CP9800D_HG_Fine = makeRecord(11, kSmoothing2);
constinit const tagWMAMParamRecord WMAMPARAM_CP9800D_STD_Fine_2 = makeRecord(11, kSmoothing2);
constinit const tagWMAMParamRecord WMAMPARAM_CP9800D_HG_and_STD_SuperFine = makeRecord(2, kSmoothing2SuperFine);

constinit const GammaTable98 GAMMAPARAM_CP9800D_NONE = makeGamma({4095, {800, 800, 800}, 0.0});
constinit const GammaTable98 GAMMAPARAM_CP9800D_TABLE1 = makeGamma({4095, {520, 500, 480}, 0.3});
constinit const GammaTable98 GAMMAPARAM_CP9800D_TABLE2 = makeGamma({4095, {600, 580, 560}, 0.3});
constinit const GammaTable98 GAMMAPARAM_CP9800D_HG_Fine = makeGamma({4095, {450, 430, 410}, 0.35});
constinit const GammaTable98 GAMMAPARAM_CP9800D_STD_Fine_2 = makeGamma({4095, {500, 480, 460}, 0.35});
constinit const GammaTable98 GAMMAPARAM_CP9800D_HG_and_STD_SuperFine = makeGamma({4065, {406, 406, 406}, 0.35});

constinit const std::array<uint8_t, 14739> COLTBL3D_98 = makeColorTable(kFull98);
constinit const std::array<uint8_t, 14739> COLTBL3D_3020DA = makeColorTable(kFull3020DA);
