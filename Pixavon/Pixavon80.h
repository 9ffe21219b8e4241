// The CP-D80 pipeline behind CP80ChangeImage.
#pragma once

#include "Pixavon/ImageEffect70.h"
#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>

// The 8-to-16-bit stage: the caller's gamma table (with gamma 261), the ink correction, the gamma tables.
int16_t DoConv8to16_D80(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagCPAImageEffectParams* params, const tagInkEffectParams* ink,
                        tagImageEffectParam70* record, const tagCPDGammaTable* userGamma);

// Colour table, contrast, gamma, the reverse-skip-ribbon judgement and the line pipeline on the two work bands.
// printMode receives the mode finally used; ribbonFlag, when given, the judgement's answer.
int16_t DoImageEffect80(tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, int16_t* printMode,
                        uint8_t* ribbonFlag);
