// The unsharp mask behind CP95ChangeImage: a separable Gaussian blur in fixed point (weights in 1024ths),
// subtracted from the image and added back scaled wherever the difference reaches the threshold.
// It must never write outside the bands it is given, nor keep anything between calls.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>
#include <memory>

enum : int {
    kUnsharpSuccess = 0,
    kUnsharpOutOfMemory = 1,
    kUnsharpBadArgument = 2,
};

// src into dst, a buffer of |stride| x H bytes laid out as src (zeroed first); 0, 1 or 2.
int DoUnsharpMask(const tagCPDBandImageParamsWin* src, uint8_t* dst, double radius, double amount, int16_t threshold);
int unsharp_region(const tagCPDBandImageParamsWin* src, tagCPDBandImageParamsWin* dst, int bytesPerPixel,
                   double radius, double amount, int16_t threshold, int64_t x1, int64_t x2, int64_t y1, int64_t y2);

// Normalised kernel of L = 2 x trunc(ceil(3 (|radius| + 1) - 0.5)) + 1 taps; 0 when it cannot be had.
int gen_convolve_matrix_2a(double radius, std::unique_ptr<double[]>* kernel);
// w[i] = trunc(1024 k[i] + 0.5); null when it cannot be had.
std::unique_ptr<int64_t[]> get_matrix_long(const double* kernel, int length);
// T[i][v] = trunc(k[i] v 1024 + 0.5), 256 values for each i; null when it cannot be had.
std::unique_ptr<int64_t[]> gen_lookup_table_long(const double* kernel, int length);
void blur_line_long(const int64_t* table, const int64_t* weights, int length, const uint8_t* src, uint8_t* dst,
                    int64_t pixels, int bytesPerPixel);

// A run of count pixels of row y (or of column x, going down) from (x, y), rows counted from the top;
// 1, or 0 without copying when the band or buffer is missing or the run leaves the band.
int cpd_GetRowData(const tagCPDBandImageParamsWin* band, uint8_t* buffer, int64_t x, int64_t y, int64_t count);
int cpd_SetRowData(tagCPDBandImageParamsWin* band, const uint8_t* buffer, int64_t x, int64_t y, int64_t count);
int cpd_GetColData(const tagCPDBandImageParamsWin* band, uint8_t* buffer, int64_t x, int64_t y, int64_t count);
int cpd_SetColData(tagCPDBandImageParamsWin* band, const uint8_t* buffer, int64_t x, int64_t y, int64_t count);
