#pragma once
// The DNP driver: one class for the DS40, DS80, DS80DX, RX1, DS620, DS820 and QW410. It speaks the
// DNP frame protocol over the interface's bulk pipes, tells the models apart by their USB product
// identifier and knows what each model and firmware can do.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/WENDRO_USBPrinter.h"
#include "dnp/DnpPolling.h"

struct DnpColorTableQuery;

// What the driver reads and sets of a DNP page: the media code the page was made for and its multicut
// layout. The DNP page class implements it; a page without it is no DNP page to the driver.
class WENDRO_DNPPageSettings {
 public:
  virtual ~WENDRO_DNPPageSettings() = default;
  virtual int32_t mediaSize() const = 0;
  virtual void setMediaSize(int32_t mediaCode) = 0;
  virtual int32_t multicut() const = 0;
  virtual void setMulticut(int32_t multicut) = 0;
};

class WENDRO_USBPrinterDNP : public WENDRO_USBPrinter {
 public:
  static constexpr const char* kClassName = "WENDRO_USBPrinterDNP";
  static constexpr const char* kPageClassName = "WENDRO_PrintPage_DNP";

  // The class operation supportedDevices.
  static WENDRO_SupportedDevices supportedDevices();
  // Makes discovery create this class, in place of the stub of the same name, for the DNP identifiers.
  static void registerClass();
  static std::set<std::string> keyPathsForValuesAffectingMulticutModes(const std::string& key);

  // =========================== transport (on the printer's I/O queue) ===========================
  // True when the whole frame was written. A payload the command refuses sends nothing.
  bool sendPrinterCommandWithPayload(uint64_t code, const zelo::Data& payload = {});
  // One reply: the body up to its first carriage return, then a 0 byte; without a carriage return the
  // zero-filled buffer keeps its size (256 bytes, or the body's length + 1 when longer).
  std::optional<zelo::Data> printerReply() override;  // 15000 ms
  std::optional<zelo::Data> printerReplyQuick();      // 100 ms
  std::optional<zelo::Data> printerReplyWithTimeout(uint32_t timeoutMs);
  // The hex dumps of frames and replies are made for the debug log only while it is written; this
  // counts those made, process-wide.
  static uint64_t dumpsForLogMade();
  // Sends, then (with getReply) reads the reply as trimmed UTF-8 text. Blocks the I/O queue.
  std::optional<std::string> inlineSendPrinterCommandWithPayloadGetReply(uint64_t code, const zelo::Data& payload,
                                                                         bool getReply);

  // =========================== model and capabilities ===========================
  std::string makeAndModel() const override;
  uint32_t headWidth() const;
  std::optional<std::string> image() const override;
  double installedFirmwareVersion() const;

  std::optional<IndexSet> printQualities() const override;
  std::optional<IndexSet> overcoats() const override;
  std::optional<IndexSet> multicutModes() const override;
  // Nothing clears the cache, so that the next multicutModes computes it again.
  void setMulticutModes(std::optional<IndexSet> modes);
  bool multicutModeIsAvailable(int32_t mode) const;

  bool firmwareCanCut2Inch() const;
  bool printRetry() const { return false; }
  bool supportsMediaClass() const;
  bool supportsDecurl() const;
  bool supportsPrintSpeed(int32_t value) const;
  bool supportsOvercoat(int32_t overcoat) const;
  // The finish (overcoat), quality or cut the page asks that this printer cannot give, as the page's
  // reason ("This printer cannot give the Light Matte finish", "This printer cannot make the 2-inch
  // cut"); none when it gives them all. Such a page is never sent here: the printer would make it its
  // own way and it would be filed as printed.
  std::optional<std::string> settingThisPrinterCannotGive(int32_t overcoat, int32_t quality, int32_t cutMode) const;
  // The layout a page prints in: its own, else its own media's default (never the loaded roll's).
  static int32_t layoutOfPage(const WENDRO_DNPPageSettings& page);
  // Why this printer cannot cut that layout from what is loaded now (its media, its firmware); none
  // when it can.
  std::optional<std::string> layoutThisPrinterCannotCut(int32_t layout) const;
  // The same for every printer that could ever take the page (of its required model, else of any DNP
  // model, at any firmware, with any of its rolls): the reason such a page fails at once. Layout 0 is
  // a page that names neither a layout nor a media a family knows; none leaves the layout unjudged.
  static std::optional<std::string> settingNoPrinterCanEverGive(int32_t overcoat, int32_t quality, int32_t cutMode,
                                                                std::optional<int32_t> layout,
                                                                const std::optional<std::string>& requiredModel);
  bool supports600DPI() const;

