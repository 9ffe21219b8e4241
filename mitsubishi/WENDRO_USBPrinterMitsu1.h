#pragma once
// The CP-D70DW/CP-D80DW driver: the models by USB product, what pages and layouts they take, the
// 5-second status poll over the bulk pipes and the status text derived from it, and the page output
// (memory check, 512-byte job header, the print data the conversion service made). The CP-D90DW
// driver extends it.
//
// Every message is 0x1B and three letters, every reply 0xE4 and the same letters, numbers big-endian;
// each reply has a fixed length and is read with one bulk read. Replies are kept in step with their
// commands: whatever waits on the pipe before a command is read away, and a reply of another shape
// than its command's is refused and read away, so that a reply that came late costs no later exchange.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/WENDRO_USBPrinter.h"
#include "mitsubishi/MitsuTables.h"

class WENDRO_PrintPageMitsu1;

class WENDRO_USBPrinterMitsu1 : public WENDRO_USBPrinter {
 public:
  static constexpr const char* kClassName = "WENDRO_USBPrinterMitsu1";
  static constexpr const char* kPageClassName = "WENDRO_PrintPageMitsu1";
  static constexpr size_t kStatusReplyLength = 192;
  // The status fields end with the prints left at 150 and 151: a reply that holds them is whole enough.
  static constexpr size_t kStatusFieldsLength = 152;
  static constexpr size_t kMemoryReplyLength = 6;

  // The class operation supportedDevices.
  static WENDRO_SupportedDevices supportedDevices();
  // Makes discovery create this class for the CP-D70DW and CP-D80DW, and registers the page class.
  static void registerClass();

  // =========================== model and capabilities ===========================
  std::string makeAndModel() const override;
  std::string classForPrintPage() const override { return kPageClassName; }
  // The loaded media, the layout this model gives it (defaultMulticut) and the printer's old printer
  // code.
  void configurePrintPage(const std::shared_ptr<WENDRO_PrintPage>& page) override;
  // The media's default layout when this model cuts it from the media, else the model's largest
  // single print on it; the media's default when the model cuts nothing from it.
  uint64_t defaultMulticut() const;
  std::set<uint64_t> compatibleModels() const override;
  std::optional<IndexSet> overcoats() const override { return IndexSet{0, 2}; }
  std::optional<IndexSet> printQualities() const override { return IndexSet{}; }
  bool hasHardwareCopies() const override { return false; }
  // The model's layouts that the loaded media allows; kept until the media changes.
  std::optional<IndexSet> multicutModes() const override;
  bool isPrinting() const override { return statusCode() > 128; }
  // Not while it reports an error, nor while it is silent (silence()).
  bool isAcceptingJobs() const override { return errorCode() == 0 && !silence(); }
  // Why the printer takes no page: it gave no answer that a page needed (its memory check), and no
  // status request has been answered whole since. None while it answers.
  std::optional<std::string> silence() const;
  // Prints left and the status come in one status reply.
  bool readsCountWithStatus() const override { return true; }
  std::string printScoreReasonModelMismatch(const std::shared_ptr<WENDRO_PrintPage>& page) override;
  // 256 when the model cannot cut the page's layout from its media (the reason names the models that
  // cut it when this model never does, else the media); else 0: the page's media is loaded; 128: the
  // loaded media allows its layout; 256: neither. 256 too while the page needs the conversion service
  // and the service cannot work (which is then tried again).
  int32_t mediaMatchPrintScoreForPage(const std::shared_ptr<WENDRO_PrintPage>& page) override;
  // The score by the roll alone (the first rule above), the page's reason set.
  int32_t rollMatchScoreForPage(const std::shared_ptr<WENDRO_PrintPage>& page);
  // Whether the page's print data is made by the conversion service: every page of these models.
  virtual bool needsConversionService(const WENDRO_PrintPageMitsu1&) const { return true; }
  // A roll whose count the printer does not know limits no page.
  int32_t mediaCount() const override;
  // The family reads its replies by their lengths, never through the DNP reply reader.
  std::optional<zelo::Data> printerReply() override { return std::nullopt; }
  void getDeviceCustomInfo() override {}
  // One poll, the status text, then the 5-second poll routine.
  void configureAtStartup() override;
  // 47 for the CP-D70DW, 56 for the CP-D80DW, 57 for the CP-D90DW, 0 otherwise.
  uint64_t oldZeloModel() const;

  WENDRO_SupportedDevices supportedDevicesOfClass() const override { return supportedDevices(); }
  std::string className() const override { return kClassName; }
  bool isKindOfClass(const std::string& name) const override {
    return name == kClassName || WENDRO_USBPrinter::isKindOfClass(name);
  }

