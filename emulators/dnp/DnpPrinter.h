#pragma once
// A software DNP photo printer. It takes the bytes the host writes to the bulk-OUT pipe and produces
// what the printer sends back on the bulk-IN pipe; it knows nothing of USB, so the emulated USB
// backend and tests feed it directly. It parses the command frames itself, without the host's frame
// builder, so that it checks the host's bytes independently.
//
// What the printer does where the host's side leaves it open:
// - A reply is 8 decimal digits giving the body's length, then the body: the answer and a carriage
//   return, which the length counts (or, set so, does not: the carriage return follows the counted
//   answer, as some firmware sends it). STATUS answers 5 digits ("00900"); FREE_PBUFFER "FPB2"; MQTY
//   "MQTY00200"; MEDIA_OFFSET "MOFS00050"; the counters their prefix and 8 digits ("CL00012345");
//   the serial switch 8 digits; MEDIA "MT", the two-digit media code and "0" ("MT310"); SENSOR
//   "HDT-27;MDT-25;...". A colour table or unit the model lacks answers an empty text.
// - Unknown commands and settings of the wrong size are ignored and never answered; a query that
//   comes with a payload is answered all the same.
// - Settings apply to the next START only. A started sheet holds a print buffer until its last copy
//   is out; a page being received, or sent without START, holds none and is replaced by the next.
// - The roll running out before a copy is Paper End; planes it cannot take are Bad Data.
// - A page START finds no room for in the print buffers (none free, or one for a page that needs two)
//   is dropped with Bad Data (1600). The printer's description names no answer here (a driver keeps
//   to the buffer rule); this one is ours, the family's word for data it cannot take, so that a driver
//   breaking the rule sees a refusal and never a page that silently did not print.
// - START checks the page against the model and the loaded roll (DnpCapabilities): a layout the roll
//   cannot be cut into is Wrong Paper (1500); a layout, overcoat, print speed, cut mode or decurl the
//   model does not take, planes that are not the layout's sheet at 300 or (where the model has it)
//   600 dpi, and more copies than prints are left are Bad Data (1600). The page is then dropped.
// - A printer in an error (a status of 1000 or more) or in firmware-update mode takes no START: the
//   page is dropped and the error stands. A sheet it took while well and that an error then holds
//   prints once the error is cleared.
// - A sheet is printed when its last copy is out; only then is it counted printed and written out.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/History.h"
#include "platform/dispatch/Clock.h"
#include "platform/plist/Value.h"

