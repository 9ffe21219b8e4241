// The CP-D90DW panorama entry. Called twice per panorama: without output buffers to learn the number of
// sections and their rows, then with them to convert. It never writes a section before every stage has
// succeeded, and never into a section buffer it was not given.
#include "Pixavon/Pixavon.h"

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/CpdImageUtil.h"
#include "Pixavon/ImageFilter.h"
#include "Pixavon/ImgUtil.h"
#include "Pixavon/PanoramaFilter.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int16_t kPanoramaWidth = 1852;
constexpr int32_t kSliceRows = 2428;
constexpr int16_t kModeFine = 261;

} // namespace

// The measuring call and the converting call run the same checks and the same split, so equal
// sizes give equal section heights both times. The two heights and the section count are outputs
// of the first call and inputs of the second.
extern "C" int16_t CP90PanoramaChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params, Point size,
                                           uint8_t* combinationNum, int16_t* pixelY1, int16_t* pixelY2, uint8_t* out1,
                                           uint8_t* out2, uint8_t* out3)
{
    if (band == nullptr || !CheckBandImageParams(band))
        return kPixavonBadParameter;
    // The null test comes first because the later operands read through params. The version must
    // be at least 104, and a print mode other than 261 is refused, not replaced.
    if (params == nullptr || !CheckCPAImageEffectParams(params) || params->ver < 104 || params->printMode != kModeFine)
        return kPixavonBadParameter;
    if (combinationNum == nullptr || pixelY1 == nullptr || pixelY2 == nullptr)
        return kPixavonBadParameter;
    // The separate size has to agree with the band's rectangle, because the split and the work
    // band are measured from size while the pixels come from the band.
    if (size.h != band->rect.right - band->rect.left || size.v != band->rect.bottom - band->rect.top)
        return kPixavonBadParameter;
    if (size.h != kPanoramaWidth)
        return kPixavonBadParameter;

    CPanoramaFilter filter;
    filter.SetMaxHeight(kSliceRows);
    std::vector<int64_t> heights;
    const int count = filter.GetSplitSize(size.h, size.v, &heights);
    // Only three output pointers exist, so a split into any other number of sections than two or
    // three cannot be delivered.
    if (count != 2 && count != 3)
        return kPixavonBadParameter;
    // Of three sections only the first and last heights are reported; the middle one has no output
    // of its own.
    const int16_t first = int16_t(heights.front()), last = int16_t(heights.back());

    // All three pointers must be null to ask for the measurements; a single non-null one makes
    // this a converting call.
    if (out1 == nullptr && out2 == nullptr && out3 == nullptr) {
        *pixelY1 = first;
        *pixelY2 = last;
        *combinationNum = uint8_t(count);
        return kPixavonSuccess;
    }
    // The caller hands back the measured values, which ties its buffers to this split; a
    // difference in any of them ends the call before work starts.
    if (*pixelY1 != first || *pixelY2 != last || *combinationNum != count)
        return kPixavonBadParameter;
    // Every section needs its buffer: a missing one is the caller's error, not a write through null.
    uint8_t* outs[3] = {out1, out2, out3};
    // With two sections out3 may be null, since only the first count pointers are tested and
    // written.
    for (int i = 0; i < count; ++i)
        if (outs[i] == nullptr)
            return kPixavonBadParameter;

    const std::string directory = PixavonDataDirectory();
    if (directory.empty())
        return kPixavonFailure;
    const std::vector<std::string> gammaPaths = {PixavonDataFilePath(directory, "CP90_3_1.csv"),
                                                 PixavonDataFilePath(directory, "CP90_3_2.csv")};
    const std::vector<std::string> seamPaths = {PixavonDataFilePath(directory, "CP90PAN01.dat"),
                                                PixavonDataFilePath(directory, "CP90PAN02.dat")};

    try {
        tagCPDBandImageParamsWin caller;
        CopyBipToBipWin(&caller, band);
        const size_t bytes = size_t(PlaneSize70(size.h, size.v)) * 3;
        std::unique_ptr<uint8_t[]> temporary(new uint8_t[bytes]);
        // Bytes that the copy does not fill stay at 255.
        std::memset(temporary.get(), 0xFF, bytes);
        const tagRECT rect{0, 0, size.h, size.v};
        tagCPDBandImageParamsWin band8{temporary.get(), int64_t(size.h) * 3, rect};
        // The work band takes the caller's row direction: 1852 pixels give a stride of 5556 bytes,
        // or -5556 when the caller's stride is negative.
        if (caller.stride < 0)
            band8.stride = -band8.stride;
        CImageUtility::CopyImage8(&band8, &caller);

        std::vector<uint8_t> colorTable;
        // The value -1 turns the colour table off, and every other value loads the same file. If
        // loading fails the table is emptied, and the conversion goes on without it instead of
        // failing.
        if (params->DLLColorTable != -1) {
            colorTable.resize(CColorConv3D::kTableBytes);
            if (!CColorConv3D::Get3DColorTable(colorTable.data(), PixavonDataFilePath(directory, "CP90D_COL.lut").c_str()))
                colorTable.clear();
        }
        if (!colorTable.empty() || params->pContTbl != nullptr) {
            const int32_t code = CImageFilter::DoConvert(&band8, colorTable.empty() ? nullptr : colorTable.data(),
                                                         params->pContTbl, nullptr, 0);
            if (code != kFilterSuccess)
                return GetDLLError_CImageFilter(code);
        }

        // Zero and negative results are different failures: zero is reported as a bad parameter,
        // below zero as lack of memory.
        const int slices = filter.SplitImage(&band8);
        if (slices == 0)
            return kPixavonBadParameter;
        if (slices < 0)
            return kPixavonOutOfMemory;
        // No later step may use band8, whose data pointer dangles from here on. Freeing the buffer
        // now keeps it from adding to the memory of the stages below.
        temporary.reset();

        // The codes of this stage and the next are passed on unchanged, and both stages end before
        // the first output buffer is written.
        if (const int r = filter.Convert8to16(gammaPaths); r != kPixavonSuccess)
            return int16_t(r);
        if (const int r = filter.DoFilter(seamPaths); r != kPixavonSuccess)
            return int16_t(r);

        for (int i = 0; i < count; ++i) {
            const CPanoramaFilter::PanoramaImageData slice = filter.GetPanoramaImageData(size_t(i));
            // Six bytes a pixel are three 16-bit samples, so a row of 1852 pixels takes 11112
            // bytes. The caller's buffer must hold this many bytes for the section.
            const size_t sectionBytes = size_t(slice.width) * slice.height * 6;
            std::unique_ptr<uint8_t[]> packed(new uint8_t[sectionBytes == 0 ? 1 : sectionBytes]());
            const tagCPDBandImageParamsWin band16{slice.data, slice.stride,
                                                  tagRECT{0, 0, int64_t(slice.width), int64_t(slice.height)}};
            CImageUtility::ConvertToPrintData90(packed.get(), &band16);
            std::memcpy(outs[i], packed.get(), sectionBytes);
        }
    } catch (const std::bad_alloc&) {
        // The entry has C linkage, so a failed allocation leaves as a result code and not as an
        // exception.
        return kPixavonOutOfMemory;
    }
    filter.DeleteData();
    return kPixavonSuccess;
}
