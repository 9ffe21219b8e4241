// The CP-D70 and CP-K60 pipelines behind CP70ChangeImage and CP60ChangeImage.
#pragma once

#include "Pixavon/ImageEffect70.h"
#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>
#include <string>

// Colour table (when lutName is given and readable in directory) and contrast on the 8-bit work band.
int16_t DoColorStage70(tagCPDBandImageParamsWin* band8, const tagCPDContrastTable* contrast,
                       const std::string& directory, const char* lutName);

// keepFirst receives false when the print-speed judgement chose the second parameter file.
int16_t DoImageEffect70(tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, bool* keepFirst);

// firstFile receives false when print mode 261 chose the second file; ribbon, when given, false when the
// reverse-skip-ribbon judgement refused the ribbon. Without ribbon no judgement is made.
int16_t DoImageEffectK60(tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                         const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, bool* firstFile,
                         bool* ribbon);