  // =========================== page output (on the I/O queue, the interface open) ===========================
  // Sends the page's settings, its three ink planes and START (none in the test mode); false, with
  // the page's result reported, when the page could not be printed.
  bool outputPage(const std::shared_ptr<WENDRO_PrintPage>& page) override;
  // Each answers whether what it had to send went out; a setting it leaves out answers true.
  bool inlineSetPrintCopies(const std::shared_ptr<WENDRO_PrintPage>& page);
  bool inlineSetPrinterOvercoat(int32_t overcoat);
  bool inlineSetPrintSpeed(int32_t value);
  bool inlineSetCutterOption(int32_t cutMode);
  bool inlineSetPrintRetry(bool on);
  bool inlineSetDecurl(bool on);
  static int32_t normalizedMulticut(int32_t multicut);
  bool inlineSetMultiCutMode(int32_t multicut);
  int32_t inlineGetPrinterFreeBufferCount();
  bool overcoatOK() const { return true; }
  bool inlinePrinterReadyForPage(const std::shared_ptr<WENDRO_PrintPage>& page);
  std::string glossyKey() const;
  bool inlineStartPrintingPage(const std::shared_ptr<WENDRO_PrintPage>& page);

  // =========================== what the base asks ===========================
  bool skipsSerialNumberFromUSB() const override { return true; }
  bool hasHardwareCopies() const override { return true; }
  std::set<uint64_t> compatibleModels() const override;
  bool isPrinting() const override;
  bool isAcceptingJobs() const override;
  std::vector<std::string> printerStatusAcceptableForQueuing() const override;
  std::string classForPrintPage() const override { return kPageClassName; }
  // Gives a new page the loaded media and its default layout.
  void configurePrintPage(const std::shared_ptr<WENDRO_PrintPage>& page) override;
  // 0: the page's own media is loaded; 128: the loaded media can cut the page's layout; 256: neither.
  int32_t mediaMatchPrintScoreForPage(const std::shared_ptr<WENDRO_PrintPage>& page) override;
  std::string printScoreReasonModelMismatch(const std::shared_ptr<WENDRO_PrintPage>& page) override;

  WENDRO_SupportedDevices supportedDevicesOfClass() const override { return supportedDevices(); }
  std::string className() const override { return kClassName; }
  bool isKindOfClass(const std::string& name) const override {
    return name == kClassName || WENDRO_USBPrinter::isKindOfClass(name);
  }

  // =========================== status and property polling ===========================
  // The stale-reply drain and the 5-second status block (I/O queue, once the interface first opened).
  void configureAtStartup() override;
  // The attach sweep: status, then identity, media, counters, sensors, colour tables, serial switch.
  void getDeviceCustomInfo() override;

  // On the I/O queue with the interface open; they block it for the exchange.
  std::optional<std::string> inlineGetPrinterStatusCode();
  // The status text; the record and the jobs follow on the main queue.
  std::string inlineGetPrinterStatus();
  std::optional<std::string> inlineGetPrinterFirmwareVersion();
  void inlineUpdatePrinterSensors();

