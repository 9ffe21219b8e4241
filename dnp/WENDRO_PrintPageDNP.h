#pragma once
// The print page of the DNP printers: media, multicut layout, overcoat, quality, cut mode and three
// flags on top of the base page; its sheet geometry; the composition of several images into the
// frames of a multicut sheet; and the three ink-plane images the printer is sent.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/WENDRO_PrintPage.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "dnp/dnp-photo.h"

class WENDRO_PrintPage_DNP : public WENDRO_PrintPage, public WENDRO_DNPPageSettings {
 public:
  static constexpr const char* kClassName = WENDRO_USBPrinterDNP::kPageClassName;

  // Registers the class for archives and lookup by name (the old printer codes of the DNP models
  // name it); safe to call more than once.
  static void registerClass();
  static std::shared_ptr<WENDRO_PrintPage_DNP> make();

  // ---- archive and copy ----
  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(zelo::archive::KeyedArchiver& coder) const override;
  bool initWithCoder(zelo::archive::KeyedUnarchiver& coder) override;
  static bool supportsSecureCoding() { return true; }

  // ---- texts ----
  std::string description() const override;
  std::optional<std::string> mediaName() const override;
  std::optional<std::string> reason() const override;
  // A finish or quality no printer that could take the page can ever give.
  std::optional<std::string> reasonNoPrinterCanEverPrint() const override;

  // ---- old format, paper names, decurl ----
  bool initWithOLDZELO(const zelo::Url& jobFile) override;
  void configureNamedPaper(const std::string& paperName) override;
  bool supportsDecurl() const override;

  // ---- geometry ----
  bool hiRes() const;
  zelo::Size outputSize() const override;
  zelo::Size outputResolution() const override;
  uint32_t headWidth() const;

  // ---- layout ----
  std::optional<zelo::Image> imagePreProcessWithOptions(const WENDRO_ImageOptions* options) override;
  std::optional<zelo::Image> imagePreProcessMultiWithOptions(const WENDRO_ImageOptions* options);

  // ---- ink planes: yellow, magenta, cyan (and three blank ones for a back side); none when the
  // page gives no bitmap ----
  std::optional<std::vector<zelo::Data>> YMCDataPlanes();

  // ---- lists for the operator ----
  std::optional<dnp::IndexSet> availableMulticutModes() const;
  std::optional<dnp::IndexSet> availablePrintQualities() const;
  std::optional<dnp::IndexSet> availableOvercoats() const;
  std::vector<std::string> paperNames() const;
  std::vector<std::string> printQualityNames() const;
  std::vector<std::string> overcoatNames() const;
  // Positions in the ascending list; the largest signed 64-bit value when the value is not listed.
  zelo::Value selectedPaperIndex() const;
  zelo::Value selectedPrintQualityIndex() const;
  zelo::Value selectedOvercoatIndex() const;
  void setSelectedPaperIndex(const zelo::Value& index);
  void setSelectedPrintQualityIndex(const zelo::Value& index);
  void setSelectedOvercoatIndex(const zelo::Value& index);
  static std::set<std::string> keyPathsForValuesAffectingSelectedPaperIndex() { return {"multicut"}; }

  // ---- stored fields ----
  int32_t mediaSize() const override { return mediaSize_.load(); }
  void setMediaSize(int32_t v) override;
  int32_t multicut() const override { return multicut_.load(); }
  void setMulticut(int32_t v) override;
  int32_t overcoat() const { return overcoat_.load(); }
  void setOvercoat(int32_t v);
  int32_t cutMode() const { return cutMode_.load(); }
  void setCutMode(int32_t v);
  int32_t quality() const { return quality_.load(); }
  void setQuality(int32_t v);
  bool sheetFed() const { return sheetFed_.load(); }
  void setSheetFed(bool b);
  bool overcoatBackside() const { return overcoatBackside_.load(); }
  void setOvercoatBackside(bool b);
  bool decurl() const { return decurl_.load(); }
  void setDecurl(bool b);

  // The page's printer when it is a DNP printer.
  std::shared_ptr<WENDRO_USBPrinterDNP> dnpPrinter() const;

 protected:
  void copyInto(WENDRO_PrintPage& target) const override;

 private:
  std::atomic<int32_t> mediaSize_{0}, multicut_{0}, overcoat_{0}, cutMode_{0}, quality_{0};
  std::atomic<bool> sheetFed_{false}, overcoatBackside_{false}, decurl_{false};
};

// The ink planes of a rendered page, as the printer takes them: a bottom-up 8-bit BMP with a grey
// palette per ink, headWidth wide and sheetHeight high, the picture centred across the head.
namespace YMCDataPlanes {

constexpr size_t kHeaderSize = 1088;

struct Geometry {
  uint32_t headWidth = 0;    // W: pixels of each plane row
  uint32_t sheetHeight = 0;  // H: rows of each plane
  double sheetWidth = 0;     // the page's own width, for the log
  zelo::Size resolution;     // dots per inch, horizontal and vertical
};

// The header, palette and white pixels of one plane.
zelo::Data planeTemplate(const Geometry& g);

// The rendered bitmap as its description gives it.
struct Raster {
  size_t width = 0, height = 0, bytesPerRow = 0, bitsPerComponent = 0, components = 0;
  uint32_t alphaInfo = 0;
  const zelo::Data* bytes = nullptr;
};

// Yellow, magenta, cyan, then `blank` blank planes; none, logged, for a raster it cannot read.
std::optional<std::vector<zelo::Data>> build(const Geometry& g, const Raster& raster, size_t blank);

}  // namespace YMCDataPlanes
