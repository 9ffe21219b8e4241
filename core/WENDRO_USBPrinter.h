#pragma once
// One attached printer: its claimed USB printer interface, its serial I/O queue "mei", its identity,
// its property record and its status poll; and, on the class side, discovery and the registry of live
// printers. The family drivers subclass it and override the operations marked virtual.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/archive/KeyedArchive.h"
#include "platform/base/Date.h"
#include "platform/base/Observable.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/plist/Value.h"
#include "platform/usb/Usb.h"

class WENDRO_PrintPage;
struct WENDRO_PageResult;
class WENDRO_USBPrinter;
using WENDRO_USBPrinterPtr = std::shared_ptr<WENDRO_USBPrinter>;

// ---- keys of the property record ----
inline constexpr const char* WENDRO_PrinterModel = "model";
inline constexpr const char* WENDRO_PrinterManufacturer = "manufacturer";
inline constexpr const char* WENDRO_PrinterStatus = "printerStatus";
inline constexpr const char* WENDRO_PrinterSerialNumber = "printerSerialNumber";
inline constexpr const char* WENDRO_PrinterFirmwareVersion = "firmwareVersion";
inline constexpr const char* WENDRO_PrinterMediaName = "mediaName";
inline constexpr const char* WENDRO_PrinterMediaType = "mediaType";
inline constexpr const char* WENDRO_PrinterMediaClass = "mediaClass";
inline constexpr const char* WENDRO_PrinterICCProfile = "iccProfile";
inline constexpr const char* WENDRO_PrinterMediaQty = "mediaQuantity";
inline constexpr const char* WENDRO_PrinterMediaOffset = "mediaOffset";
inline constexpr const char* WENDRO_PrinterMediaDefault = "mediaDefault";
inline constexpr const char* WENDRO_PrinterFirmwareVersionPrevious = "firmwareVersionPrevious";
inline constexpr const char* WENDRO_PrinterCounterLifetime = "lifetimeCounter";
inline constexpr const char* WENDRO_PrinterCounterCurrentPage = "counterCurrentPages";
inline constexpr const char* WENDRO_PrinterCounterLifetimeMatte = "counterLifetimeMatte";
inline constexpr const char* WENDRO_PrinterCounterA = "counterA";
inline constexpr const char* WENDRO_PrinterCounterB = "counterB";
inline constexpr const char* WENDRO_PrinterCounterP = "counterP";
inline constexpr const char* WENDRO_PrinterCounterM = "counterM";
inline constexpr const char* WENDRO_PrinterSensorTemperatureHead = "HDT";
inline constexpr const char* WENDRO_PrinterSensorTemperatureMedia = "MDT";
inline constexpr const char* WENDRO_PrinterSensorVoltageHead = "HDV";
inline constexpr const char* WENDRO_PrinterSensorHumidity = "HMD";
inline constexpr const char* WENDRO_PrinterSensorPaperEnd = "PED";
inline constexpr const char* WENDRO_PrinterSensorPaperEmpty = "PET";
inline constexpr const char* WENDRO_PrinterSensorPaperJam = "PJM";
inline constexpr const char* WENDRO_PrinterSensorPaperMark = "PMK";
inline constexpr const char* WENDRO_PrinterSensorPaperSize = "PSZ";
inline constexpr const char* WENDRO_PrinterSensorPaperNotch = "PNT";
inline constexpr const char* WENDRO_PrinterSensorRibbonMarkLeft = "RML";
inline constexpr const char* WENDRO_PrinterSensorRibbonMarkRight = "RMR";
inline constexpr const char* WENDRO_PrinterSensorRibbonMarkCenter = "RMC";
inline constexpr const char* WENDRO_PrinterSensorColorRed = "CSR";
inline constexpr const char* WENDRO_PrinterSensorColorGreen = "CSG";
inline constexpr const char* WENDRO_PrinterSensorColorBlue = "CSB";
inline constexpr const char* WENDRO_PrinterNewFirmwareVersion = "PrinterNewFirmwareVersion";

// Vendor identifier -> product identifiers.
using WENDRO_SupportedDevices = std::map<uint32_t, std::vector<uint32_t>>;

