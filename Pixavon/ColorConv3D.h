// Three-dimensional colour table of 17 x 17 x 17 nodes with trilinear interpolation.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstddef>
#include <cstdint>

class CColorConv3D {
public:
    static constexpr int kNodes = 17;
    // File format: node (a2, a1, a0) at ((a2 x 17 + a1) x 17 + a0) x 3, bytes channel 2, 1, 0.
    static constexpr size_t kTableBytes = size_t(kNodes) * kNodes * kNodes * 3;

    CColorConv3D();
    virtual ~CColorConv3D();

    // Reads the first kTableBytes of the file into buffer; 0 when missing, unreadable or short.
    static int Get3DColorTable(uint8_t* buffer, const char* path);
    int Load3DColorTable(const uint8_t* raw);
    // size.y rows of size.x pixels from base, rows |stride| apart; order 0: bytes are channels 0, 1, 2.
    void DoColorConv(uint8_t* base, tagPOINT size, int64_t stride, int order);
    void DoColorConv(uint8_t& c0, uint8_t& c1, uint8_t& c2);

private:
    // m_grid[a2][a1][a0] = outputs of channels 0, 1, 2.
    uint8_t m_grid[kNodes][kNodes][kNodes][3];
};
