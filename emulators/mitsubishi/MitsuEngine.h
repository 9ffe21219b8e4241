#pragma once
// What the Mitsubishi emulators share, whatever protocol their model speaks: the host's bytes gathered
// until a model's parse takes them, the replies in order (one transfer each), the messages and the
// protocol errors seen, the sheets printed (written out as files for a user to look at), and the roll
// and error state that tests set. It never reads the bytes itself: that is the model's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulators/History.h"
#include "emulators/PngFile.h"
#include "platform/dispatch/Clock.h"
#include "platform/base/Format.h"
#include "platform/plist/Value.h"
#include "support/Logger.h"

namespace emu {

// Sheet has width, height, rgb() and settingsText().
template <class Sheet>
class MitsuEngine {
 public:
  MitsuEngine(const MitsuEngine&) = delete;
  MitsuEngine& operator=(const MitsuEngine&) = delete;
  virtual ~MitsuEngine() = default;

  std::string serialNumber() const {
    std::lock_guard g(mutex_);
    return serial_;
  }

  // ---- the pipes
  // wholeTransfer: the bytes are one whole bulk-OUT transfer of the host. A transfer that is exactly a
  // status query while a job's data is still coming means the data was cut short (planes of the wrong
  // length): the job is refused (error 7) and the query answered, not eaten as the rest of the data.
  void receive(const std::uint8_t* bytes, std::size_t size, bool wholeTransfer = false) {
    std::vector<std::pair<std::shared_ptr<const Sheet>, unsigned>> printed;
    {
      std::lock_guard g(mutex_);
      beforeInput();
      if (wholeTransfer && dataWanted() != 0 && isStatusQuery(bytes, size)) {
        protocolError(zelo::Format("job data ends %zu bytes short of what its header announced", dataWanted()));
        error_ = kImageDataMismatch;
        dropJob();
      }
      in_.insert(in_.end(), bytes, bytes + size);
      parse();
      printed.swap(printed_);
    }
    // Outside the lock: pictures take a while.
    for (const auto& [sheet, n] : printed)
      writeSheetFiles(model_, serialNumber(), n, sheet->width, sheet->height, sheet->rgb(), sheet->settingsText());
  }
  void receive(const zelo::Data& bytes, bool wholeTransfer = false) { receive(bytes.data(), bytes.size(), wholeTransfer); }
  // What a whole transfer, about to be received, is named (as receivedMessages() names it): "data"
  // while a job takes it, else its message's name; empty for bytes that begin no message of the model.
  std::string transferName(const std::uint8_t* bytes, std::size_t size) const {
    std::lock_guard g(mutex_);
    if (dataWanted() != 0 && !isStatusQuery(bytes, size)) return "data";
    if (size < 4 || bytes[0] != 0x1B) return {};
    return messageName(bytes, size);
  }
  // The replies in order, each one transfer; lateBy: the seconds it comes after its command (0 for
  // at once).
  std::optional<zelo::Data> takeReply(double* lateBy = nullptr) {
    std::lock_guard g(mutex_);
    if (replies_.empty()) return std::nullopt;
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    if (lateBy) *lateBy = r.lateBy;
    return std::move(r.bytes);
  }
  // The next replies the printer makes are these bytes instead, in order: an answer of a shape the
  // printer's own never has (other letters, cut short, another command's).
  void replaceNextReplies(std::vector<zelo::Data> replies) {
    std::lock_guard g(mutex_);
    replacements_.assign(replies.begin(), replies.end());
  }
  // The next reply comes seconds after its command, as from a printer that answers after the host
  // has given up waiting.
  void setNextReplyLate(double seconds) {
    std::lock_guard g(mutex_);
    nextLateBy_ = seconds;
  }
  std::size_t pendingReplies() const {
    std::lock_guard g(mutex_);
    return replies_.size();
  }

  // ---- what the host sent: the newest within the history limits, and counts of all
  std::vector<std::string> receivedMessages() const {
    std::lock_guard g(mutex_);
    return log_.items();
  }
  void clearReceivedMessages() {
    std::lock_guard g(mutex_);
    log_.clear();
  }
  std::vector<std::string> protocolErrors() const {
    std::lock_guard g(mutex_);
    return errors_.items();
  }
  std::vector<std::shared_ptr<const Sheet>> sheets() const {
    std::lock_guard g(mutex_);
    return sheets_.items();
  }
  std::uint64_t sheetCount() const {
    std::lock_guard g(mutex_);
    return sheets_.total();
  }
  // The room the buffers hold for data on its way, the histories aside.
  std::size_t heldBytes() const {
    std::lock_guard g(mutex_);
    return in_.capacity() + jobHeldBytes();
  }
  void setHistoryLimits(const HistoryLimits& limits) {
    std::lock_guard g(mutex_);
    log_.setLimits(limits.commands, limits.commandBytes);
    errors_.setLimits(limits.commands, limits.commandBytes);
    sheets_.setLimits(limits.sheets, limits.sheetBytes);
  }