  // Asynchronous: each opens the interface (inline on the I/O queue) and stores the answer on the
  // main queue. The block gets the raw STATUS answer; it is not called without one.
  void getPrinterStatus(std::function<void(const std::string& answer)> block);
  void updatePrinterStatus() { getPrinterStatus(nullptr); }
  // From the answer (nothing when the printer gave none) to what happens to the entry.
  using MungeBlock = std::function<DnpEntryChange(const std::optional<std::string>& answer)>;
  void updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(const std::string& key, uint64_t code,
                                                                  bool trimWhitespace, MungeBlock munge);
  void updatePrinterPropertyWithPrinterCommand(const std::string& key, uint64_t code) {
    updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(key, code, true, nullptr);
  }
  void updatePrinterFirmwareVersion();
  void updatePrinterSerialNumber();
  void updatePrinterMediaName();
  void updatePrinterMediaClass();
  void updatePrinterMediaQuantity();
  void updatePrinterCounterPropertyWithPrinterCommandReplyPrefix(const std::string& key, uint64_t code,
                                                                 const std::string& prefix);
  void updatePrinterCounters();

  int64_t mediaOffset() const;
  bool hasMediaOffsetCommand() const;
  bool hasMediaDefaultCommand() const;

  // =========================== colour tables ===========================
  // On the I/O queue with the interface open: the model's queries one after another; the answers are
  // stored on the main queue, and the block, when given, gets all of them in the plan's order.
  using StringsBlock = std::function<void(const std::vector<std::string>& answers)>;
  void getPrinterColorTableVersion(StringsBlock completion);
  void getPrinterColorTableChecksum(StringsBlock completion);
  std::optional<std::string> colorTableVersion() const;
  std::optional<std::string> colorTableVersion600() const;
  std::optional<std::string> colorTableVersion610() const;
  std::optional<std::string> colorTableVersion620() const;
  std::optional<std::string> colorTableChecksum300() const;
  std::optional<std::string> colorTableChecksum600() const;
  std::optional<std::string> colorTableChecksum610() const;
  std::optional<std::string> colorTableChecksum620() const;
  std::optional<std::string> colorTableVersion300HD() const;
  std::optional<std::string> colorTableVersion600HD() const;
  std::optional<std::string> colorTableVersion610HD() const;
  std::optional<std::string> colorTableVersion620HD() const;
  std::optional<std::string> colorTableChecksum300HD() const;
  std::optional<std::string> colorTableChecksum600HD() const;
  std::optional<std::string> colorTableChecksum610HD() const;
  std::optional<std::string> colorTableChecksum620HD() const;
  zelo::Data commandPayloadForMediaSD() const;
  zelo::Data commandPayloadForMediaPP() const;

  // =========================== counter reset and USB serial switch ===========================
  void resetCounterA() { resetCounter('A'); }
  void resetCounterB() { resetCounter('B'); }
  void resetCounterM() { resetCounter('M'); }
  void resetCounter(char letter);
  bool hasISerialSupport() const;
  void getUSB_ISerial();
  void setUSB_ISerial(bool on);
  // The whole switch: write, read back, power-cycle alert, removal of the model's print queues.
  void setEnabledUSBSerial(bool on);
  // The window's binding (main queue): switches only when on differs from the stored state.
  bool usbISerial() const;
  void setUsbISerial(bool on);
  std::optional<std::string> usbISerialString() const override;
  void showPowerCycleAlert();
  void showPrinterBusyAlert();
  void deleteExistingPrinterQueues();

 protected:
  friend class WENDRO_USBPrinter;  // makeWithIOKitObject
  WENDRO_USBPrinterDNP() = default;

 private:
  std::shared_ptr<WENDRO_USBPrinterDNP> dnpSelf();
  // On the I/O queue: sends the command, reads its answer and hands it to reply on the main queue.
  void askPrinter(uint64_t code, const zelo::Data& payload, ReplyBlock reply);
  void runColorTablePlan(const std::vector<DnpColorTableQuery>& plan, StringsBlock completion);
  void storeEntryChange(const std::string& key, const DnpEntryChange& change);
  // A question the printer keeps leaving unanswered is asked at every poll: told once when it begins
  // and once when the printer answers again (main queue).
  void noteAnswer(const std::string& key, bool answered, const std::string& silence);
  std::set<std::string> unanswered_;
  // The media name from a MEDIA answer, with what a change of media sets off; true when it changed.
  bool mediaTypeDidArrive(const std::optional<std::string>& answer);
  // getPrinterStatus that also reports a missing answer (as nothing).
  void getPrinterStatusOrNothing(std::function<void(const std::optional<std::string>& answer)> block);
  // The same, leaving the record as it is (main queue).
  void askPrinterStatus(std::function<void(const std::optional<std::string>& answer)> block);

