/*
 * Builds the parameter record for the gamma, KH, aperture and W-MAM steps from constant built-in
 * tables. The gamma type, and in one overload the print mode, first select a parameter set and a
 * gamma set, which CWMAMUtility keeps as two pointers. The getters then copy from these into the
 * caller's record, so SetType has to run before them; without a selected set they return 0.
 * Sharpness scales the aperture gains and one of the W-MAM output tables in the record, while the
 * constants stay unchanged.
 */
#include "Pixavon/WMAMUtil.h"

#include <cstddef>
#include <cstring>

// These pin the record's layout: moving or resizing a field stops the build here.
static_assert(offsetof(tagWMAMEffectParams, kh) == 1560 && offsetof(tagWMAMEffectParams, wmam) == 3624);
static_assert(offsetof(tagWMAMEffectParams, sharpness) == 13944 && offsetof(tagWMAMEffectParams, aperture) == 13948);
static_assert(sizeof(tagWMAMEffectParams) == 14056);

namespace {

constexpr int16_t kModeSuperFine = 259;
constexpr uint32_t kFlagHighGrade = 128;

} // namespace

CWMAMUtility::CWMAMUtility() = default;

CWMAMUtility::~CWMAMUtility() = default;

// Values other than 1 and 2 select the NONE gamma set. The W-MAM set is the same for each type.
int CWMAMUtility::SetType(int t)
{
    m_wmam = &WMAMPARAM_CP9800D;
    m_gamma = t == 1 ? &GAMMAPARAM_CP9800D_TABLE1 : t == 2 ? &GAMMAPARAM_CP9800D_TABLE2 : &GAMMAPARAM_CP9800D_NONE;
    return 1;
}

int CWMAMUtility::SetType(int16_t printMode, uint32_t flags)
{
    // The super-fine mode is tested first, so the high-grade flag makes no difference there.
    if (printMode == kModeSuperFine) {
        m_wmam = &WMAMPARAM_CP9800D_HG_and_STD_SuperFine;
        m_gamma = &GAMMAPARAM_CP9800D_HG_and_STD_SuperFine;
    } else if (flags & kFlagHighGrade) {
        m_wmam = &WMAMPARAM_CP9800D_HG_Fine;
        m_gamma = &GAMMAPARAM_CP9800D_HG_Fine;
    } else {
        m_wmam = &WMAMPARAM_CP9800D_STD_Fine_2;
        m_gamma = &GAMMAPARAM_CP9800D_STD_Fine_2;
    }
    return 1;
}

// The caller's gamma table is used only for type 4 and only when it is given; type 4 without one
// falls back to the selected set. The offset and the two factors come from the built-in set in
// either case.
int CWMAMUtility::GetWMAMParams_Gamma(tagWMAMEffectParams* record, int16_t gammaType,
                                      const tagCPDGammaTable* userGamma) const
{
    if (m_wmam == nullptr || m_gamma == nullptr)
        return 0;
    // Stored tables run byte 0, 1, 2; the record's run sample 0, 1, 2, which come from bytes 2, 1, 0.
    const uint16_t(*source)[256] = gammaType == 4 && userGamma != nullptr ? userGamma->table : m_gamma->table;
    for (int k = 0; k < 3; ++k)
        std::memcpy(record->gamma.table[k], source[2 - k], sizeof record->gamma.table[k]);
    record->gamma.initialOffset = m_wmam->initialOffset;
    record->gamma.inkFactor = m_wmam->inkFactor;
    record->gamma.decayFactor = m_wmam->decayFactor;
    return 1;
}

int CWMAMUtility::GetWMAMParams_KH(tagWMAMEffectParams* record) const
{
    if (m_wmam == nullptr)
        return 0;
    std::memcpy(record->kh.coefficients, m_wmam->khCoefficients, sizeof record->kh.coefficients);
    record->kh.firstColumn = m_wmam->khFirstColumn;
    record->kh.lastColumn = m_wmam->khLastColumn;
    record->kh.blockHeight = m_wmam->khBlockHeight;
    return 1;
}

