/*
 * Loads the built library at run time, looks up its entry points by name and converts one full
 * card through CP80ChangeImage. The expected samples come from CColorConv3D run in the test itself
 * with the identity table, so the two results must agree. The data folder is checked first, since
 * the conversion reads from it.
 */
#include "PixavonTestSupport.h"

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/Pixavon.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace pixavon_test;

TEST(SharedLibrary, ConvertsAFullCardWithTheDataBesideIt)
{
    ASSERT_TRUE(std::filesystem::exists(std::string(PIXAVON_DATA_FOLDER) + "/CP80D_01.csv"));
    ScopedDataDir beside("");
    void* library = dlopen(PIXAVON_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<decltype(&CP80ChangeImage)>(dlsym(library, "CP80ChangeImage"));
    ASSERT_NE(entry, nullptr);
    for (const char* name : {"CP70ChangeImage", "CP60ChangeImage", "CP98ChangeImage", "CP95ChangeImage", "CPColorChange"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // The inner classes and helpers stay inside the library.
    EXPECT_EQ(dlsym(library, "_Z11IsRectEmptyPK4Rect"), nullptr);

    const int w = 1864, h = 1228;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[size_t(y * w + x) * 3];
            // Each channel follows its own pattern, wrapping at 256, so swapped channels or
            // shifted rows would show.
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y);
        }
    tagCPDBandImageParams band{rgb.data(), w * 3, {0, 0, h, w}};
    tagCPAImageEffectParams params{};
    params.ver = 104;
    params.DLLColorTable = 0;
    params.sharpness0 = 4;
    params.gamma = -1;
    params.printMode = 260;
    // Three planes of 4,578,304 bytes; the 0xAA fill shows that zeros found later were written by
    // the call.
    std::vector<uint8_t> out(13734912, 0xAA);
    uint8_t speed = 0;
    ASSERT_EQ(entry(&band, &params, Point{h, w}, out.data(), &speed), kPixavonSuccess);
    // The neutral ribbon levels allow the reverse-skip ribbon.
    EXPECT_EQ(speed, 3);

    // The identity colour table, then the complement of each channel.
    CColorConv3D identity;
    identity.Load3DColorTable(pixavon_data::identityColorTable().data());
    uint8_t table[256];
    // Greys suffice: one table then serves all three channels.
    for (int v = 0; v < 256; ++v) {
        uint8_t a = uint8_t(v), b = uint8_t(v), c = uint8_t(v);
        identity.DoColorConv(a, b, c);
        table[v] = a;
    }
    const size_t plane = 4578304;
    auto sample = [&](int k, size_t i) { return uint16_t(out[k * plane + 2 * i] << 8 | out[k * plane + 2 * i + 1]); };
    for (int y = 0; y < h; y += 37)
        for (int x = 0; x < w; x += 13) {
            const size_t i = size_t(y) * w + x;
            // Plane 0 comes from byte 2 of the pixel and plane 2 from byte 0. Value 0 gives 255 x
            // 257 = 65535, 255 gives 0.
            ASSERT_EQ(sample(0, i), (255 - table[uint8_t(x + y)]) * 257) << x << "," << y;
            ASSERT_EQ(sample(1, i), (255 - table[uint8_t(y)]) * 257) << x << "," << y;
            ASSERT_EQ(sample(2, i), (255 - table[uint8_t(x)]) * 257) << x << "," << y;
        }
    // Samples take 1864 x 1228 x 2 = 4,577,984 bytes, leaving 320 zero bytes per plane.
    for (int k = 0; k < 3; ++k)
        for (size_t i = size_t(w) * h * 2; i < plane; ++i)
            ASSERT_EQ(out[k * plane + i], 0);
    dlclose(library);
}