  enum class Model { DS40, DS80, DS80DX, RX1, DS620, DS820, QW410, Unknown };
  Model dnpModel() const;
  static Model modelOfProduct(uint32_t product);
  static std::string nameOfModel(Model model);
  // What a model gives: its qualities, and the overcoats its OVERCOAT command takes at a firmware.
  static IndexSet qualitiesOfModel(Model model);
  static bool modelTakesOvercoat(Model model, double firmware, int32_t overcoat);
  static bool modelMakesCut(Model model, double firmware, int32_t cutMode);
  static IndexSet layoutsOfModel(Model model);
  IndexSet computeOvercoats() const;
  IndexSet computeMulticutModes(const std::string& media) const;
  bool multicutModeIsAvailableForMedia(int32_t mode, const std::string& media) const;
  // Whether the printer has told its firmware version (until then it is read as 0).
  bool firmwareKnown() const;
  // The prints left as last read; nothing while no count has been read.
  std::optional<int32_t> knownMediaCount() const;
  // Whether START goes out for the page (not in the test mode, nor for a page taken from this printer).
  bool startsPrinting(const std::shared_ptr<WENDRO_PrintPage>& page) const;
  // After the waits: what is loaded now, into the record, before the page is checked against it.
  void inlineReadLoadedMedia();
  // The printer's word on a page once START is in; false, with the page failed, unless it took it.
  bool inlineConfirmStart(const std::shared_ptr<WENDRO_PrintPage>& page,
                          const std::function<bool(int64_t, const std::string&)>& fail);
  // A count of prints left read: what it leaves for new pages, and the queued pages it can no longer
  // serve given back (main queue).
  int64_t printsLeftForCount(int64_t count);
  // A hex dump for the debug log, counted; callers make one only while that level is on.
  static std::string dumpForLog(const uint8_t* bytes, size_t size);
  // Gathers up to room bytes of a reply until want are in, the time-out passes, or (the body) a
  // carriage return has come; the last read's result is stored. The length drops line ends before it.
  enum class Gather { Length, Body };
  IOReturn gatherReply(uint8_t* buf, uint32_t want, uint32_t room, uint32_t& got, uint8_t pipe, uint32_t timeoutMs,
                       Gather part);
  // Reads away up to bytes, until the deadline or until nothing more comes within quietMs.
  void drain(uint8_t pipe, uint64_t bytes, uint32_t timeoutMs, uint32_t quietMs);

  // The capability caches are read and filled from the main queue and from the I/O queue. The
  // firmware-dependent ones remember the firmware text they were computed from, so that a list made
  // before the firmware was known is not kept once it is.
  struct Cached {
    std::optional<std::string> firmware;
    std::string mediaType;  // the multicut modes only
    IndexSet value;
  };
  mutable std::mutex cacheMutex_;
  mutable std::optional<IndexSet> printQualities_;
  mutable std::optional<Cached> overcoats_;
  mutable std::optional<Cached> multicutModes_;
  // The codes sensor readings have stored in the record (main queue only).
  std::set<std::string> readingCodes_;
  DnpPrintsInFlight printsInFlight_;  // main queue only
  // The status outside those that take pages last told in the log; main queue only.
  std::optional<std::string> toldStopped_;
  // Status ticks run (I/O queue only): from the second on, a tick asks for the firmware and the serial
  // number while the printer has not answered them.
  uint64_t ticks_ = 0;
};