  // =========================== the wire (on the I/O queue) ===========================
  // One reply of count bytes: exactly the bytes that arrived (fewer when the printer sent fewer);
  // none without an open interface or when the read failed.
  std::optional<zelo::Data> printerReplyOvik(uint32_t count);
  // One write of the message; logs a failure with the operation's name.
  bool sendCommand(const zelo::Data& message, const char* operation);
  // Reads away what waits on the pipe unasked (a reply that came after its read gave up, the rest of
  // a longer one), logged; the next reply read is then the next command's.
  void readAwayWaitingReplies();
  // A command and its reply, read for length bytes: what waits is read away first; the reply is
  // taken when it is 0xE4 and the letters and holds at least needed bytes, the bytes short of length
  // reading as zero. A reply of another shape is refused and read away (logged), and with askAgain
  // the command is sent once more. None when no fitting reply came.
  std::optional<zelo::Data> exchange(const zelo::Data& message, std::string_view letters, size_t needed, size_t length,
                                     const char* operation, bool askAgain = true);
  // Whether a reply begins with 0xE4 and the letters and holds needed bytes.
  static bool replyFits(const std::optional<zelo::Data>& reply, std::string_view letters, size_t needed);
  // ESC E W U; no reply.
  bool sendWakeUpCommand();
  // One status query and reply; the state is changed only by a whole, valid reply. The statusCode.
  uint16_t inlineGetPrinterStatusCode() { pollStatus(); return statusCode(); }
  // The query of inlineGetPrinterStatusCode; whether a valid reply was taken.
  virtual bool pollStatus();
  // Takes a status reply apart; false (nothing changed) when it is not one or ends before its last
  // field.
  bool takeStatusReply(const zelo::Data& reply);
  // The serial number of the status reply's 12 UTF-16LE units: up to the first zero unit, trailing
  // blanks trimmed.
  static std::string serialNumberFromBytes(const uint8_t* bytes24);

  // =========================== status ===========================
  // Derives the status text on the main queue, 5 ms after the last request of a burst for this printer.
  void updatePrinterStatusString();
  // The status text the state gives now.
  std::string statusString() const;
  virtual std::string stringForErrorCode(uint8_t code) const { return mitsu1_stringForErrorCode(code); }

  uint16_t statusCode() const { return statusCode_.load(); }
  uint8_t errorCode() const { return errorCode_.load(); }
  uint8_t lowPower() const { return lowPower_.load(); }
  uint8_t memoryStatus() const { return memoryStatus_.load(); }
  uint8_t mediaBrand() const { return mediaBrand_.load(); }
  uint8_t mediaCode() const { return mediaCode_.load(); }
  uint16_t mediaFull() const { return mediaFull_.load(); }
  uint16_t mediaRemain() const { return mediaRemain_.load(); }
  // Prints left as the last status gave them, for the record before a job starts; none when unknown.
  std::optional<int64_t> printsLeftForRecord() const;
  // Each acts only on a change (see the header of the .cpp for what follows one).
  void setStatusCode(uint16_t v);
  void setErrorCode(uint8_t v);
  void setLowPower(uint8_t v);
  void setMediaCode(uint8_t v);
  void setMediaRemain(uint16_t v);
  void setMemoryStatus(uint8_t v) { memoryStatus_ = v; }
  void setMediaBrand(uint8_t v) { mediaBrand_ = v; }
  void setMediaFull(uint16_t v) { mediaFull_ = v; }

  // =========================== page output (on the I/O queue, the interface open) ===========================
  // 0 room for the job, 1 memory full, 2 size refused, 255 no valid reply.
  uint8_t checkPrinterMemoryBufferForPage(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page);
  virtual zelo::Data outputHeaderForPage(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page) const;
  virtual size_t outputHeaderLength() const { return 512; }
  virtual size_t ohi_jobID() const { return 4; }
  virtual size_t ohi_width() const { return 16; }
  virtual size_t ohi_height() const { return 18; }
  virtual size_t ohi_quality() const { return 22; }
  virtual size_t ohi_mecha() const { return 32; }
  virtual size_t ohi_overcoat() const { return 41; }
  virtual size_t ohi_multicut() const { return 48; }
  // One copy: the waits for a printer without error, awake and with room, the conversion, the
  // header and the data (none in the test mode). False, with the page's result reported with its
  // reason, when the page could not be sent.
  bool outputPage(const std::shared_ptr<WENDRO_PrintPage>& page) override;