namespace emu {

enum class DnpModel { DS40, DS80, DS80DX, RX1, DS620, DS820, QW410 };

struct DnpModelInfo {
  DnpModel model;
  const char* name;         // "DS620": the name the emulation settings and the model registry use
  std::uint16_t vendorID;
  std::uint16_t productID;
  const char* productName;  // the USB product string
  std::uint32_t headWidth;  // pixels
  std::int32_t defaultMedia;
  const char* firmware;     // the FVER answer of a new printer
  // Prints that MQTY counts beyond those the roll can still print; the older models report this
  // reserve, which is what their MEDIA_OFFSET answers.
  std::int32_t mediaReserve;
  bool hasUsbSerialSwitch;
  double secondsPerPrint;
};

// Nothing for an unknown name.
const DnpModelInfo* dnpModelInfo(std::string_view name);
const DnpModelInfo& dnpModelInfo(DnpModel model);
std::vector<std::string> dnpModelNames();

// One command as it arrived: category and name without their padding ("INFO", "MEDIA"; "STATUS", "").
// Whether a reply's length counts the carriage return that ends its answer.
enum class DnpReplyFraming { LengthCountsCarriageReturn, CarriageReturnUncounted };

struct DnpCommand {
  std::string category;
  std::string name;
  zelo::Data payload;
  std::string description() const;  // "INFO MEDIA", "IMAGE YPLANE (1088 bytes)"
  bool operator==(const DnpCommand&) const = default;
};

// The settings the host sent for a sheet; nothing where it sent none and the printer used its own.
struct DnpSheetSettings {
  std::int32_t copies = 1;                // QTY
  std::optional<std::int32_t> multicut;    // MULTICUT
  std::optional<std::int32_t> overcoat;    // OVERCOAT
  std::optional<std::int32_t> printSpeed;  // PRINTSPEED (the page's quality)
  std::optional<std::int32_t> cutMode;     // CUTTER
  std::optional<std::string> decurl;       // DECURL, the 12 payload characters
  bool printRetry = false;                 // BUFFCNTRL 1
  bool operator==(const DnpSheetSettings&) const = default;
};

// A sheet the printer was told to print (START).
struct DnpSheet {
  std::uint32_t width = 0;   // pixels of each plane
  std::uint32_t height = 0;
  std::uint32_t dpiX = 300;  // from the planes' pixels per metre
  std::uint32_t dpiY = 300;
  // Ink per pixel, 0 none to 255 full, top row of the picture first, width x height bytes each.
  zelo::Data yellow, magenta, cyan;
  DnpSheetSettings settings;
  // The sheet as laid down: R, G, B = 255 - C, M, Y per pixel, top row first.
  zelo::Data rgb() const;
  // The settings file written beside the sheet's picture.
  std::string settingsText() const;
};

inline std::size_t historyBytes(const DnpCommand& c) { return c.category.size() + c.name.size() + c.payload.size(); }
inline std::size_t historyBytes(const std::shared_ptr<const DnpSheet>& s) {
  return s->yellow.size() + s->magenta.size() + s->cyan.size();
}

class DnpPrinter {
 public:
  // An empty serial number gives one made from the model's name and a running number.
  explicit DnpPrinter(DnpModel model, std::string serialNumber = {});
  // Nothing for an unknown model name.
  static std::unique_ptr<DnpPrinter> make(std::string_view modelName, std::string serialNumber = {});
  // Sheets printed by now and not yet written out are written.
  ~DnpPrinter();
  DnpPrinter(const DnpPrinter&) = delete;
  DnpPrinter& operator=(const DnpPrinter&) = delete;

  const DnpModelInfo& modelInfo() const { return info_; }
  std::string serialNumber() const;
  // The serial-number string the USB device presents: only while the serial switch was on when the
  // printer was powered up.
  std::optional<std::string> usbSerialString() const;

  // ---- the pipes
  // Bytes may arrive split or joined across transfers in any way.
  void receive(const std::uint8_t* bytes, std::size_t size);
  void receive(const zelo::Data& bytes) { receive(bytes.data(), bytes.size()); }
  // Up to maxBytes of the oldest unread reply; one reply never runs into the next, as each goes out
  // as a transfer of its own. Empty when nothing waits.
  zelo::Data takeReply(std::size_t maxBytes);
  std::size_t pendingReplies() const;
  void setReplyFraming(DnpReplyFraming framing);
  // The next count answers to this command ("INFO MQTY", "STATUS") go astray: lost on the way, or
  // arriving with their length but noise for a body.
  enum class AnswerFault { Lose, Garble };
  void setAnswerFault(const std::string& command, AnswerFault fault, int count = 1);
  void loseAnswersTo(const std::string& command, int count = 1) { setAnswerFault(command, AnswerFault::Lose, count); }
  // What changes in the printer just before the nth arrival from now of a command ("CNTRL START"):
  // an operator loading another roll, an error striking, an error cleared.
  struct Change {
    std::optional<std::int32_t> media;     // a full roll of this media
    std::optional<std::int64_t> prints;    // prints left on the roll
    std::optional<std::int32_t> status;    // as setStatusCode
    bool clearStatus = false;
    std::optional<std::string> firmware;
    // The answer to the next arrival of a command goes astray ({"STATUS", Lose}: the one after START),
    // and to as many arrivals as answerFaults counts.
    std::optional<std::pair<std::string, AnswerFault>> answerFault;
    int answerFaults = 1;
    // Runs once the change is made, with the printer's lock held (it may only schedule work).
    std::function<void()> made;
  };
  void changeAtCommand(const std::string& command, Change change, int nth = 1);

