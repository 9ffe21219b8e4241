#pragma once
// The CP-D90DW driver: the CP-D70DW/CP-D80DW driver with the CP-D90DW's item-list status, its job
// numbers, its 512-byte print-setting block (also the memory check), its own job header, 8-bit RGB
// print data and the copies made by the printer; panoramas are converted by the service and printed
// in sections, each a job of its own.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"

class WENDRO_USBPrinterMitsu90 : public WENDRO_USBPrinterMitsu1 {
 public:
  static constexpr const char* kClassName = "WENDRO_USBPrinterMitsu90";
  static constexpr size_t kBlockLength = 512;
  // The item-list fields end with the prints left at 57 and 58.
  static constexpr size_t kItemListFieldsLength = 59;
  static constexpr uint32_t kPanoramaWidth = 1852;
  static constexpr uint32_t kSectionRows = 2428;
  static constexpr uint32_t kOverlapRows = 600;

  static WENDRO_SupportedDevices supportedDevices();
  // Makes discovery create this class for the CP-D90DW.
  static void registerClass();

  // =========================== model ===========================
  std::string makeAndModel() const override;
  std::set<uint64_t> compatibleModels() const override;
  bool hasHardwareCopies() const override { return true; }
  std::string stringForErrorCode(uint8_t code) const override;
  // Only a panorama is converted by the service; every other page goes as the rendered raster.
  bool needsConversionService(const WENDRO_PrintPageMitsu1& page) const override;
  WENDRO_SupportedDevices supportedDevicesOfClass() const override { return supportedDevices(); }
  std::string className() const override { return kClassName; }
  bool isKindOfClass(const std::string& name) const override {
    return name == kClassName || WENDRO_USBPrinterMitsu1::isKindOfClass(name);
  }

  // =========================== the wire (on the I/O queue) ===========================
  // The item-list status query and reply; the state changes only with a valid reply that holds every
  // field read (through the prints left), whatever its length.
  bool pollStatus() override;
  bool takeItemListReply(const zelo::Data& reply);
  // "name:XXXX-name:XXXX-name:XXXX" from the three 8-byte firmware entries.
  static std::string firmwareVersionFromBytes(const uint8_t* bytes24);
  // The printer's number for the next job; 0 when none came.
  uint16_t getJobID();
  // The job's four status bytes (byte 4 lowest); 0 without a valid reply.
  uint32_t getJobStatus(uint16_t jobID);

  // =========================== page output ===========================
  // The print-setting block of an ordinary page (512 bytes).
  zelo::Data preprintCommandForPage(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page) const;
  // 0 ready, 1 memory full, 2 refused, 255 no valid reply; sends the block as G D 3.
  uint8_t checkPrinterMemoryBuffer(zelo::Data& block);
  // Sends the block as S P 0; true when it was written.
  bool sendPrintSetting(zelo::Data& block);
  zelo::Data outputHeaderForPage(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page) const override;
  bool outputPage(const std::shared_ptr<WENDRO_PrintPage>& page) override;

  // =========================== panoramas ===========================
  // Rows of section n (from 1) of a panorama of S sections.
  static uint32_t sectionRows(size_t n, size_t S);
  static zelo::Data panoramaPrintSetting(size_t S);
  static zelo::Data panoramaHeader();
  bool outputPageForPano(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page);

 protected:
  friend class WENDRO_USBPrinter;  // makeWithIOKitObject
  WENDRO_USBPrinterMitsu90() = default;

 private:
  // Memory wait with the block: 0 once the printer has room, 1 when the run must stop, else the
  // failed check's answer (2 or 255, logged with who).
  uint8_t waitForMemory(const PageRun& run, zelo::Data& block, const std::string& who);
  // The header, then the data, each one write: how far it got (logged at the first that fails).
  enum class JobSent { Whole, NoHeader, DataCutShort };
  JobSent sendJob(const zelo::Data& header, const zelo::Data& data, const char* operation);
  // How a panorama section went out: whole; not at all (the run stopped, a print setting or header not
  // written: nothing of it can print); refused before its data (the memory check); its data cut short;
  // or, mid-panorama, not begun for what its first poll met (an error, a sleep, no reply, the printer
  // gone). Each but the first with its reason.
  struct SectionSent {
    enum Kind { Whole, NotSent, Refused, CutShort, Interrupted } kind = Whole;
    std::string reason;
  };
  // Section n of S: its waits (none mid-panorama, once an earlier section of the copy is on paper),
  // memory check, job number, print setting, header and data.
  SectionSent outputPanoSection(const PageRun& run, const zelo::Data& data, size_t n, size_t S, zelo::Data& block,
                                zelo::Data& header, bool actuallySend, bool midPanorama);
};

std::string mitsu90_stringForErrorCode(uint8_t code);