  // ---- state
  // A full roll; a paper end is over.
  void setMedia(std::uint8_t mediaCode, std::uint16_t fullRoll = 400) {
    std::lock_guard g(mutex_);
    media_ = mediaCode;
    fullRoll_ = remaining_ = fullRoll;
    if (error_ == kPaperEnd) error_ = 0;
  }
  // 0xFFFF: not known. Prints again end a paper end.
  void setRemainingPrints(std::uint16_t prints) {
    std::lock_guard g(mutex_);
    remaining_ = prints;
    if (error_ == kPaperEnd && prints != 0) error_ = 0;
  }
  // A printer outlives the program: what the sheets it wrote out earlier used of the roll stays used.
  void keepRollFromSheets() {
    const std::int64_t used = printsOfSheetsWritten(model_, serialNumber());
    std::lock_guard g(mutex_);
    if (remaining_ != 0xFFFF) remaining_ = static_cast<std::uint16_t>(std::max<std::int64_t>(0, remaining_ - used));
  }
  std::uint16_t remainingPrints() const {
    std::lock_guard g(mutex_);
    return remaining_;
  }
  // An error the printer reports until cleared (0 clears it).
  void setError(std::uint8_t code) {
    std::lock_guard g(mutex_);
    error_ = code;
  }
  std::uint8_t error() const {
    std::lock_guard g(mutex_);
    return error_;
  }
  // Clears that error alone; another reported by then stands.
  void clearError(std::uint8_t code) {
    std::lock_guard g(mutex_);
    if (error_ == code) error_ = 0;
  }
  // The error strikes as the nth arrival from now of a message ("V3", "ZT", "GD0 status", "data": the
  // names of receivedMessages) comes, before the printer acts on it; struck then runs, with the lock
  // held (it may only schedule work).
  void errorAtMessage(const std::string& message, std::uint8_t code, int nth = 1, std::function<void()> struck = {}) {
    std::lock_guard g(mutex_);
    plannedErrors_.push_back({message, std::max(1, nth), code, std::move(struck)});
  }
  // The nth job from now whose data comes whole (1: the next) does not print: the printer stops on the
  // error (a jam, a ribbon torn in the middle of the print) and reports it until cleared.
  void failSheet(std::size_t nth, std::uint8_t error) {
    std::lock_guard g(mutex_);
    failSheetIn_ = nth;
    failSheetError_ = error;
  }
  // Once the next job's data has come whole the printer answers nothing more: it hangs with the job.
  void hangAfterNextJob() {
    std::lock_guard g(mutex_);
    hangAfterJob_ = true;
  }
  // At the next memory check the printer falls silent for seconds of the clock: it answers nothing,
  // that check included, though it still takes what it is sent; then it answers again.
  void silenceAtNextMemoryCheckFor(double seconds) {
    std::lock_guard g(mutex_);
    silenceAtMemoryCheck_ = seconds;
  }
  bool silent() const {
    std::lock_guard g(mutex_);
    return silentLocked();
  }

 protected:
  static constexpr std::uint8_t kPaperEnd = 8;
  static constexpr std::uint8_t kImageDataMismatch = 7;

  MitsuEngine(std::string model, std::string serial) : model_(std::move(model)), serial_(std::move(serial)) {}

  // A sheet printed, with the lock held: kept for the tests and written out once the lock is let go.
  void printed(std::shared_ptr<const Sheet> sheet) {
    sheets_.push_back(sheet);
    printed_.emplace_back(std::move(sheet), unsigned(sheets_.total()));
  }

