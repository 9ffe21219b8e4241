#include "Pixavon/ColorConv3D.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

CColorConv3D::CColorConv3D()
{
    std::memset(m_grid, 0, sizeof m_grid);
    std::memset(m_corner, 0, sizeof m_corner);
}

CColorConv3D::~CColorConv3D() = default;

int CColorConv3D::Get3DColorTable(uint8_t* buffer, const char* path)
{
    if (path == nullptr || *path == '\0' || buffer == nullptr)
        return 0;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return 0;
    struct stat st;
    int ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t(kTableBytes);
    if (ok)
        (void)std::fread(buffer, 1, kTableBytes, f);
    std::fclose(f);
    return ok;
}

int CColorConv3D::Load3DColorTable(const uint8_t* raw)
{
    for (int a2 = 0; a2 < kNodes; ++a2)
        for (int a1 = 0; a1 < kNodes; ++a1)
            for (int a0 = 0; a0 < kNodes; ++a0, raw += 3) {
                uint8_t* node = m_grid[a2][a1][a0];
                node[0] = raw[2];
                node[1] = raw[1];
                node[2] = raw[0];
            }
    return 1;
}

void CColorConv3D::DoColorConv(uint8_t& c0, uint8_t& c1, uint8_t& c2)
{
    const int g0 = c0 >> 4, g1 = c1 >> 4, g2 = c2 >> 4;
    const int f0 = c0 & 15, f1 = c1 & 15, f2 = c2 & 15;
    // Corner n = d0 + 2 d1 + 4 d2.
    for (int n = 0; n < 8; ++n)
        std::memcpy(m_corner[n], m_grid[g2 + (n >> 2)][g1 + ((n >> 1) & 1)][g0 + (n & 1)], 3);
    uint8_t result[3];
    for (int c = 0; c < 3; ++c) {
        auto N = [&](int d0, int d1, int d2) { return int32_t(m_corner[d0 + 2 * d1 + 4 * d2][c]); };
        auto A = [&](int d1, int d2) { return N(0, d1, d2) * (16 - f0) + N(1, d1, d2) * f0; };
        auto B = [&](int d2) { return A(0, d2) * (16 - f1) + A(1, d2) * f1; };
        int32_t s = B(0) * (16 - f2) + B(1) * f2;
        result[c] = uint8_t((s + 2048) >> 12);
    }
    c0 = result[0];
    c1 = result[1];
    c2 = result[2];
}

void CColorConv3D::DoColorConv(uint8_t* base, tagPOINT size, int64_t stride, int order)
{
    const int64_t step = std::llabs(int64_t(int32_t(stride)));
    for (int64_t y = 0; y < size.y; ++y, base += step) {
        uint8_t* p = base;
        for (int64_t x = 0; x < size.x; ++x, p += 3) {
            if (order == 0)
                DoColorConv(p[0], p[1], p[2]);
            else
                DoColorConv(p[2], p[1], p[0]);
        }
    }
}
