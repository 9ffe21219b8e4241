// Public interface of libPixavon: the records a caller fills and the exported conversion entries.
// Plain C so that the service and any other caller share one declaration of every layout.
#ifndef PIXAVON_PIXAVON_H
#define PIXAVON_PIXAVON_H

#include <stdint.h>

#if defined(__GNUC__)
#define PIXAVON_EXPORT __attribute__((visibility("default")))
#else
#define PIXAVON_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of every export.
enum {
    kPixavonSuccess = 0,
    kPixavonFailure = 1,
    kPixavonBadParameter = 201,
    kPixavonOutOfMemory = 202,
};

// QuickDraw rectangle and point.
typedef struct Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
} Rect;

typedef struct Point {
    int16_t v;
    int16_t h;
} Point;

// The caller's 8-bit band: 3 bytes a pixel. rowBytes > 0: baseAddr holds the top row;
// rowBytes < 0: baseAddr holds the bottom row and each row above lies |rowBytes| further on.
typedef struct tagCPDBandImageParams {
    uint8_t* baseAddr;
    int64_t rowBytes;
    Rect rect;
} tagCPDBandImageParams;

// Output channel k = table k indexed by input channel k.
typedef struct tagCPDContrastTable {
    uint8_t table[3][256];
} tagCPDContrastTable;

// One table per input channel 0, 1, 2; useful range 0 to 4095.
typedef struct tagCPDGammaTable {
    uint16_t table[3][256];
} tagCPDGammaTable;

// Effect settings; the caller zero-fills the whole record before setting fields.
typedef struct tagCPAImageEffectParams {
    uint64_t ver;
    int16_t reserved0;
    int16_t DLLColorTable;
    tagCPDContrastTable* pContTbl;
    int16_t sharpness0;
    uint8_t reserved1[16];
    int16_t gamma;
    int16_t printMode;
    tagCPDGammaTable* pGammaTbl;
    int16_t overcoatMode;
    tagCPDGammaTable* pGammaTbl1;
    tagCPDGammaTable* pGammaTbl2;
    tagCPDGammaTable* pGammaTbl3;
    tagCPDGammaTable* pGammaTbl4;
} tagCPAImageEffectParams;

// CP-D70DW/CP-D80DW print data from an 8-bit RGB band. out must hold 3 x P bytes,
// P = (size.h x size.v x 2 + 511) / 512 x 512; *speed receives the speed code.
PIXAVON_EXPORT int16_t CP80ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params,
                                       Point size, uint8_t* out, uint8_t* speed);

// CP-D90DW panorama print data, 1,852 pixels wide and 2,429 to 6,084 rows, in 2 or 3 overlapping
// sections. Sizing call (out1, out2, out3 all null): *combinationNum, *pixelY1 (rows of every section
// but the last) and *pixelY2 (rows of the last) are set. Conversion call: the same three values, and
// section i's buffer of 1,852 x rows x 6 bytes (interleaved big-endian samples 2, 1, 0) for each section.
PIXAVON_EXPORT int16_t CP90PanoramaChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params,
                                               Point size, uint8_t* combinationNum, int16_t* pixelY1,
                                               int16_t* pixelY2, uint8_t* out1, uint8_t* out2, uint8_t* out3);

// CP-D70 print data, as CP80ChangeImage; *speedFlag receives 1 when the print-speed judgement chose the
// second parameter file, else 0.
PIXAVON_EXPORT int16_t CP70ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params,
                                       Point size, uint8_t* out, uint8_t* speedFlag);

// CP-K60 print data, as CP80ChangeImage; *csvFlag receives 1 for print mode 261, *reverseSkipFlag 1 when
// the reverse-skip ribbon was judged and refused.
PIXAVON_EXPORT int16_t CP60ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params,
                                       Point size, uint8_t* out, uint8_t* csvFlag, uint8_t* reverseSkipFlag);

// CP-9800-class print data from built-in tables: three unpadded planes of big-endian 12-bit values.
// out must hold size.h x size.v x 6 bytes; size.h must be at least 6.
PIXAVON_EXPORT int16_t CP98ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params,
                                       Point size, uint8_t* out);

// Unsharp mask of the band in place, after the optional contrast table (3 x 256 bytes).
// radius 0.1 to 120, amount 0 to 5, threshold 0 to 255.
PIXAVON_EXPORT int16_t CP95ChangeImage(tagCPDBandImageParams* band, uint8_t* contrast, double radius,
                                       double amount, int16_t threshold);

// Recolours the band in place by built-in conversion 0, 1 (two-dimensional tables) or 2 (colour table).
PIXAVON_EXPORT int16_t CPColorChange(int16_t mode, tagCPDBandImageParams* band);

#ifdef __cplusplus
}
#endif

#endif