  // ---- what the host sent: the newest within the history limits, and counts of all
  std::vector<DnpCommand> receivedCommands() const;
  void clearReceivedCommands();
  // Frames and payloads the printer could not take: bad headers, wrong payload sizes, bad planes.
  std::vector<std::string> protocolErrors() const;
  // The sheets the printer took at START, in order, printed or not.
  std::vector<std::shared_ptr<const DnpSheet>> sheets() const;
  std::uint64_t sheetCount() const;
  // The sheets whose last copy is out, in the order they came out (reading it moves the printer on).
  std::vector<std::shared_ptr<const DnpSheet>> printedSheets();
  void setHistoryLimits(const HistoryLimits& limits);
  // The room the input and the planes of the page being sent hold, the histories aside.
  std::size_t heldBytes() const;
  // Started sheets not yet printed to the end.
  std::size_t sheetsWaiting();

  // ---- state (reading it moves the printer on to the clock's present)
  std::string statusAnswer();  // what STATUS answers now
  // Any number STATUS is to answer (an error of the status table, a cool-down, an unknown number)
  // until it is cleared; printing pauses meanwhile.
  void setStatusCode(std::int32_t code);
  void clearStatusCode();
  // Clears that status alone; another reported by then stands.
  void clearStatusCode(std::int32_t code);
  void setFirmwareUpdateMode(bool on);  // STATUS answers "FU00001"
  // Standby (900). Page data and the buffer and sensor queries wake the printer, which then answers
  // 900 for the wake-up time; the status poll's own queries do not wake it.
  void setSleeping(bool on);
  void setWakeUpSeconds(double seconds);
  void setStandbyAfterIdleSeconds(std::optional<double> seconds);  // none: never on its own
  void setCoolDownSeconds(double seconds);  // head cool-down (500) after the last sheet of a run
  void setSecondsPerPrint(double seconds);

  // Loads a full roll of the media.
  void setMedia(std::int32_t mediaCode);
  void setMediaTypeAnswer(std::string answer);  // what MEDIA answers, as it stands
  std::string mediaTypeAnswer() const;
  // Prints the roll can still make; loading prints clears a paper end.
  void setRemainingPrints(std::int64_t prints);
  std::int64_t remainingPrints();
  void setMediaClass(std::int32_t mediaClass);  // MEDIA_CLASS_RFID: 1 SD, 2 PD, 3 PP
  void setFirmwareVersion(std::string text);
  std::string firmwareVersion() const;
  void setSensor(const std::string& key, std::int64_t value);
  std::map<std::string, std::int64_t> sensors() const;
  // table: "" for the one table of the older models (TBL_RD Version, MNT_RD CTRLD_CHKSUM); "300",
  // "600", "610", "620" for the CWD tables, with "HD" appended for a DS820's PP media.
  void setColorTable(const std::string& table, std::string version, std::string checksum);

  struct Counters {
    std::int64_t lifetime = 0;       // CL
    std::int64_t lifetimeMatte = 0;  // CMAT
    std::int64_t a = 0;              // CA
    std::int64_t b = 0;              // CB
    std::int64_t p = 0;              // CP
    std::int64_t m = 0;              // CM: matte prints since the last clear
    bool operator==(const Counters&) const = default;
  };
  Counters counters();
  void setCounters(const Counters& c);

  bool usbSerialSwitch() const;  // as last written; takes effect at the next power-up
  void setPrintBuffers(int count);
  void setMemoryFull(bool on);  // FREE_PBUFFER answers 0
  int freeBuffers();
  // Switched off and on: unprinted sheets and half-received pages are lost, states are cleared, and
  // the serial switch takes effect.
  void powerCycle();

