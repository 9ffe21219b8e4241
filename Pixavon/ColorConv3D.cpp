/*
 * Loads a colour table of 17 x 17 x 17 nodes and recolours pixels through it by trilinear
 * interpolation in integers. Get3DColorTable fills a caller's buffer, Load3DColorTable reorders
 * that buffer into m_grid, and both DoColorConv forms work from m_grid. Load a table first: until
 * then the grid is zero and pixels come out black.
 */
#include "Pixavon/ColorConv3D.h"

#include "Pixavon/LineKernels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

CColorConv3D::CColorConv3D()
{
    std::memset(m_grid, 0, sizeof m_grid);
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
    // A longer file is accepted, with only its first 14,739 bytes used.
    int ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t(kTableBytes);
    // A read cut short (an I/O error) leaves no whole table.
    if (ok)
        ok = std::fread(buffer, 1, kTableBytes, f) == kTableBytes;
    std::fclose(f);
    return ok;
}

int CColorConv3D::Load3DColorTable(const uint8_t* raw)
{
    for (int a2 = 0; a2 < kNodes; ++a2)
        for (int a1 = 0; a1 < kNodes; ++a1)
            for (int a0 = 0; a0 < kNodes; ++a0, raw += 3) {
                // The three bytes are reversed so that node[c] is the output of channel c, as the
                // interpolation indexes it.
                uint8_t* node = m_grid[a2][a1][a0];
                node[0] = raw[2];
                node[1] = raw[1];
                node[2] = raw[0];
            }
    return 1;
}

void CColorConv3D::DoColorConv(uint8_t& c0, uint8_t& c1, uint8_t& c2)
{
    // High four bits choose the cell, low four the position in it: 200 is cell 12, fraction 8,
    // halfway to node 13. Even 255 gives cell 15, so the far corner is node 16, the last one.
    const int f0 = c0 & 15, f1 = c1 & 15, f2 = c2 & 15;
    // Corner (d0, d1, d2) lies d0 x 3 + d1 x 17 x 3 + d2 x 17 x 17 x 3 bytes after corner (0, 0, 0).
    const uint8_t* n = m_grid[c2 >> 4][c1 >> 4][c0 >> 4];
    constexpr int s0 = 3, s1 = kNodes * 3, s2 = kNodes * kNodes * 3;
    uint8_t result[3];
    for (int c = 0; c < 3; ++c, ++n) {
        const int32_t a00 = n[0] * (16 - f0) + n[s0] * f0;
        const int32_t a10 = n[s1] * (16 - f0) + n[s1 + s0] * f0;
        const int32_t a01 = n[s2] * (16 - f0) + n[s2 + s0] * f0;
        const int32_t a11 = n[s2 + s1] * (16 - f0) + n[s2 + s1 + s0] * f0;
        const int32_t b0 = a00 * (16 - f1) + a10 * f1;
        const int32_t b1 = a01 * (16 - f1) + a11 * f1;
        const int32_t sum = b0 * (16 - f2) + b1 * f2;
        // The weights multiply up to 16 x 16 x 16 = 4096, hence the shift by 12, and 2048 rounds
        // to nearest. The largest sum, 255 x 4096, still yields 255, so no clamp is needed.
        result[c] = uint8_t((sum + 2048) >> 12);
    }
    c0 = result[0];
    c1 = result[1];
    c2 = result[2];
}

void CColorConv3D::DoColorConv(uint8_t* base, tagPOINT size, int64_t stride, int order)
{
    // Rows are walked upward in memory, so base must be the lowest row even when stride is
    // negative.
    const int64_t step = std::llabs(int64_t(int32_t(stride)));
    const pixavon_kernels::Kernels* kernels = order == 0 ? pixavon_kernels::selectedKernels() : nullptr;
    if (kernels != nullptr) {
        // The kernels may read a few bytes past the last node.
        alignas(32) uint8_t grid[kTableBytes + pixavon_kernels::kGridPadding] = {};
        std::memcpy(grid, m_grid, kTableBytes);
        kernels->colour(grid, base, size.x, size.y, step);
        return;
    }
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
