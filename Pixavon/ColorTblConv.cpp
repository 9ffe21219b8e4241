#include "Pixavon/ColorTblConv.h"

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/ImgEffectPrmsUtility.h"
#include "Pixavon/Pixavon.h"
#include "Pixavon/WMAMUtil.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Part for coefficient c: floor(c x v x 256) at index v.
struct CoefficientTable {
    uint16_t t[3 * 256];
};

constexpr CoefficientTable makeCoefficients(double r, double g, double b)
{
    CoefficientTable table{};
    const double c[3] = {r, g, b};
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v)
            table.t[k * 256 + v] = uint16_t(c[k] * v * 256);
    return table;
}

constexpr CoefficientTable kY = makeCoefficients(0.299, 0.587, 0.114);
constexpr CoefficientTable kCb = makeCoefficients(0.1687, 0.3313, 0.5);
constexpr CoefficientTable kCr = makeCoefficients(0.5, 0.4187, 0.0813);

uint8_t byte(double v)
{
    return uint8_t(v < 0.0 ? 0 : v > 255.0 ? 255 : int(std::floor(v)));
}

struct Primary {
    uint8_t rgb[3];
    uint8_t mode0[3];  // red, green, blue out
    uint8_t mode1[3];
};

constexpr Primary kPrimaries[3] = {
    {{255, 0, 0}, {252, 20, 22}, {252, 6, 18}},
    {{0, 255, 0}, {64, 255, 0}, {28, 255, 12}},
    {{0, 0, 255}, {0, 84, 254}, {29, 87, 254}},
};

struct Ycc {
    int y, cb, cr;
};

Ycc split(int R, int G, int B)
{
    const int y = (kY.t[R] + kY.t[256 + G] + kY.t[512 + B] + 128) >> 8;
    const int cb = (-kCb.t[R] - kCb.t[256 + G] + kCb.t[512 + B] + 32768 + 128) >> 8;
    const int cr = (kCr.t[R] - kCr.t[256 + G] - kCr.t[512 + B] + 32768 + 128) >> 8;
    return {y, cb > 255 ? 255 : cb, cr > 255 ? 255 : cr};
}

// Our own tables, near the inverse of the luma-chroma split: the intermediate for channel X is
// 128 + (X - Y) / 2 from the chroma pair (scaled by 0.9 in mode 1), the output Y + 2 (intermediate - 128).
// Black, greys and white come back as they went in; the primaries land where their own entries put them.
struct Tables2D {
    ColorTable2D t[12];
};

const Tables2D& tables()
{
    static const Tables2D* built = [] {
        static Tables2D storage;
        for (int mode = 0; mode < 2; ++mode) {
            ColorTable2D* set = storage.t + mode * 6;
            const double sat = mode == 0 ? 1.0 : 0.9;
            for (int channel = 0; channel < 3; ++channel) {  // blue, green, red
                ColorTable2D& chroma = set[channel * 2];
                ColorTable2D& luma = set[channel * 2 + 1];
                for (int cb = 0; cb < 256; ++cb)
                    for (int cr = 0; cr < 256; ++cr) {
                        const double b = cb - 128, r = cr - 128;
                        const double diff =
                            channel == 0 ? 1.772 * b : channel == 2 ? 1.402 * r : -0.344136 * b - 0.714136 * r;
                        chroma[size_t(cb * 256 + cr)] = byte(128.0 + diff * sat / 2.0 + 0.5);
                    }
                for (int y = 0; y < 256; ++y)
                    for (int m = 0; m < 256; ++m)
                        luma[size_t(y * 256 + m)] = byte(y + 2.0 * (m - 128));
                // The primaries' own entries; each primary has its own luma, so they never meet.
                for (const Primary& p : kPrimaries) {
                    const Ycc c = split(p.rgb[0], p.rgb[1], p.rgb[2]);
                    const uint8_t m = chroma[size_t(c.cb * 256 + c.cr)];
                    const uint8_t* want = mode == 0 ? p.mode0 : p.mode1;
                    luma[size_t(c.y * 256 + m)] = want[2 - channel];
                }
            }
        }
        return &storage;
    }();
    return *built;
}

} // namespace

const ColorTable2D& ColorTable2DAt(int number)
{
    return tables().t[number];
}

std::unique_ptr<uint8_t[]> copyBuff(const uint8_t* bytes, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]());
    if (copy)
        std::memcpy(copy.get(), bytes, size);
    return copy;
}

std::unique_ptr<uint8_t[]> copyColorTable(int number)
{
    if (number < 0 || number > 11)
        return nullptr;
    const ColorTable2D& table = ColorTable2DAt(number);
    return copyBuff(table.data(), table.size());
}

int16_t DoColConvert(int64_t width, int64_t height, int64_t rowStep, uint8_t* base, int16_t mode)
{
    const int first = mode == 1 ? 6 : 0;
    std::unique_ptr<uint8_t[]> t[6];
    for (int i = 0; i < 6; ++i)
        if (!(t[i] = copyColorTable(first + i)))
            return kPixavonOutOfMemory;
    // Every pixel on its own, so the storage is walked from base whatever the row direction.
    const int64_t step = std::llabs(rowStep);
    for (int64_t y = 0; y < height; ++y, base += step) {
        uint8_t* p = base;
        for (int64_t x = 0; x < width; ++x, p += 3) {
            const Ycc c = split(p[0], p[1], p[2]);
            const size_t chroma = size_t(c.cb * 256 + c.cr), luma = size_t(c.y * 256);
            const uint8_t blue = t[1][luma + t[0][chroma]];
            const uint8_t green = t[3][luma + t[2][chroma]];
            const uint8_t red = t[5][luma + t[4][chroma]];
            p[0] = red;
            p[1] = green;
            p[2] = blue;
        }
    }
    return kPixavonSuccess;
}

extern "C" int16_t CPColorChange(int16_t mode, tagCPDBandImageParams* band)
{
    if (band == nullptr || !CheckBandImageParams(band) || mode < 0 || mode > 2)
        return kPixavonBadParameter;
    // The true width and height: as 16-bit numbers those of a band wider than 32,767 pixels would wrap.
    const int64_t width = int64_t(band->rect.right) - band->rect.left;
    const int64_t height = int64_t(band->rect.bottom) - band->rect.top;
    if (mode == 2) {
        uint8_t table[CColorConv3D::kTableBytes];
        CImgEffectPrmsUtility::Get3DColorTable(table, 0, 0);
        CColorConv3D conv;
        conv.Load3DColorTable(table);
        conv.DoColorConv(band->baseAddr, tagPOINT{width, height}, -band->rowBytes, 0);
        return kPixavonSuccess;
    }
    return DoColConvert(width, height, -band->rowBytes, band->baseAddr, mode);
}