// A printer class as discovery and the claim see it: its name, its class operation supportedDevices,
// and its designated initialiser (nothing when the class does not claim the interface).
struct WENDRO_PrinterClass {
  std::string name;
  WENDRO_SupportedDevices supportedDevices;
  std::function<WENDRO_USBPrinterPtr(uint32_t iokitObject)> initWithIOKitObject;

  bool supports(uint32_t vendor, uint32_t product) const;
};

// The interface's open gate: the open loop enters it when another application holds the interface and
// waits on it; the holder's close leaves it, once for each entry; the printer's release opens it for good.
class WENDRO_OpenGate {
 public:
  void enter();
  bool isEntered() const;
  // Leaves when entered; false when there was nothing to leave.
  bool leave();
  void cancel();
  bool isCancelled() const;
  // Waits until the gate is not entered, is cancelled, or the deadline passes (none: without a limit).
  void wait(std::optional<dispatch::TimePoint> deadline);
  // Waits until cancelled or the deadline passes.
  void pause(double seconds);

 private:
  mutable std::mutex m_;
  dispatch::Waitable w_;
  bool entered_ = false;
  bool cancelled_ = false;
};

class WENDRO_USBPrinter : public zelo::Observable,
                          public zelo::archive::Codable,
                          public std::enable_shared_from_this<WENDRO_USBPrinter> {
 public:
  using Block = std::function<void()>;
  using PrinterBlock = std::function<void(const WENDRO_USBPrinterPtr&)>;
  using ReturnBlock = std::function<void(IOReturn)>;
  using IndexSet = std::set<int64_t>;

  ~WENDRO_USBPrinter() override;

  // =========================== class side: discovery and the registry ===========================
  // Arms discovery once per process, on the default global queue; every class operation below does it,
  // unless discovery is held back.
  static void initialize();
  // A program that must not touch a printer before it knows it may (another copy may hold them) holds
  // discovery back: until startDiscovery the registry stays empty, whatever asks for it.
  static void holdDiscoveryUntilStarted();
  static void startDiscovery();
  // A quit holds every printer paused until it ends, whatever the pause setting says or becomes; a printer
  // attached meanwhile starts paused. Each printer is paused at once.
  static void holdAllSuspended(bool held);
  // A snapshot of the live printers in the order of discovery.
  static std::vector<WENDRO_USBPrinterPtr> printers();
  // Announces "printers" on the main queue around every addition and removal.
  static zelo::Observable& classObservable();
  static void addedIOKitObject(uint32_t iokitObject);
  static void removedIOKitObject(uint32_t iokitObject);
  static std::shared_ptr<const WENDRO_PrinterClass> classForServiceProperties(const zelo::Value* properties);
  static bool matchedOurProductList(const WENDRO_PrinterClass& cls, const zelo::Value& info);
  static IndexSet supportedVendorIDs();
  static IndexSet supportedProductIDs();
  // Always nothing: the identifiers live in supportedDevices.
  static std::optional<IndexSet> USBVendorID() { return std::nullopt; }
  static std::optional<IndexSet> USBProductIDs() { return std::nullopt; }

  // The classes that discovery knows, by name; a later registration of a name replaces the earlier one.
  static void registerPrinterClass(WENDRO_PrinterClass cls);
  static std::shared_ptr<const WENDRO_PrinterClass> printerClassNamed(const std::string& name);
  static std::shared_ptr<const WENDRO_PrinterClass> baseClass();

  // Class-wide USB state.
  static dispatch::QueuePtr notificationQueue();
  static zelo::Value::Dict deviceInfo();
  // Registry properties of an interface, or nothing (logged).
  static std::optional<zelo::Value> getUsbDevicePropertiesLogInfo(uint32_t iokitObject, bool logInfo);
  static std::optional<zelo::Value> getUsbDeviceProperties(uint32_t iokitObject) {
    return getUsbDevicePropertiesLogInfo(iokitObject, false);
  }
  using ClaimBlock = std::function<bool(const zelo::Value& info, const std::shared_ptr<usb::UsbInterface>& itf)>;
  static void infoForIOKitObjectClaimInterface(uint32_t iokitObject, const ClaimBlock& claim);

  // Makes a T and runs the designated initialiser; nothing when T does not claim the interface.
  template <class T, class... A>
  static std::shared_ptr<T> makeWithIOKitObject(uint32_t iokitObject, A&&... args) {
    std::shared_ptr<T> p(new T(std::forward<A>(args)...));
    if (!p->initWithIOKitObject(iokitObject)) return nullptr;
    return p;
  }

  IOReturn reEnumerateUSBDevice();

  // =========================== overridable operations ===========================
  virtual std::optional<zelo::Data> printerReply();
  virtual bool outputPage(const std::shared_ptr<WENDRO_PrintPage>& page);
  virtual std::string makeAndModel() const;
  virtual int32_t mediaMatchPrintScoreForPage(const std::shared_ptr<WENDRO_PrintPage>& page);
  virtual std::vector<std::string> printerStatusAcceptableForQueuing() const;
  virtual bool isPrinting() const;
  virtual bool isAcceptingJobs() const;
  virtual std::set<uint64_t> compatibleModels() const;
  virtual std::string printScoreReasonModelMismatch(const std::shared_ptr<WENDRO_PrintPage>& page);
  virtual void getDeviceCustomInfo();
  virtual void configureAtStartup();
  virtual bool skipsSerialNumberFromUSB() const;
  virtual void configurePrintPage(const std::shared_ptr<WENDRO_PrintPage>& page);
  // The path of the printer's picture (the information entry's "images"/"front"), or nothing.
  virtual std::optional<std::string> image() const;
  virtual std::optional<std::string> usbISerialString() const;
  virtual bool hasHardwareCopies() const;
  // YES: the printer gives its count of prints left in the same answer as its status, so a count
  // stored with an idle status was read while idle. NO (base): only a count read after the idle
  // status counts.
  virtual bool readsCountWithStatus() const { return false; }
  virtual std::optional<IndexSet> multicutModes() const;
  virtual std::optional<IndexSet> overcoats() const;
  virtual std::optional<IndexSet> printQualities() const;
  // The class operation supportedDevices of the printer's own class (the claim uses it).
  virtual WENDRO_SupportedDevices supportedDevicesOfClass() const;
  // The class's name and its kind test, for equality.
  virtual std::string className() const;
  virtual bool isKindOfClass(const std::string& name) const;

  // =========================== property record ===========================
  zelo::Value::Dict deviceInfoDict() const;
  void setDeviceInfoDict(zelo::Value::Dict record);
  zelo::Value objectForKeyedSubscript(const std::string& key) const;
  // Stores only a changed value (null removes the entry) between change announcements of the key.
  void setObjectForKeyedSubscript(const zelo::Value& value, const std::string& key);

  std::string manufacturer() const;
  std::string model() const;
  std::string mediaName() const;
  std::string mediaType() const;
  std::string mediaClass() const;
  std::string mediaQuantity() const;  // "-" when absent
  // Prints left on the loaded media, as the record gives them; a driver whose printer may not know
  // answers for it.
  virtual int32_t mediaCount() const;
  std::optional<std::string> firmwareVersion() const;
  std::optional<std::string> lifetimeCounter() const;
  std::optional<std::string> printerStatus() const;
  int64_t counterP() const;
  int64_t counterB() const;
  int64_t currentPageCount() const;
  std::optional<std::string> HDT() const;
  void setPrinterStatus(const std::string& status);

  // =========================== identity and descriptions ===========================
  std::string keyUSBdevice() const;
  std::string keyUSBSerial() const;
  std::string idLocation() const;
  std::string keyLastStartDate() const;
  std::string printerSerialNumber() const;
  std::string description() const;
  std::string debugDescription() const;
  std::string descriptionUTF8() const;
  std::string destinationLabelsString() const;
  void printerSerialNumberDidUpdate();
  bool isEqual(const WENDRO_USBPrinter& other) const;
  size_t hash() const;
  bool isEqualClass(const WENDRO_USBPrinter&) const { return false; }

  // =========================== archiving ===========================
  // Only the property record travels; a printer read back claims no interface and has no queue or
  // timer. The class "WENDRO_USBPrinter" is known to the archive registry once this has run.
  static void registerArchiveClass();
  std::string archiveClassName() const override { return className(); }
  void encodeWithCoder(zelo::archive::KeyedArchiver& coder) const override;
  bool requiresSerialNumberFromUSB() const;

  // =========================== page counter, colour profile ===========================
  void incrementPageCount(std::optional<int64_t> n);
  void resetPageCount();
  std::optional<zelo::Value> printerInfo() const;
  std::optional<zelo::Data> dataICCProfile() const;
  // The profile the operator chose for this printer (a URL), kept in the settings under its serial
  // number so that it holds across restarts; none: the profile of the printer information list.
  std::optional<std::string> urlICCProfile() const;
  void setUrlICCProfile(std::optional<std::string> url);
  std::string keyURLICCProfile() const;

  // =========================== page queue, dispatcher and scoring ===========================
  using PagePtr = std::shared_ptr<WENDRO_PrintPage>;
  using CommandBlock = std::function<void()>;
  using ReplyBlock = std::function<void(const std::optional<zelo::Data>& reply)>;

  // Queues the page once (on the main queue) and runs the dispatcher.
  void printPage(const PagePtr& page);
  // The dispatcher, collapsed per serial number: queue positions and statuses, then the first page.
  void didObserveChangeToQueuePages(const std::optional<std::string>& change);
  // Starts one page: marks it printing on the main queue, opens the interface and prints on the I/O queue.
  void outputPageInternal(const PagePtr& page);
  // A snapshot of the queue; changed on the main queue only, announced under "queuePages".
  std::vector<PagePtr> queuePages() const;
  PagePtr currentPage() const;
  void setCurrentPage(PagePtr page);
  bool suspended() const { return suspended_.load(); }
  void setSuspended(bool suspended);
  // Drops every queued page that is not printing.
  void abandonQueuedPages();
  void abandonPage(const PagePtr& page);
  // Lower is better; kCannotPrintScore or more: this printer cannot print the page. May set the page's reason.
  static constexpr uint32_t kCannotPrintScore = 256;
  uint32_t printScoreForPage(const PagePtr& page);
  // The class name of the pages this printer prints.
  virtual std::string classForPrintPage() const;
  std::optional<zelo::Data> colorProfileForPage(const PagePtr& page) const;
  // Runs the command, reads one reply and hands it to the reply block on the reply queue (the main
  // queue when none; at once when it is the I/O queue).
  void sendPrinterCommand(const CommandBlock& command, const dispatch::QueuePtr& replyQueue, ReplyBlock reply);
  // Where the drivers' readers report a failure; the base keeps nothing.
  virtual void errorWithString(const std::string& text, int64_t code) {}
  std::optional<zelo::Date> lastStartDate() const;
  void setLastStartDate(std::optional<zelo::Date> d);

  // =========================== the outcome of a try ===========================
  // What a driver's outputPage answers at each exit (WENDRO_PageOutcome says which is which): each notes
  // the outcome of this try on the page and answers false, so that an exit reads
  //   if (!writePlane(...)) return pageNotSent(page, "Failed to send the Y plane to the printer");
  // Answering true is the printer's confirmation that it made the page; false with no note is a
  // failure without a reason of the printer's. The printing step alone reports to the job.
  bool pageNotSent(const PagePtr& page, const std::string& why);
  bool pageFailed(const PagePtr& page, int64_t code, const std::string& reason);
  bool pageMayHavePrinted(const PagePtr& page, int64_t code, const std::string& reason);
  // The outcome of this printer's try of the page, from its note and outputPage's answer.
  WENDRO_PageResult outcomeOfTry(const PagePtr& page, bool confirmed) const;

  // =========================== the record before a page starts ===========================
  // A driver calls this immediately before the command that makes the printer print (once a start:
  // each pass of a page without hardware copies, each job of copies sent in parts), with the printer's
  // count of prints left as it read it for this page (none where the printer reports none) and the
  // sheets this start makes. The application's delegate makes its record that the page may be
  // printing. False: the page must not be started; its try is then noted NotSent (the page waits,
  // with the reason as its status and startRefusal). A page taken from this printer meanwhile is
  // refused as well: once this has answered true, the page is never offered elsewhere before its
  // outcome is known.
  bool pageWillStart(const PagePtr& page, std::optional<int64_t> printsLeft, int64_t copies);
  // The printer's count of prints left read while it was idle with none of our sheets started since;
  // none while that is not known. What a restart compares a recorded start with.
  std::optional<int64_t> printsLeftWhenIdle() const;
  // Our sheets the printer's count may not show yet (see WENDRO_PageStart).
  std::optional<int64_t> printsPending() const;

  // =========================== life cycle ===========================
  void establishUpdateTimer();
  void prepareForRelease();

  // =========================== USB interface I/O ===========================
  void performInlineOnCommandQueue(const Block& b);
  void openInterface(ReturnBlock completion);
  IOReturn openInterface();
  void closeInterface(ReturnBlock completion);
  void getPipes();
  bool writeToInterfaceWithData(const zelo::Data& data);
  std::shared_ptr<usb::UsbDevice> deviceInterface();
  void setDeviceInterface(std::shared_ptr<usb::UsbDevice> d);
  void setInterfaceInterface(std::shared_ptr<usb::UsbInterface> i);
  std::optional<std::set<uint16_t>> getlangIDs();
  uint16_t langID();
  std::optional<std::string> descriptorStringAtIndex(int64_t index);
  void getUSBSerialNumberString();
  void setIokitObject(uint32_t iokitObject);
  // The interest messages of the interface (on the notification queue).
  void usbInterfaceInterest(uint32_t messageType);

  // =========================== plain accessors ===========================
  std::shared_ptr<usb::UsbInterface> interface() const;
  std::shared_ptr<usb::UsbDevice> device() const;
  uint32_t iokitObject() const { return iokitObject_.load(); }
  uint32_t interestNotification() const { return interestNotification_.load(); }
  uint32_t locationID() const { return locationID_; }
  uint16_t idVendor() const { return idVendor_; }
  uint16_t idProduct() const { return idProduct_; }
  void setIdVendor(uint16_t v) { idVendor_ = v; }
  void setIdProduct(uint16_t v) { idProduct_ = v; }
  uint8_t bulkIN() const { return bulkIN_.load(); }
  uint8_t bulkOUT() const { return bulkOUT_.load(); }
  void setBulkIN(uint8_t p) { bulkIN_ = p; }
  void setBulkOUT(uint8_t p) { bulkOUT_ = p; }
  int32_t state() const { return state_.load(); }
  void setState(int32_t s) { state_ = s; }
  IOReturn lastStatusWrite() const { return lastStatusWrite_.load(); }
  IOReturn lastStatusRead() const { return lastStatusRead_.load(); }
  void setLastStatusWrite(IOReturn r) { lastStatusWrite_ = r; }
  void setLastStatusRead(IOReturn r) { lastStatusRead_ = r; }
  bool waitingForInterface() const { return waitingForInterface_.load(); }
  bool inFirmwareUpdate() const { return inFirmwareUpdate_.load(); }
  void setInFirmwareUpdate(bool b) { inFirmwareUpdate_ = b; }
  WENDRO_OpenGate& groupOpenInterface() { return gate_; }
  dispatch::QueuePtr queuePrinterIO() const;
  std::string status() const;
  void setStatus(const std::string& s);
  std::vector<std::string> destinationLabels() const;
  void setDestinationLabels(std::vector<std::string> labels);
  std::optional<std::string> serialNumberUSB() const;
  void setSerialNumberUSB(std::optional<std::string> s);
  std::optional<std::string> vendorUSB() const;
  void setVendorUSB(std::optional<std::string> s);
  std::optional<std::string> productUSB() const;
  void setProductUSB(std::optional<std::string> s);
  PrinterBlock configurationUpdated() const;
  void setConfigurationUpdated(PrinterBlock b);
  Block didSetSerialNumber() const;
  void setDidSetSerialNumber(Block b);
  std::optional<double> printerStatusUpdateInterval() const;
  void setPrinterStatusUpdateInterval(std::optional<double> seconds);
  Block printerStatusUpdateBlock() const;
  void setPrinterStatusUpdateBlock(Block b);
  std::shared_ptr<dispatch::TimerSource> timerStatusUpdate() const;
  void setTimerStatusUpdate(std::shared_ptr<dispatch::TimerSource> t);
  void setLangID(uint16_t id) { langID_ = id; }
  std::optional<std::set<uint16_t>> langIDs() const;
  void setLangIDs(std::optional<std::set<uint16_t>> ids);
  // True once prepareForRelease has run: the printer has left the registry for good.
  bool isReleased() const { return released_.load(); }
  // Why the interface could not be opened at the last try (also its status text meanwhile); none once
  // an open has succeeded. Such a printer takes no page.
  std::optional<std::string> openFailure() const;
  // The open failure while another program holds the interface.
  static constexpr const char* kInUseByAnotherProgram = "In use by another program";
  // How often a printer that did not open at plug-in is opened again (the status poll's interval).
  static constexpr double kStartupOpenRetryInterval = 5;

 protected:
  WENDRO_USBPrinter();
  // The designated initialiser's work after construction (virtual calls reach the subclass here).
  bool initWithIOKitObject(uint32_t iokitObject);
  bool initWithCoder(zelo::archive::KeyedUnarchiver& coder);

 private:
  IOReturn runOpenLoop();
  void noteOpenResult(IOReturn result);
  // The first open and the start-up configuration; tried again until it succeeds or the printer leaves.
  void openAtStartup(bool again = false);
  void printingStep(const PagePtr& page, int32_t stateBefore, IOReturn opened);
  // Turns the outcome of the page's last try into what becomes of it (see WENDRO_PageOutcome); false
  // when the page waits again, with no report to its job.
  bool deliverOutcome(const PagePtr& page, const WENDRO_PageResult& result);
  // Out of the queue, its printer unset; a page that did not print is no longer marked as printing.
  void finishPage(const PagePtr& page, bool printed);
  // The printer's status or count was stored: an idle printer is making none of our sheets.
  void noteIdleCount(const std::string& key);
  // Removes the page from the queue on the main queue; false when it was not queued.
  bool removeFromQueue(const PagePtr& page);
  uint32_t createdWith_ = 0;  // the handle of the initialiser, before setIokitObject has stored it
  void waitingForInterfaceChanged(bool waiting);
  static void storeRemovedDump(uint32_t iokitObject);

  // The record and the fields read from more than one queue.
  mutable std::mutex mutex_;
  zelo::Value::Dict record_;
  std::shared_ptr<usb::UsbInterface> interface_;
  std::shared_ptr<usb::UsbDevice> device_;
  dispatch::QueuePtr queuePrinterIO_;
  std::string status_;
  std::vector<std::string> destinationLabels_;
  std::optional<std::string> serialNumberUSB_, vendorUSB_, productUSB_, usbISerialString_, urlICCProfile_;
  PrinterBlock configurationUpdated_;
  Block didSetSerialNumber_;
  std::optional<double> printerStatusUpdateInterval_;
  Block printerStatusUpdateBlock_;
  std::shared_ptr<dispatch::TimerSource> timerStatusUpdate_;
  std::optional<std::set<uint16_t>> langIDs_;
  std::optional<zelo::Date> lastStartDate_;
  std::optional<std::string> openFailure_, statusBeforeOpenFailure_;
  std::optional<IndexSet> multicutModes_, overcoats_, printQualities_;
  std::vector<PagePtr> queuePages_;
  PagePtr currentPage_;
  std::optional<int64_t> printsPending_, printsLeftWhenIdle_;
  int64_t passCopiesMade_ = 0, passCopiesAsked_ = 1;  // of the page printing, for pageWillStart

  uint32_t locationID_ = 0;
  uint16_t idVendor_ = 0;
  uint16_t idProduct_ = 0;
  std::atomic<uint16_t> langID_{0};
  std::atomic<uint8_t> bulkIN_{0}, bulkOUT_{0};
  std::atomic<int32_t> state_{0};
  std::atomic<IOReturn> lastStatusWrite_{0}, lastStatusRead_{0};
  std::atomic<uint32_t> iokitObject_{0}, interestNotification_{0};
  std::atomic<bool> suspended_{false}, inFirmwareUpdate_{false}, waitingForInterface_{false}, released_{false};
  WENDRO_OpenGate gate_;

  zelo::ObservationToken observationUpdateTimerBlock_;
  zelo::ObservationToken observationUpdateTimerInterval_;
  zelo::ObservationToken observationUpdateLabelMap_;
};