// Requires sharpness from -1 to 9, because the factor table has 11 entries and is read at
// sharpness + 1: 0 gives 0.15 and 9 gives 1.3.
int CWMAMUtility::GetWMAMParams_Sharpess(tagWMAMEffectParams* record, int16_t sharpness) const
{
    if (m_wmam == nullptr)
        return 0;
    const double f = m_wmam->sharpnessFactor[sharpness + 1];
    tagAptParams& a = record->aperture;
    a.inside = 0;
    a.tenths = 1;
    const int16_t X = m_wmam->columnDistance, Y = m_wmam->rowDistance;
    // The eight neighbours run row by row with the centre left out. Their order must match the
    // gain arrays, since entry k takes gain k.
    const int16_t offsets[8][2] = {{int16_t(-X), int16_t(-Y)}, {0, int16_t(-Y)}, {X, int16_t(-Y)}, {int16_t(-X), 0},
                                   {X, 0},                     {int16_t(-X), Y}, {0, Y},            {X, Y}};
    for (int k = 0; k < 8; ++k) {
        tagAptSetting& s = a.settings[k];
        s.columnOffset = offsets[k][0];
        s.rowOffset = offsets[k][1];
        // Adding 0.5 before the cast rounds non-negative gains to the nearest integer: gain 11 at
        // sharpness 2 is 11 x 0.45 = 4.95 and becomes 5, while gain 3 at sharpness 0 is 0.45 and
        // becomes 0.
        s.plusGain = int16_t(m_wmam->plusGain[k] * f + 0.5);
        s.minusGain = int16_t(m_wmam->minusGain[k] * f + 0.5);
        s.plusThreshold = m_wmam->plusThreshold;
        s.minusThreshold = m_wmam->minusThreshold;
    }
    return 1;
}

int CWMAMUtility::GetWMAMParams_WMam(tagWMAMEffectParams* record, int16_t sharpness) const
{
    if (m_wmam == nullptr)
        return 0;
    record->wmam = m_wmam->wmam;
    const double f = m_wmam->sharpnessFactor[sharpness + 1];
    // Scales the record's own copy. At sharpness -1 the factor is 0, so this table becomes all
    // zeros; its middle entry of 16 becomes 2.4 at sharpness 0.
    for (double& v : record->wmam.outputTable2)
        v *= f;
    return 1;
}

int16_t CImgEffectPrmsUtility::GetDLLGamma(int16_t gamma)
{
    // 257 becomes 0, 258 becomes 1 and 261 becomes 4; values below 257 pass unchanged.
    return gamma >= 257 ? int16_t(gamma - 257) : gamma;
}

// The unnamed argument has no effect; selector alone decides. The destination must hold 14739
// bytes, and a selector other than 0 or 1 leaves it untouched.
void CImgEffectPrmsUtility::Get3DColorTable(uint8_t* table, int16_t, int selector)
{
    if (selector == 1)
        std::memcpy(table, COLTBL3D_98.data(), COLTBL3D_98.size());
    else if (selector == 0)
        std::memcpy(table, COLTBL3D_3020DA.data(), COLTBL3D_3020DA.size());
}

int CImgEffectPrmsUtility::GetParams_WMAMEffect(tagWMAMEffectParams* record, int16_t gammaType,
                                                const tagCPDGammaTable* userGamma, int16_t sharpness)
{
    CWMAMUtility utility;
    utility.SetType(gammaType == 0 ? 1 : gammaType == 1 ? 2 : 0);
    return GetWMAMParams(utility, record, gammaType, userGamma, sharpness);
}

int CImgEffectPrmsUtility::GetParams_WMAMEffect(tagWMAMEffectParams* record, int16_t gammaType,
                                                const tagCPDGammaTable* userGamma, int16_t sharpness,
                                                int16_t printMode)
{
    CWMAMUtility utility;
    // The print mode counts only for gamma types 0 and 1. The final branch calls the one-argument
    // overload, which ignores it.
    if (gammaType == 0)
        utility.SetType(printMode, 0);
    else if (gammaType == 1)
        utility.SetType(printMode, kFlagHighGrade);
    else
        utility.SetType(0);
    return GetWMAMParams(utility, record, gammaType, userGamma, sharpness);
}

int CImgEffectPrmsUtility::GetWMAMParams(const CWMAMUtility& utility, tagWMAMEffectParams* record, int16_t gammaType,
                                         const tagCPDGammaTable* userGamma, int16_t sharpness)
{
    if (!utility.GetWMAMParams_Gamma(record, gammaType, userGamma) || !utility.GetWMAMParams_KH(record))
        return 0;
    record->sharpness = sharpness;
    // Negative sharpness clears the aperture settings instead of scaling them, but the W-MAM
    // tables below are still filled. A return of 0 can leave the record partly written.
    if (sharpness < 0)
        std::memset(&record->aperture, 0, sizeof record->aperture);
    else if (!utility.GetWMAMParams_Sharpess(record, sharpness))
        return 0;
    return utility.GetWMAMParams_WMam(record, sharpness);
}