  // The framing both models share, with the lock held: while a job is open the bytes are its data;
  // otherwise a message begins with ESC and three letters, and bytes outside one are skipped up to the
  // next ESC (one protocol error a run). What is left waits for more bytes.
  void parse() {
    while (inPos_ < in_.size()) {
      const std::size_t avail = in_.size() - inPos_;
      const std::uint8_t* p = in_.data() + inPos_;
      if (const std::size_t wanted = dataWanted()) {
        const std::size_t take = std::min(wanted, avail);
        takeData(p, take);
        inPos_ += take;
        continue;
      }
      if (p[0] != 0x1B) {
        if (!resyncing_) protocolError("bytes outside a message");
        resyncing_ = true;
        inPos_ = std::size_t(std::find(in_.begin() + std::ptrdiff_t(inPos_ + 1), in_.end(), 0x1B) - in_.begin());
        continue;
      }
      if (avail < 4) break;
      resyncing_ = false;
      const std::size_t length = message(p, avail);
      if (length == 0) break;
      inPos_ += length;
    }
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(inPos_));
    inPos_ = 0;
    if (in_.empty()) release(in_);
  }
  // The room the model's job buffers hold, with the lock held.
  virtual std::size_t jobHeldBytes() const = 0;
  // Bytes the open job still needs; 0 when none is open.
  virtual std::size_t dataWanted() const = 0;
  // The next bytes of the open job's data.
  virtual void takeData(const std::uint8_t* bytes, std::size_t size) = 0;
  // Forgets the open job and its data (it was refused part-way).
  virtual void dropJob() = 0;
  // Whether the bytes are exactly the model's status query.
  virtual bool isStatusQuery(const std::uint8_t* bytes, std::size_t size) const = 0;
  // The name of the message at p (at least 4 bytes), or empty when the model has no such message.
  virtual std::string messageName(const std::uint8_t* p, std::size_t available) const = 0;
  // The message at p (at least 4 bytes): its length once it has come whole, else 0.
  virtual std::size_t message(const std::uint8_t* p, std::size_t available) = 0;
  // A message the model does not know: a protocol error, and its bytes skipped up to the next ESC.
  std::size_t unknownMessage(const std::uint8_t* p) {
    protocolError(zelo::Format("unknown message %02X %02X %02X %02X", p[0], p[1], p[2], p[3]));
    resyncing_ = true;
    return 1;
  }
  // With the lock held, before new bytes are taken.
  virtual void beforeInput() {}
  // A model's memory check has come, with the lock held: a silence asked for begins here.
  void memoryCheckArrived() {
    if (!silenceAtMemoryCheck_) return;
    silentUntil_ = dispatch::clock().now() + dispatch::secondsToDuration(*silenceAtMemoryCheck_);
    silenceAtMemoryCheck_.reset();
  }
  bool silentLocked() const { return silentUntil_ && dispatch::clock().now() < *silentUntil_; }
  void reply(zelo::Data bytes) {
    if (hung_ || silentLocked()) return;
    if (!replacements_.empty()) {
      bytes = std::move(replacements_.front());
      replacements_.pop_front();
    }
    replies_.push_back(Reply{std::move(bytes), nextLateBy_});
    nextLateBy_ = 0;
  }
  // A message has come, with the lock held: logged, and an error planned for it strikes.
  void arrived(const std::string& message) {
    log_.push_back(message);
    for (auto it = plannedErrors_.begin(); it != plannedErrors_.end();) {
      if (it->message != message || --it->nth != 0) {
        ++it;
        continue;
      }
      error_ = it->code;
      if (it->struck) it->struck();
      it = plannedErrors_.erase(it);
    }
  }
  // Whether a job whose data has come whole prints: a refused one does not; one sent while the printer
  // reports an error is a protocol error; with no prints left the printer stops at a paper end.
  bool jobPrints(bool refused) {
    arrived("data");
    hung_ = hung_ || hangAfterJob_;
    if (refused) return false;
    if (error_ != 0) {
      protocolError("job sent while the printer reports an error");
      return false;
    }
    if (remaining_ == 0) {
      error_ = kPaperEnd;
      return false;
    }
    if (failSheetIn_ != 0 && --failSheetIn_ == 0) {
      error_ = failSheetError_;
      return false;
    }
    return true;
  }
  // Kept for the tests and logged, so that a whole program's log shows it too.
  void protocolError(const std::string& text) {
    errors_.push_back(text);
    Logger::setError(zelo::Format("emulated %s %s: protocol error: %s", model_, serial_, text));
  }

  mutable std::mutex mutex_;
  const std::string model_;
  std::string serial_;
  zelo::Data in_;
  std::size_t inPos_ = 0;
  bool resyncing_ = false;
  struct Reply {
    zelo::Data bytes;
    double lateBy = 0;
  };
  std::deque<Reply> replies_;
  struct PlannedError {
    std::string message;
    int nth;
    std::uint8_t code;
    std::function<void()> struck;
  };
  std::vector<PlannedError> plannedErrors_;
  std::deque<zelo::Data> replacements_;
  double nextLateBy_ = 0;
  bool hangAfterJob_ = false, hung_ = false;
  std::optional<double> silenceAtMemoryCheck_;
  std::optional<dispatch::TimePoint> silentUntil_;
  History<std::string> log_{HistoryLimits::forTests().commands, HistoryLimits::forTests().commandBytes};
  History<std::string> errors_{HistoryLimits::forTests().commands, HistoryLimits::forTests().commandBytes};
  History<std::shared_ptr<const Sheet>> sheets_{HistoryLimits::forTests().sheets, HistoryLimits::forTests().sheetBytes};
  std::vector<std::pair<std::shared_ptr<const Sheet>, unsigned>> printed_;  // not yet written out
  std::uint8_t media_ = 15, error_ = 0, failSheetError_ = 0;
  std::size_t failSheetIn_ = 0;
  std::uint16_t fullRoll_ = 400, remaining_ = 400;
};

}  // namespace emu
