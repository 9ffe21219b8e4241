#pragma once
// The print page of the Mitsubishi printers (CP-D70DW, CP-D80DW, CP-D90DW): media, multicut layout,
// overcoat, quality and the printer's job number on top of the base page; the print size by layout
// and model; the old job format; paper names; and the lists behind the page's settings controls.
// The print data itself is made by the conversion service, never in this process.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/WENDRO_PrintPage.h"
#include "mitsubishi/MitsuTables.h"
#include "mitsubishi/VarnixClient.h"

class WENDRO_PrintPageMitsu1 : public WENDRO_PrintPage {
 public:
  static constexpr const char* kClassName = "WENDRO_PrintPageMitsu1";

  // Registers the class for archives and lookup by name (the old printer codes 47, 56 and 57 name
  // it); safe to call more than once.
  static void registerClass();
  static std::shared_ptr<WENDRO_PrintPageMitsu1> make();
  // The page's name of a media code; none for a code it does not know.
  static std::optional<std::string> mediaNameForCode(uint8_t code);

  // ---- archive and copy ----
  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(zelo::archive::KeyedArchiver& coder) const override;
  bool initWithCoder(zelo::archive::KeyedUnarchiver& coder) override;
  static bool supportsSecureCoding() { return true; }

  // ---- texts ----
  std::string description() const override;
  std::optional<std::string> mediaName() const override;
  std::optional<std::string> reason() const override;

  // ---- old format, paper names ----
  bool initWithOLDZELO(const zelo::Url& jobFile) override;
  void configureNamedPaper(const std::string& paperName) override;

  // ---- geometry: 300 dpi, the size by layout and by the model whose geometry applies ----
  zelo::Size outputResolution() const override { return {300, 300}; }
  zelo::Size outputSize() const override;
  uint64_t pixelsWide() const override;
  uint64_t pixelsHigh() const override;
  uint64_t pixelsHighForMulticut(uint64_t multicut) const;
  // The page's old printer code; for a page of any model, the code of the Mitsubishi printer it is
  // given to, so that it gets that model's geometry.
  uint64_t geometryPrinterModel() const;
  zelo::BitmapFormat rasterContextFormatWorking() const override { return zelo::BitmapFormat::rgbx16(); }
  zelo::BitmapFormat rasterContextFormatOutput() const override { return zelo::BitmapFormat::rgbx16(); }
  // The one printer profile of the family, "CPD70_SF.icc" among the resources; none without it.
  std::optional<zelo::ColorSpace> outputColorSpace() override;
  bool followsColorProfileChoice() const override { return false; }

  // ---- whether it can ever print ----
  // Why no Mitsubishi printer could ever print the page: a layout without a print size, a model it
  // requires that is none of the family, or a layout that no model it may go to cuts from any media.
  std::optional<std::string> reasonNoPrinterCanEverPrint() const override;
  // The model names of the printers the page may go to that cut its layout (from some media).
  std::vector<std::string> modelsThatCutItsLayout() const;
  // The layout's print name ("6 x 8"), else its number.
  std::string layoutName() const;

  // ---- print data ----
  // The page converted by the service: three big-endian 16-bit planes, each padded to 512 bytes;
  // none when the page gives no raster or the service gives no data (conversion says why). Blocks
  // for the round trip, within the client's bound.
  virtual std::optional<zelo::Data> YMCData(VarnixClient::Conversion& conversion);
  // A CP-D90DW panorama converted by the service: one buffer a section, in order; none on failure.
  virtual std::optional<std::vector<zelo::Data>> panoramaData(VarnixClient::Conversion& conversion);
  std::optional<zelo::Data> YMCData() {
    VarnixClient::Conversion c;
    return YMCData(c);
  }
  std::optional<std::vector<zelo::Data>> panoramaData() {
    VarnixClient::Conversion c;
    return panoramaData(c);
  }

  // ---- lists for the operator ----
  mitsu::IndexSet availableMulticutModes() const;
  std::vector<std::string> paperNames() const;
  zelo::Value selectedPaperIndex() const;
  void setSelectedPaperIndex(const zelo::Value& index);
  mitsu::IndexSet availableOvercoats() const;
  std::vector<std::string> overcoatNames() const;
  zelo::Value selectedOvercoatIndex() const;
  void setSelectedOvercoatIndex(const zelo::Value& index);
  mitsu::IndexSet availablePrintQualities() const { return {0, 4}; }
  std::vector<std::string> printQualityNames() const { return {"Automatic", "Ultra Fine"}; }
  zelo::Value selectedPrintQualityIndex() const;
  void setSelectedPrintQualityIndex(const zelo::Value& index);

  // ---- stored fields ----
  uint8_t mediaSize() const { return mediaSize_.load(); }
  void setMediaSize(uint8_t v);
  uint64_t multicut() const { return multicut_.load(); }
  void setMulticut(uint64_t v);
  uint8_t overcoat() const { return overcoat_.load(); }
  void setOvercoat(uint8_t v);
  uint8_t quality() const { return quality_.load(); }
  void setQuality(uint8_t v);
  uint16_t jobID() const { return jobID_.load(); }
  void setJobID(uint16_t v) { jobID_ = v; }
  bool decurl() const { return decurl_.load(); }
  void setDecurl(bool b) { decurl_ = b; }

 protected:
  void copyInto(WENDRO_PrintPage& target) const override;
  // The products (by USB product) the page may go to: the one it requires, else those taking its
  // old printer code; none, with the reason, when there is none.
  std::optional<std::vector<uint16_t>> productsItMayGoTo(std::string* whyNone) const;

 private:
  std::atomic<uint8_t> mediaSize_{0}, overcoat_{0}, quality_{0};
  std::atomic<uint64_t> multicut_{0};
  std::atomic<uint16_t> jobID_{0};
  std::atomic<bool> decurl_{false};
};

// The print size of a layout: 300 dpi pixels by the old printer code (57: CP-D90DW, else the
// CP-D70DW/CP-D80DW sizes); 0 rows for a code outside the table.
struct MitsuPrintSize {
  uint64_t width = 0, height = 0;
};
MitsuPrintSize mitsu_printSizeForMulticut(uint64_t multicut, uint64_t printerModel);