 private:
  struct Plane {
    std::uint32_t width = 0, height = 0, dpiX = 0, dpiY = 0;
    zelo::Data ink;
  };
  struct Job {
    std::shared_ptr<const DnpSheet> sheet;
    unsigned number = 0;  // the sheet's number among those taken
    std::int32_t done = 0;
    dispatch::Duration elapsed{0};  // of the copy being printed
  };
  struct PlannedChange {
    std::string command;
    int nth;
    Change change;
  };
  struct Table {
    std::string version, checksum;
  };
  struct Pending {  // a sheet written to the printer's file name and settings text
    std::shared_ptr<const DnpSheet> sheet;
    unsigned number;
  };

  void parse();
  void execute(const std::string& category, const std::string& name, zelo::Data payload);
  void apply(const Change& change);
  // The sheets printed since the last call, to be written out once the lock is let go.
  std::vector<Pending> takeUnwritten();
  void reply(const std::string& text);
  void protocolError(const std::string& text);
  void advance();
  void wake();
  void loadPrints(std::int64_t prints);  // a paper end found by the printer ends with them
  std::int32_t freeBuffersLocked() const;
  // Whether the page of the planes now held fits into a single free print buffer.
  bool fitsOneBufferLocked() const;
  std::string statusLocked() const;
  void takePlane(int index, const zelo::Data& bmp);
  void start();
  // Why the page received cannot be printed, and the status that says so; nothing when it can.
  std::optional<std::pair<std::int32_t, std::string>> refusalOfPage() const;
  void writeSheets(const std::vector<Pending>& sheets) const;

  const DnpModelInfo& info_;
  mutable std::mutex mutex_;
  std::string serial_;

  // bulk-OUT stream
  zelo::Data in_;
  std::size_t inPos_ = 0;
  std::size_t skip_ = 0;  // payload bytes still to discard
  bool resyncing_ = false;
  std::deque<zelo::Data> replies_;
  std::size_t replyPos_ = 0;
  DnpReplyFraming framing_ = DnpReplyFraming::LengthCountsCarriageReturn;
  struct AnswerFaultCount {
    AnswerFault fault;
    int count;
  };
  std::map<std::string, AnswerFaultCount> answerFaults_;
  std::optional<AnswerFault> answerFault_;  // of the command being executed
  std::uint32_t noise_ = 0x9E3779B9;
  std::vector<PlannedChange> changes_;

  History<DnpCommand> log_;
  History<std::string> errors_;
  History<std::shared_ptr<const DnpSheet>> sheets_;
  History<std::shared_ptr<const DnpSheet>> printed_;
  std::vector<Pending> unwritten_;

  // page being received
  DnpSheetSettings settings_;
  std::optional<Plane> planes_[3];

  // mechanism
  std::deque<Job> queue_;
  dispatch::TimePoint lastTick_;
  dispatch::TimePoint lastActivity_;
  dispatch::TimePoint coolUntil_;
  dispatch::TimePoint wakeAt_;
  std::optional<std::int32_t> statusCode_;
  bool paperOut_ = false;  // statusCode_ is the paper end the printer found itself
  bool firmwareUpdate_ = false;
  bool standby_ = false;
  bool waking_ = false;
  double wakeUpSeconds_ = 2;
  std::optional<double> standbyAfter_;
  double coolDownSeconds_ = 0;
  double secondsPerPrint_;
  int buffers_ = 2;
  bool memoryFull_ = false;

  // media and identity
  std::int32_t media_ = 0;  // the roll loaded, whatever MEDIA is set to answer
  std::string mediaType_;
  std::int64_t remaining_ = 0;
  std::int64_t rollSize_ = 0;
  std::int32_t mediaClass_ = 0;
  std::string firmware_;
  std::map<std::string, std::int64_t> sensors_;
  std::map<std::string, Table> tables_;
  Counters counters_;
  bool serialSwitch_ = false;        // as written
  bool serialSwitchActive_ = false;  // as at power-up
};

}  // namespace emu