 protected:
  friend class WENDRO_USBPrinter;  // makeWithIOKitObject
  WENDRO_USBPrinterMitsu1() = default;

  // What a page's output shares between the models: its exits, each one of the outcomes of a try and
  // each with a new status text for the printer (no exit leaves "Receiving Data…" behind), and the
  // test whether it must stop because the printer left or the page was taken from it.
  struct PageRun {
    WENDRO_USBPrinterMitsu1& printer;
    std::shared_ptr<WENDRO_PrintPage> page;
    // The printer has gone: released, its interface closed, or the wire said no device is there (its
    // removal is told a moment later).
    bool left() const;
    // It has gone, or the page was taken from it.
    bool stopped() const;
    // The printer refused the page or cannot make it: failed with the reason. False.
    bool fail(int64_t code, const std::string& reason) const;
    // Nothing that could print went out: the page waits again, offered at once to every printer. False.
    bool notSent(const std::string& why) const;
    // Nobody can tell whether the printer made it (or part of it). False.
    bool mayHavePrinted(int64_t code, const std::string& reason) const;
    // The exit of a run that must stop before anything more went out: not sent.
    bool stop() const;
    // Waits seconds unless the run must stop; false when it must.
    bool pause(double seconds) const;
  };
  // Poll, then the wake: true once the printer is free of errors and awake. An error (cover open,
  // paper end, a jam ...) met before anything of the page went out gives it back at once, its status
  // in *operatorError: the printer takes no page while it stands, and other printers may.
  bool waitUntilReady(const PageRun& run, std::string* operatorError);
  // The error wait and the wake of waitUntilReady, after a poll the caller made; with wakeText the
  // printer's status text says so before each wake-up message. With operatorError an error is not
  // waited out: false, with the printer's status there.
  bool waitOutErrorAndSleep(const PageRun& run, const char* wakeText = nullptr, std::string* operatorError = nullptr);
  // The printer's status when it reports an error (logged: the page goes back), none without one.
  std::optional<std::string> operatorErrorBeforeStart();
  // After a wait: why the roll loaded now no longer takes the page (none when it does); the page then
  // waits for a printer whose roll does.
  std::optional<std::string> rollNoLongerTakes(const std::shared_ptr<WENDRO_PrintPage>& page);
  // The exit of a page given back before anything of it went out: for an operator error, or when
  // left empty, the printer left or the page was taken (stop()).
  bool giveBack(const PageRun& run, const std::string& why) const { return why.empty() ? run.stop() : run.notSent(why); }
  // After a job's data: the printer's word on it. Taken; refused (an error: the job will not print);
  // or silent (no status came to confirm it), each but the first with its reason.
  struct WordAfterData {
    enum Kind { Taken, Refused, Silent } kind = Taken;
    std::string reason;
  };
  WordAfterData wordAfterData();
  // The printer gave no answer that a page needed: from now it takes no page (its status text says
  // why) until a status request is answered whole again (noteAnswered). Told once when it begins.
  void noteSilence(const std::string& why);
  // A whole status reply came: a silence is over, told once, and the pages that wait are offered
  // again, to this printer too. Called by each model's status reader.
  void noteAnswered();
  // Why the roll cannot make copies more prints now, as the last status counted it; none when it can
  // or the printer does not know. A page scored while the roll had them, left short by an earlier
  // page, is not sent: it waits for a printer with enough.
  std::optional<std::string> rollShortFor(int64_t copies) const;

 private:
  std::shared_ptr<WENDRO_USBPrinterMitsu1> mitsuSelf();

  std::atomic<uint16_t> statusCode_{0}, mediaFull_{0}, mediaRemain_{0};
  std::atomic<uint8_t> errorCode_{0}, lowPower_{0}, memoryStatus_{0}, mediaBrand_{0}, mediaCode_{0};
  mutable std::mutex cacheMutex_;
  mutable std::optional<IndexSet> multicutModes_;
  mutable std::mutex silenceMutex_;
  std::optional<std::string> silence_;
};

// Error codes of the page results.
namespace mitsu {
inline constexpr int64_t kErrorNotMitsubishiPage = -1;
inline constexpr int64_t kErrorOutputStopped = -2;
inline constexpr int64_t kErrorMemoryCheck = -3;
inline constexpr int64_t kErrorNoPrintData = -4;
inline constexpr int64_t kErrorNotSent = -5;
inline constexpr int64_t kErrorNotPrinted = -6;
// The reason of a memory check the printer did not answer (or answered cut short).
inline constexpr const char* kNoMemoryCheckAnswer = "The printer gave no answer to the memory check";
}  // namespace mitsu
