// The command side of a DNP printer: the frames it parses, the answers it gives, its mechanism in time
// and the states tests set. The page data it takes is in DnpPrinterPages.cpp.
#include "emulators/dnp/DnpPrinter.h"

#include <algorithm>
#include <atomic>

#include "platform/base/Format.h"
#include "support/Logger.h"

using zelo::Format;

namespace emu {

namespace {

// ---- models

constexpr DnpModelInfo kModels[] = {
    {DnpModel::DS40, "DS40", 0x1343, 3, "DP-DS40", 1920, 31, "DS40 2.10", 50, false, 9},
    {DnpModel::DS80, "DS80", 0x1343, 4, "DP-DS80", 2560, 50, "DS80 1.50", 50, false, 18},
    {DnpModel::DS80DX, "DS80DX", 0x1343, 8, "DP-DS80D", 2560, 51, "DS80DX 1.20", 50, false, 18},
    {DnpModel::RX1, "RX1", 0x1343, 5, "DS-RX1", 1920, 31, "RX1 2.10", 50, true, 9},
    {DnpModel::DS620, "DS620", 0x1452, 0x8B01, "DP-DS620", 1920, 31, "DS620 1.30", 0, true, 8},
    {DnpModel::DS820, "DS820", 0x1452, 0x9001, "DP-DS820", 2560, 51, "DS820 1.10", 0, true, 15},
    {DnpModel::QW410, "QW410", 0x1452, 0x9201, "DP-QW410", 1408, 16, "QW410 1.00", 0, true, 7},
};

// Prints on a full roll of each media.
std::int64_t rollSizeFor(std::int32_t media) {
  // A media code without a case gives a roll of 0 prints, so the next copy to start ends in Paper
  // End.
  switch (media) {
    case 15: return 300;
    case 16: return 280;
    case 20: return 700;
    case 21: return 350;
    case 30: return 400;
    case 31: return 200;
    case 40: return 180;
    case 50: return 130;
    case 51: return 110;
    case 60: return 110;
    default: return 0;
  }
}

// ---- the command vocabulary, as the printer knows it

enum class Rule { None, Exactly, Any };

// What execute() switches on. Commands that differ just in a plane, table or counter share one
// value here and are told apart by CommandShape::arg.
enum class Op {
  Status, Fver, Serial, Sensor, Media, MediaClass, FreeBuffer, Mqty, Rqty, MqtyDefault, MediaOffset,
  NoUnit, DuplexCancel, Decurl, Panorama, Qty, Multicut, Overcoat, Plane, Cutter, FullCutter, PrintSpeed,
  Start, BuffCntrl, TableClear, TableWrite, TableVersion, TableChecksum, CwdVersion, CwdChecksum, Counter,
  CounterClear, CounterPSet, FlashRewrite, FlashProgram, SerialSet, SerialGet,
};

// One row for each command. size counts only with Rule::Exactly, where another length makes the
// command be ignored. With Rule::None a payload is recorded as an error but the command is still
// carried out, and Rule::Any leaves the length to the code that handles it.
struct CommandShape {
  const char* category;  // as on the wire, padded to 6
  const char* name;
  Rule rule;
  std::size_t size;
  Op op;
  int arg = 0;  // plane index, table, counter
};

// These values index both kPrefix and values in the Op::Counter case of execute(), so the three
// lists have to keep the same order.
enum CounterId { kLife, kMatteLife, kA, kB, kP, kM };

// Category and name together are the key. The category keeps its blanks up to 6 characters,
// because it is compared with the bytes of the header as they came; "INFO" without them would
// match nothing.
constexpr CommandShape kCommandShapes[] = {
    {"STATUS", "", Rule::None, 0, Op::Status},
    {"INFO  ", "FVER", Rule::None, 0, Op::Fver},
    {"INFO  ", "SERIAL_NUMBER", Rule::None, 0, Op::Serial},
    {"INFO  ", "SENSOR", Rule::None, 0, Op::Sensor},
    {"INFO  ", "MEDIA", Rule::None, 0, Op::Media},
    {"INFO  ", "MEDIA_CLASS_RFID", Rule::None, 0, Op::MediaClass},
    {"INFO  ", "FREE_PBUFFER", Rule::None, 0, Op::FreeBuffer},
    {"INFO  ", "MQTY", Rule::None, 0, Op::Mqty},
    {"INFO  ", "RQTY", Rule::None, 0, Op::Rqty},
    {"INFO  ", "MQTY_DEFAULT", Rule::None, 0, Op::MqtyDefault},
    {"INFO  ", "MEDIA_OFFSET", Rule::None, 0, Op::MediaOffset},
    {"INFO  ", "UNIT_FVER", Rule::None, 0, Op::NoUnit},
    {"INFO  ", "UNIT_STATUS", Rule::None, 0, Op::NoUnit},
    {"INFO  ", "UNIT_CUT_PAPER", Rule::None, 0, Op::NoUnit},
    {"MNT_RD", "COUNTER_DUPLEX", Rule::None, 0, Op::NoUnit},
    {"CNTRL ", "DUPLEX_CANCEL", Rule::None, 0, Op::DuplexCancel},
    {"CNTRL ", "DECURL", Rule::Exactly, 12, Op::Decurl},
    {"INFO  ", "PANORAMA_PRINT", Rule::None, 0, Op::NoUnit},
    {"CNTRL ", "CONT_PANORAMA", Rule::Exactly, 8, Op::Panorama},
    {"CNTRL ", "QTY", Rule::Exactly, 8, Op::Qty},
    {"IMAGE ", "MULTICUT", Rule::Exactly, 8, Op::Multicut},
    {"CNTRL ", "OVERCOAT", Rule::Exactly, 8, Op::Overcoat},
    {"IMAGE ", "YPLANE", Rule::Any, 0, Op::Plane, 0},
    {"IMAGE ", "MPLANE", Rule::Any, 0, Op::Plane, 1},
    {"IMAGE ", "CPLANE", Rule::Any, 0, Op::Plane, 2},
    {"CNTRL ", "CUTTER", Rule::Exactly, 8, Op::Cutter},
    {"CNTRL ", "FULL_CUTTER_SET", Rule::Any, 0, Op::FullCutter},
    {"CNTRL ", "PRINTSPEED", Rule::Exactly, 8, Op::PrintSpeed},
    {"CNTRL ", "START", Rule::None, 0, Op::Start},
    {"CNTRL ", "BUFFCNTRL", Rule::Exactly, 8, Op::BuffCntrl},
    {"TBL_CL", "", Rule::None, 0, Op::TableClear},
    {"TBL_WT", "CTRLD_UPDATE_CW", Rule::Any, 0, Op::TableWrite},
    {"TBL_RD", "Version", Rule::None, 0, Op::TableVersion},
    {"TBL_WT", "Version", Rule::Any, 0, Op::TableWrite},
    {"MNT_RD", "CTRLD_CHKSUM", Rule::None, 0, Op::TableChecksum},
    {"TBL_RD", "CWD300_Version", Rule::Any, 0, Op::CwdVersion, 300},
    {"TBL_RD", "CWD600_Version", Rule::Any, 0, Op::CwdVersion, 600},
    {"TBL_RD", "CWD610_Version", Rule::Any, 0, Op::CwdVersion, 610},
    {"TBL_RD", "CWD620_Version", Rule::Any, 0, Op::CwdVersion, 620},
    {"TBL_RD", "CWD300_Checksum", Rule::Any, 0, Op::CwdChecksum, 300},
    {"TBL_RD", "CWD600_Checksum", Rule::Any, 0, Op::CwdChecksum, 600},
    {"TBL_RD", "CWD610_Checksum", Rule::Any, 0, Op::CwdChecksum, 610},
    {"TBL_RD", "CWD620_Checksum", Rule::Any, 0, Op::CwdChecksum, 620},
    {"MNT_RD", "COUNTER_LIFE", Rule::None, 0, Op::Counter, kLife},
    {"MNT_RD", "COUNTER_A", Rule::None, 0, Op::Counter, kA},
    {"MNT_RD", "COUNTER_B", Rule::None, 0, Op::Counter, kB},
    {"MNT_WT", "COUNTER_CLEAR", Rule::Exactly, 4, Op::CounterClear},
    {"MNT_RD", "COUNTER_P", Rule::None, 0, Op::Counter, kP},
    {"MNT_WT", "COUNTERP_SET", Rule::Exactly, 8, Op::CounterPSet},
    {"MNT_RD", "COUNTER_MATTE", Rule::None, 0, Op::Counter, kMatteLife},
    {"MNT_RD", "COUNTER_M", Rule::None, 0, Op::Counter, kM},
    {"FW_UPD", "FLASH_REWRITE", Rule::None, 0, Op::FlashRewrite},
    {"FW_UPD", "FLASH_PROGRAM", Rule::Any, 0, Op::FlashProgram},
    {"MNT_WT", "USB_ISERI_SET", Rule::Exactly, 4, Op::SerialSet},
    {"MNT_RD", "USB_ISERI_SET", Rule::None, 0, Op::SerialGet},
};

// Compares exactly, including upper and lower case, so "VERSION" does not find "Version". Returns
// nullptr for a command the printer does not know.
const CommandShape* shapeFor(const std::string& category, const std::string& name) {
  for (const auto& s : kCommandShapes)
    if (category == s.category && name == s.name) return &s;
  return nullptr;
}

// Queries answer; settings, page data and maintenance writes never do.
bool answers(const std::string& category) {
  // Expects the padded category, as shapeFor() does, not the trimmed one that the log holds.
  return category == "STATUS" || category == "INFO  " || category == "MNT_RD" || category == "TBL_RD";
}

// The printer's sensor board and print head are busy only for these; reading its memory is not.
bool wakes(const CommandShape& s) {
  // STATUS is left out, so a host can poll a sleeping printer and keep reading 00900 without
  // waking it.
  return s.op == Op::Sensor || s.op == Op::FreeBuffer || !answers(s.category);
}

std::string trimmedRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A setting's 8 ASCII digits.
std::optional<std::int64_t> eightDigits(const zelo::Data& p) {
  // A sign, a blank or another length gives nullopt. The largest value, 99999999, fits in 32 bits,
  // which the narrowing casts in execute() rely on.
  if (p.size() != 8) return std::nullopt;
  std::int64_t v = 0;
  for (auto c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string payloadText(const zelo::Data& p) { return std::string(p.begin(), p.end()); }

// For error texts: a payload of C, A, carriage return and NUL reads as CA\x0d\x00.
std::string visible(const zelo::Data& p) {
  std::string s;
  for (auto c : p) s += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : Format("\\x%02x", c);
  return s;
}

// ESC and P, 6 characters of category, 16 of name and 8 of length: 2 + 6 + 16 + 8 = 32.
constexpr std::size_t kHeader = 32;
// Larger than any plane a head can take at 600 dpi; a frame that claims more is refused unread.
constexpr std::size_t kMaxPayload = 64u << 20;

// Shared by all printers of the process and atomic, so printers made on different threads still
// get different numbers. The first unnamed one, if a DS620, becomes "DS620000001".
std::atomic<unsigned> serialCounter{0};

}  // namespace

const DnpModelInfo* dnpModelInfo(std::string_view name) {
  for (const auto& m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}

const DnpModelInfo& dnpModelInfo(DnpModel model) {
  for (const auto& m : kModels)
    if (m.model == model) return m;
  // A model without a row gets the first one, so the reference returned is valid in any case.
  return kModels[0];
}

std::vector<std::string> dnpModelNames() {
  std::vector<std::string> names;
  for (const auto& m : kModels) names.emplace_back(m.name);
  return names;
}

// Names the payload by its size, not its bytes, which keeps messages short even for page data.
std::string DnpCommand::description() const {
  std::string s = name.empty() ? category : category + " " + name;
  if (!payload.empty()) s += Format(" (%zu bytes)", payload.size());
  return s;
}

// ---- the printer

DnpPrinter::DnpPrinter(DnpModel model, std::string serialNumber)
    : info_(dnpModelInfo(model)),
      serial_(std::move(serialNumber)),
      log_(HistoryLimits::forTests().commands, HistoryLimits::forTests().commandBytes),
      errors_(HistoryLimits::forTests().commands, HistoryLimits::forTests().commandBytes),
      sheets_(HistoryLimits::forTests().sheets, HistoryLimits::forTests().sheetBytes),
      printed_(HistoryLimits::forTests().sheets, HistoryLimits::forTests().sheetBytes),
      secondsPerPrint_(info_.secondsPerPrint) {
  if (serial_.empty()) serial_ = Format("%s%06u", info_.name, ++serialCounter);
  // All time points start at the same moment, so the new printer is neither cooling nor has time
  // to catch up on. This has to come before setMedia(), which calls advance() and so reads them.
  lastTick_ = lastActivity_ = coolUntil_ = wakeAt_ = dispatch::clock().now();
  firmware_ = info_.firmware;
  mediaClass_ = (model == DnpModel::DS820 || model == DnpModel::QW410) ? 1 : 0;
  setMedia(info_.defaultMedia);
  sensors_ = {{"HDT", 27}, {"MDT", 25}, {"HDV", 238}, {"HMD", 45}, {"PED", 0}, {"PET", 0},
              {"PJM", 0},  {"PMK", 0},  {"PSZ", 0},   {"PNT", 0},  {"RML", 0}, {"RMR", 0},
              {"RMC", 0},  {"CSR", 0},  {"CSG", 0},   {"CSB", 0}};
  std::vector<std::string> names;
  switch (model) {
    case DnpModel::DS620: names = {"300", "600", "610"}; break;
    case DnpModel::DS820:
      names = {"300", "600", "610", "620", "300HD", "600HD", "610HD", "620HD"};
      break;
    case DnpModel::QW410: break;
    default: names = {""}; break;
  }
  // The second name of a model gets version "1.01" and checksum 0x4A1C + 0x111 = "4B2D", so every
  // table of a model answers differently and a mix-up shows.
  for (std::size_t i = 0; i < names.size(); ++i)
    tables_[names[i]] = {Format("1.%02zu", i), Format("%04X", 0x4A1C + 0x111 * static_cast<unsigned>(i))};
}

DnpPrinter::~DnpPrinter() {
  std::vector<Pending> done;
  {
    std::lock_guard lk(mutex_);
    // Copies that became due since the last call are still counted and their sheets written.
    // Sheets not finished by now are dropped with the queue.
    advance();
    done = takeUnwritten();
  }
  writeSheets(done);
}

std::unique_ptr<DnpPrinter> DnpPrinter::make(std::string_view modelName, std::string serialNumber) {
  const DnpModelInfo* m = dnpModelInfo(modelName);
  // An unknown model name gives nullptr, unlike dnpModelInfo(DnpModel), which falls back to a row.
  if (!m) return nullptr;
  return std::make_unique<DnpPrinter>(m->model, std::move(serialNumber));
}

std::string DnpPrinter::serialNumber() const {
  std::lock_guard lk(mutex_);
  return serial_;
}

std::optional<std::string> DnpPrinter::usbSerialString() const {
  std::lock_guard lk(mutex_);
  // Follows the switch as it stood at the last powerCycle(), not the latest USB_ISERI_SET, so a
  // host sees the change after a restart.
  if (!serialSwitchActive_) return std::nullopt;
  return serial_;
}

// ---- bulk pipes

void DnpPrinter::receive(const std::uint8_t* bytes, std::size_t size) {
  std::vector<Pending> done;
  {
    std::lock_guard lk(mutex_);
    // Time up to now is charged to the old state before the new bytes can change it; otherwise a
    // command would act on a printer that lags behind the clock.
    advance();
    in_.insert(in_.end(), bytes, bytes + size);
    parse();
    // A buffer that was read to its end is given up. Otherwise the read part is cut off once it is
    // over 1 MiB and more than half of the buffer, so an erase moves fewer bytes than it removes.
    if (inPos_ == in_.size()) {
      release(in_);
      inPos_ = 0;
    } else if (inPos_ > (std::size_t{1} << 20) && inPos_ > in_.size() / 2) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inPos_));
      inPos_ = 0;
    }
    done = takeUnwritten();
  }
  writeSheets(done);  // outside the lock: pictures take a while
}

// The caller holds mutex_. Swapping leaves unwritten_ empty, so each finished sheet is handed out
// once.
std::vector<DnpPrinter::Pending> DnpPrinter::takeUnwritten() {
  std::vector<Pending> out;
  out.swap(unwritten_);
  return out;
}

// Works through in_ from inPos_ until the bytes run out; the caller holds mutex_. An incomplete
// frame makes it return without moving inPos_, and the next receive() starts again at that frame's
// first byte.
void DnpPrinter::parse() {
  for (;;) {
    std::size_t avail = in_.size() - inPos_;
    // The payload of a refused frame is passed over, across several calls if need be: with 100
    // bytes to skip and 30 at hand, 70 are left for the next receive().
    if (skip_ > 0) {
      std::size_t n = std::min(skip_, avail);
      inPos_ += n;
      skip_ -= n;
      if (skip_ > 0) return;
      continue;
    }
    if (avail == 0) return;
    const std::uint8_t* p = in_.data() + inPos_;
    // Records one error for a whole run of bad bytes, since resyncing_ stays set until a good
    // header. The search begins one byte on, so the loop always makes progress; with no further
    // ESC it ends at the end of the buffer.
    auto garbage = [&](const char* why) {
      if (!resyncing_) protocolError(why);
      resyncing_ = true;
      // Look for the next frame from the byte after this one.
      auto next = std::find(in_.begin() + static_cast<std::ptrdiff_t>(inPos_ + 1), in_.end(), 0x1B);
      inPos_ = static_cast<std::size_t>(next - in_.begin());
    };
    if (p[0] != 0x1B) {
      garbage("bytes outside a command frame");
      continue;
    }
    // An ESC as the last byte may be the start of a frame whose P is still to come.
    if (avail < 2) return;
    if (p[1] != 'P') {
      garbage("a frame that does not begin with ESC P");
      continue;
    }
    if (avail < kHeader) return;

    std::string category(p + 2, p + 8);
    std::string nameField(p + 8, p + 24);
    std::string lengthField(p + 24, p + 32);
    bool headerOK = std::all_of(category.begin(), category.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    // The name is printable ASCII followed by blanks only.
    std::string name = trimmedRight(nameField);
    // An empty name passes, as STATUS needs. A blank inside the name or NUL padding fails, because
    // trimming takes blanks off the right end only.
    headerOK = headerOK && std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    std::size_t length = 0;
    // Eight blanks mean no payload. Otherwise all eight have to be digits, so std::stoul neither
    // throws nor stops short, and the value is at most 99999999.
    if (lengthField != std::string(8, ' ')) {
      if (!std::all_of(lengthField.begin(), lengthField.end(), [](char c) { return c >= '0' && c <= '9'; }))
        headerOK = false;
      else
        length = std::stoul(lengthField);
    }
    if (!headerOK) {
      garbage("a command header with bad fields");
      continue;
    }
    resyncing_ = false;
    // The limit is 67108864 bytes. A frame claiming 70000000 is neither logged as a command nor
    // executed, and its payload is skipped so that page data is not read as commands.
    if (length > kMaxPayload) {
      protocolError(Format("%s %s: payload of %zu bytes refused", trimmedRight(category), name, length));
      inPos_ += kHeader;
      skip_ = length;
      continue;
    }
    // The header stays unread too, and is parsed again when more bytes arrive.
    if (avail < kHeader + length) return;
    zelo::Data payload(p + kHeader, p + kHeader + length);
    inPos_ += kHeader + length;
    execute(category, name, std::move(payload));
  }
}

// Gives bytes of one reply at most, never the end of one and the start of the next. A 14-byte
// status reply read with maxBytes 8 comes as 8 and then 6 bytes; replyPos_ remembers the place
// between the calls.
zelo::Data DnpPrinter::takeReply(std::size_t maxBytes) {
  std::lock_guard lk(mutex_);
  if (replies_.empty() || maxBytes == 0) return {};
  const zelo::Data& front = replies_.front();
  std::size_t n = std::min(maxBytes, front.size() - replyPos_);
  zelo::Data out(front.begin() + static_cast<std::ptrdiff_t>(replyPos_),
                 front.begin() + static_cast<std::ptrdiff_t>(replyPos_ + n));
  replyPos_ += n;
  if (replyPos_ == front.size()) {
    replies_.pop_front();
    replyPos_ = 0;
  }
  return out;
}

std::size_t DnpPrinter::pendingReplies() const {
  std::lock_guard lk(mutex_);
  // A reply that was read in part still counts as one.
  return replies_.size();
}

void DnpPrinter::setReplyFraming(DnpReplyFraming framing) {
  std::lock_guard lk(mutex_);
  framing_ = framing;
}

// The command is written with its trimmed category, one blank and the name, as in "INFO MQTY", or
// as "STATUS" alone. A new fault replaces the earlier one for that command, and a count of 0 turns
// it off.
void DnpPrinter::setAnswerFault(const std::string& command, AnswerFault fault, int count) {
  std::lock_guard lk(mutex_);
  answerFaults_[command] = {fault, count};
}

void DnpPrinter::changeAtCommand(const std::string& command, Change change, int nth) {
  std::lock_guard lk(mutex_);
  // nth counts matching commands from now on, and anything below 1 means the next one.
  changes_.push_back({command, std::max(1, nth), std::move(change)});
}

// Runs under the lock that receive() took. The order matters: media loads a full roll, which
// prints may then lower, and clearStatus comes before status so that a change with both ends with
// the new code. made is called last, with mutex_ still held.
void DnpPrinter::apply(const Change& change) {
  if (change.media) {
    media_ = *change.media;
    mediaType_ = Format("MT%02d0", *change.media);
    rollSize_ = rollSizeFor(*change.media);
    loadPrints(rollSize_);
  }
  if (change.prints) loadPrints(*change.prints);
  if (change.clearStatus) {
    statusCode_.reset();
    paperOut_ = false;
  }
  if (change.status) {
    statusCode_ = *change.status;
    paperOut_ = false;
  }
  if (change.firmware) firmware_ = *change.firmware;
  if (change.answerFault) answerFaults_[change.answerFault->first] = {change.answerFault->second, change.answerFaults};
  if (change.made) change.made();
}

// Queues one framed answer, altered by the fault that execute() chose for the present command. A
// lost answer leaves nothing in the queue, not even an empty frame.
void DnpPrinter::reply(const std::string& text) {
  if (answerFault_ == AnswerFault::Lose) return;
  std::string body = text;
  if (answerFault_ == AnswerFault::Garble) {
    // Bytes no text is made of, so the host cannot take them for an answer.
    for (char& c : body) {
      noise_ = noise_ * 1664525u + 1013904223u;
      c = static_cast<char>(0x80 | (noise_ >> 24));
    }
    // An empty answer gets one byte, so that there is something to spoil and body[0] exists. The
    // length in front is computed afterwards and fits the spoiled text.
    if (body.empty()) body = "\xff";
    body[0] = '\xff';
  }
  // "RQTY00200" has 9 characters: the length is 00000009, or 00000010 when the carriage return is
  // counted. The carriage return is sent in both cases.
  const bool counted = framing_ == DnpReplyFraming::LengthCountsCarriageReturn;
  std::string r = Format("%08zu", body.size() + (counted ? 1 : 0)) + body + "\r";
  replies_.emplace_back(r.begin(), r.end());
}

void DnpPrinter::protocolError(const std::string& text) {
  errors_.push_back(text);
  Logger::setDebug(Format("emulated %s %s: %s", info_.name, serial_, text));
}

// ---- commands

void DnpPrinter::execute(const std::string& category, const std::string& name, zelo::Data payload) {
  // Logged before any check, so unknown and ignored commands appear in the log as well. The text
  // for messages has to be built before the record is moved away.
  DnpCommand received{trimmedRight(category), name, payload};
  const std::string what = received.description();
  log_.push_back(std::move(received));
  const CommandShape* shape = shapeFor(category, name);
  if (!shape) {
    // Not a command of this printer: nothing happens and nothing is answered.
    protocolError("unknown command " + what);
    return;
  }
  // Besides ignoring a wrong length, this lets the cases for COUNTER_CLEAR and USB_ISERI_SET read
  // payload[0] to payload[3] without testing the size again.
  if (shape->rule == Rule::Exactly && payload.size() != shape->size) {
    protocolError(Format("%s: payload of %zu bytes, %zu expected; ignored", what, payload.size(), shape->size));
    return;
  }
  if (shape->rule == Rule::None && !payload.empty())
    protocolError(Format("%s: unexpected payload of %zu bytes", what, payload.size()));
  const std::string command = name.empty() ? trimmedRight(category) : trimmedRight(category) + " " + name;
  // Changes are made before the command is carried out, so its own answer already shows them. nth
  // goes down only when the command matches; with 3, two pass by and the third triggers the
  // change, which is then removed.
  for (auto it = changes_.begin(); it != changes_.end();) {
    if (it->command == command && --it->nth == 0) {
      apply(it->change);
      it = changes_.erase(it);
    } else {
      ++it;
    }
  }
  // Comes after the changes, so a change that sets a status acts before the printer is woken.
  if (wakes(*shape)) wake();
  // A fault belongs to one command and must not reach the next. Its count goes down even if the
  // command has no answer to spoil.
  answerFault_.reset();
  if (auto f = answerFaults_.find(command); f != answerFaults_.end() && f->second.count > 0) {
    answerFault_ = f->second.fault;
    --f->second.count;
  }

  // Stores a setting of eight digits; a bad payload leaves the earlier value in place. Whether the
  // model takes the value is not asked here.
  auto setting = [&](std::optional<std::int32_t>& field) {
    auto v = eightDigits(payload);
    if (!v) return protocolError(Format("%s: not 8 digits: %s", what, visible(payload)));
    field = static_cast<std::int32_t>(*v);
  };
  // An SD (0001) or PP (0003) media choice; a printer without one reads SD.
  auto tableName = [&](int table) -> std::optional<std::string> {
    // Builds the key into tables_: 600 with payload 0001 or none gives "600", with 0003 "600HD".
    std::string n = std::to_string(table);
    if (payload.empty() || payloadText(payload) == "0001") return n;
    if (payloadText(payload) == "0003") return n + "HD";
    protocolError(Format("%s: unknown media %s", what, visible(payload)));
    return std::nullopt;
  };
  // A table this printer does not have answers an empty text.
  auto tableAnswer = [&](const std::optional<std::string>& table, bool checksum) {
    // A media choice that tableName() refused also ends here as an empty answer, so the host is
    // not left waiting.
    auto it = table ? tables_.find(*table) : tables_.end();
    reply(it == tables_.end() ? std::string() : checksum ? it->second.checksum : it->second.version);
  };

  switch (shape->op) {
    case Op::Status: reply(statusLocked()); break;
    case Op::Fver: reply(firmware_); break;
    case Op::Serial: reply(serial_); break;
    case Op::Sensor: {
      // The map keeps its keys sorted, so the answer begins "CSB-0;CSG-0;CSR-0;HDT-27" with the
      // starting values.
      std::string s;
      for (const auto& [k, v] : sensors_) s += (s.empty() ? "" : ";") + Format("%s-%lld", k, (long long)v);
      reply(s);
      break;
    }
    case Op::Media: reply(mediaType_); break;
    case Op::MediaClass: reply(std::to_string(mediaClass_)); break;
    case Op::FreeBuffer: reply(Format("FPB%d", freeBuffersLocked())); break;
    // With 200 prints left and a reserve of 50 this says MQTY00250 while RQTY says RQTY00200;
    // MEDIA_OFFSET gives the host the difference.
    case Op::Mqty: reply(Format("MQTY%05lld", (long long)(remaining_ + info_.mediaReserve))); break;
    case Op::Rqty: reply(Format("RQTY%05lld", (long long)remaining_)); break;
    case Op::MqtyDefault: reply(Format("MQTY%05lld", (long long)(rollSize_ + info_.mediaReserve))); break;
    case Op::MediaOffset: reply(Format("MOFS%05d", info_.mediaReserve)); break;
    case Op::NoUnit: reply(""); break;  // none of these printers has a duplex or panorama unit
    case Op::DuplexCancel:
    case Op::Panorama:
    case Op::FullCutter:
    case Op::TableClear:
    case Op::TableWrite:
    case Op::FlashProgram: break;  // taken and kept in the log only
    case Op::Decurl: settings_.decurl = payloadText(payload); break;
    case Op::Qty: {
      auto v = eightDigits(payload);
      // A count of 0 is refused like a malformed one, and the earlier count stays.
      if (!v || *v == 0) {
        protocolError(Format("%s: no copy count: %s", what, visible(payload)));
        break;
      }
      settings_.copies = static_cast<std::int32_t>(std::min<std::int64_t>(*v, 99999999));
      break;
    }
    case Op::Multicut: setting(settings_.multicut); break;
    case Op::Overcoat: setting(settings_.overcoat); break;
    case Op::Cutter: setting(settings_.cutMode); break;
    case Op::PrintSpeed: setting(settings_.printSpeed); break;
    case Op::BuffCntrl: {
      // Goes through a local value so that a bad payload leaves printRetry as it was. Any number
      // other than 0 turns it on.
      std::optional<std::int32_t> v;
      setting(v);
      if (v) settings_.printRetry = *v != 0;
      break;
    }
    case Op::Plane: takePlane(shape->arg, payload); break;
    case Op::Start: start(); break;
    case Op::TableVersion: tableAnswer(std::string(), false); break;
    case Op::TableChecksum: tableAnswer(std::string(), true); break;
    case Op::CwdVersion: tableAnswer(tableName(shape->arg), false); break;
    case Op::CwdChecksum: tableAnswer(tableName(shape->arg), true); break;
    case Op::Counter: {
      // In the order of CounterId: kP is 4 and picks "CP" and counters_.p, so a count of 123 is
      // answered as CP00000123.
      static constexpr const char* kPrefix[] = {"CL", "CMAT", "CA", "CB", "CP", "CM"};
      const std::int64_t values[] = {counters_.lifetime, counters_.lifetimeMatte, counters_.a,
                                     counters_.b,        counters_.p,             counters_.m};
      reply(Format("%s%08lld", kPrefix[shape->arg], (long long)values[shape->arg]));
      break;
    }
    case Op::CounterClear:
      // The payload is C, a letter, a carriage return and NUL. A, B and M can be cleared; P has
      // its own COUNTERP_SET, and no command here changes the lifetime counts.
      if (payload[0] != 'C' || payload[2] != 0x0D || payload[3] != 0) {
        protocolError(Format("%s: bad payload %s", what, visible(payload)));
      } else if (payload[1] == 'A') {
        counters_.a = 0;
      } else if (payload[1] == 'B') {
        counters_.b = 0;
      } else if (payload[1] == 'M') {
        counters_.m = 0;
      } else {
        protocolError(Format("%s: no counter %s", what, visible(payload)));
      }
      break;
    case Op::CounterPSet: {
      auto v = eightDigits(payload);
      if (!v) protocolError(Format("%s: not 8 digits: %s", what, visible(payload)));
      else counters_.p = *v;
      break;
    }
    // From here the status is FU00001 and printing is held until setFirmwareUpdateMode(false) or
    // powerCycle(); FLASH_PROGRAM does not end it.
    case Op::FlashRewrite: firmwareUpdate_ = true; break;
    case Op::SerialSet:
      if (!info_.hasUsbSerialSwitch) {
        protocolError(what + ": this model has no serial switch");
      } else if (payload[0] != '0' || (payload[1] != '0' && payload[1] != '1') || payload[2] != 0x0D ||
                 payload[3] != 0) {
        protocolError(Format("%s: bad payload %s", what, visible(payload)));
      } else {
        // Changes the stored switch, which the read command reports at once. The serial number
        // shown over USB follows at the next powerCycle().
        serialSwitch_ = payload[1] == '1';
      }
      break;
    case Op::SerialGet: reply(Format("%08d", serialSwitch_ ? 1 : 0)); break;
  }
}

// ---- mechanism

// Moves the printer on to the clock's present: copies finish one after another, the head cools
// down, an idle printer falls asleep. An error, firmware update or standby holds the sheet in print.
void DnpPrinter::advance() {
  // The caller holds mutex_. Nothing runs in the background: methods that read or change the
  // mechanism call this first, and it works off the time since lastTick_.
  const dispatch::TimePoint now = dispatch::clock().now();
  // A clock that went back counts as no time passed.
  dispatch::Duration dt = now > lastTick_ ? now - lastTick_ : dispatch::Duration(0);
  lastTick_ = now;
  // Time before the printer was awake does not print. With the last tick at 0 s, wakeAt_ at 5 s
  // and now at 8 s, 3 of the 8 seconds are left for printing.
  if (standby_ && waking_ && now >= wakeAt_) {
    standby_ = waking_ = false;
    lastActivity_ = wakeAt_;
    dt = std::min(dt, now - wakeAt_);
  }
  // lastTick_ has moved on already, so time spent held is gone and is not made up for once the
  // hold ends.
  if (firmwareUpdate_ || statusCode_ || standby_) return;
  const dispatch::Duration perCopy = dispatch::secondsToDuration(secondsPerPrint_);
  while (!queue_.empty()) {
    Job& job = queue_.front();
    // Paper is checked just before a copy starts. paperOut_ marks the code as the printer's own,
    // which lets loadPrints() lift it while a code set by a test stays.
    if (job.elapsed == dispatch::Duration(0) && remaining_ <= 0) {
      statusCode_ = 1100;  // Paper End
      paperOut_ = true;
      return;
    }
    // At 8 seconds a copy, with 3 already done and 20 to spend: 5 finish the first copy, 8 the
    // second, and the remaining 7 go into the third. At 0 seconds a copy the whole queue finishes
    // in one call, as far as the paper lasts.
    dispatch::Duration need = perCopy - job.elapsed;
    if (dt < need) {
      job.elapsed += dt;
      return;
    }
    dt -= need;
    job.elapsed = dispatch::Duration(0);
    --remaining_;
    ++counters_.lifetime;
    ++counters_.a;
    ++counters_.b;
    ++counters_.p;
    // An overcoat that was never set counts as 0 and leaves the matte counters alone.
    if (job.sheet->settings.overcoat.value_or(0) != 0) {
      ++counters_.lifetimeMatte;
      ++counters_.m;
    }
    // The sheet leaves the queue, and with that frees its buffer, after its last copy. It waits in
    // unwritten_ until receive(), printedSheets() or the destructor takes it, since files are not
    // written under the lock.
    if (++job.done >= job.sheet->settings.copies) {
      printed_.push_back(job.sheet);
      unwritten_.push_back({job.sheet, job.number});
      queue_.pop_front();
      if (queue_.empty()) {
        // now less the unspent time is when the last copy really ended: with 15 seconds left over
        // at 100 s, cooling starts from 85 s, however late the call came.
        lastActivity_ = now - dt;
        coolUntil_ = lastActivity_ + dispatch::secondsToDuration(coolDownSeconds_);
      }
    }
  }
  // Reached with an empty queue only. The idle time runs from the last activity or the end of
  // cooling, whichever is later.
  if (standbyAfter_ && now >= std::max(lastActivity_, coolUntil_) + dispatch::secondsToDuration(*standbyAfter_))
    standby_ = true;
}

void DnpPrinter::wake() {
  const dispatch::TimePoint now = dispatch::clock().now();
  // An awake printer just has its idle time started again.
  if (!standby_) {
    lastActivity_ = std::max(lastActivity_, now);
    return;
  }
  // Further commands during the wake-up do not put off its end.
  if (waking_) return;
  waking_ = true;
  wakeAt_ = now + dispatch::secondsToDuration(wakeUpSeconds_);
  // With a wake-up time of 0 the printer is awake before the command is carried out.
  advance();
}

std::int32_t DnpPrinter::freeBuffersLocked() const {
  if (memoryFull_) return 0;
  // The sheet in print still holds its buffer: 2 buffers and 1 queued sheet leave 1. The lower
  // bound matters when setPrintBuffers() goes below the number already queued.
  return std::max<std::int32_t>(0, buffers_ - static_cast<std::int32_t>(queue_.size()));
}

// The first match wins: firmware update, a set code, standby, printing, cooling, then 00000. A
// sleeping printer with sheets queued therefore says 00900, not 00001. Callers run advance()
// first, as this changes nothing itself.
std::string DnpPrinter::statusLocked() const {
  if (firmwareUpdate_) return "FU00001";
  std::int32_t code = 0;
  if (statusCode_) code = *statusCode_;
  else if (standby_) code = 900;
  else if (!queue_.empty()) code = 1;
  else if (dispatch::clock().now() < coolUntil_) code = 500;
  return Format("%05d", code);
}

// ---- state for tests

std::vector<DnpCommand> DnpPrinter::receivedCommands() const {
  std::lock_guard lk(mutex_);
  return log_.items();
}

void DnpPrinter::clearReceivedCommands() {
  std::lock_guard lk(mutex_);
  log_.clear();
}

std::vector<std::string> DnpPrinter::protocolErrors() const {
  std::lock_guard lk(mutex_);
  return errors_.items();
}

std::vector<std::shared_ptr<const DnpSheet>> DnpPrinter::sheets() const {
  std::lock_guard lk(mutex_);
  return sheets_.items();
}

std::uint64_t DnpPrinter::sheetCount() const {
  std::lock_guard lk(mutex_);
  return sheets_.total();
}

std::vector<std::shared_ptr<const DnpSheet>> DnpPrinter::printedSheets() {
  std::vector<Pending> done;
  std::vector<std::shared_ptr<const DnpSheet>> printed;
  {
    std::lock_guard lk(mutex_);
    advance();
    printed = printed_.items();
    done = takeUnwritten();
  }
  // Asking for the list also writes out what has finished, before the list is returned.
  writeSheets(done);
  return printed;
}

std::size_t DnpPrinter::heldBytes() const {
  std::lock_guard lk(mutex_);
  // Counts capacity rather than size, so memory that is kept but not filled shows too.
  std::size_t n = in_.capacity();
  for (const auto& p : planes_)
    if (p) n += p->ink.capacity();
  return n;
}

void DnpPrinter::setHistoryLimits(const HistoryLimits& limits) {
  std::lock_guard lk(mutex_);
  log_.setLimits(limits.commands, limits.commandBytes);
  errors_.setLimits(limits.commands, limits.commandBytes);
  sheets_.setLimits(limits.sheets, limits.sheetBytes);
  printed_.setLimits(limits.sheets, limits.sheetBytes);
}

std::size_t DnpPrinter::sheetsWaiting() {
  std::lock_guard lk(mutex_);
  advance();
  // Includes the sheet in print, and counts a sheet once however many copies it has left.
  return queue_.size();
}

// Gives the text of a STATUS answer without logging a command, using up a fault or triggering a
// change.
std::string DnpPrinter::statusAnswer() {
  std::lock_guard lk(mutex_);
  advance();
  return statusLocked();
}

// Copies due by now are finished first, then the code holds the printer. With paperOut_ cleared,
// loading paper does not lift a code set here, not even 1100.
void DnpPrinter::setStatusCode(std::int32_t code) {
  std::lock_guard lk(mutex_);
  advance();
  statusCode_ = code;
  paperOut_ = false;
}

void DnpPrinter::clearStatusCode() {
  std::lock_guard lk(mutex_);
  advance();
  statusCode_.reset();
  paperOut_ = false;
}

void DnpPrinter::clearStatusCode(std::int32_t code) {
  std::lock_guard lk(mutex_);
  advance();
  // Clears just the code the caller set: another code, none at all, or a Paper End the printer
  // raised itself is left alone.
  if (statusCode_ != code || paperOut_) return;
  statusCode_.reset();
}

void DnpPrinter::setFirmwareUpdateMode(bool on) {
  std::lock_guard lk(mutex_);
  advance();
  firmwareUpdate_ = on;
}

// Acts at once in both directions, even with sheets queued and without the wake-up time. Waking
// starts the idle time again.
void DnpPrinter::setSleeping(bool on) {
  std::lock_guard lk(mutex_);
  advance();
  standby_ = on;
  waking_ = false;
  if (!on) lastActivity_ = dispatch::clock().now();
}

void DnpPrinter::setWakeUpSeconds(double seconds) {
  std::lock_guard lk(mutex_);
  // A wake-up already under way keeps its end, because wakeAt_ was fixed when it began.
  wakeUpSeconds_ = std::max(0.0, seconds);
}

void DnpPrinter::setStandbyAfterIdleSeconds(std::optional<double> seconds) {
  std::lock_guard lk(mutex_);
  // The old limit is applied up to now before the new one counts. nullopt stops the printer from
  // falling asleep by itself but does not wake it.
  advance();
  standbyAfter_ = seconds;
}

void DnpPrinter::setCoolDownSeconds(double seconds) {
  std::lock_guard lk(mutex_);
  // Used when the queue next runs empty; cooling that has begun keeps its end.
  coolDownSeconds_ = std::max(0.0, seconds);
}

void DnpPrinter::setSecondsPerPrint(double seconds) {
  std::lock_guard lk(mutex_);
  // Past time is spent at the old speed. A copy under way keeps its seconds, not its share: 4 of 8
  // seconds done leave 12 to go at 16.
  advance();
  secondsPerPrint_ = std::max(0.0, seconds);
}

// Puts in a full roll, which also ends a Paper End. Code 31 makes the answer "MT310".
void DnpPrinter::setMedia(std::int32_t mediaCode) {
  std::lock_guard lk(mutex_);
  advance();
  // The media code stands in the two characters before the answer's last.
  media_ = mediaCode;
  mediaType_ = Format("MT%02d0", mediaCode);
  rollSize_ = rollSizeFor(mediaCode);
  loadPrints(rollSize_);
}

void DnpPrinter::setMediaTypeAnswer(std::string answer) {
  std::lock_guard lk(mutex_);
  // Changes the answer alone; the roll and its prints stay, and the next setMedia() writes over
  // the text.
  mediaType_ = std::move(answer);
}

std::string DnpPrinter::mediaTypeAnswer() const {
  std::lock_guard lk(mutex_);
  return mediaType_;
}

void DnpPrinter::setRemainingPrints(std::int64_t prints) {
  std::lock_guard lk(mutex_);
  advance();
  // The roll size stays, so MQTY_DEFAULT still reports a full roll.
  loadPrints(prints);
}

// The caller holds mutex_. A negative count becomes 0, and paper lifts the code only if advance()
// raised it for want of paper.
void DnpPrinter::loadPrints(std::int64_t prints) {
  remaining_ = std::max<std::int64_t>(0, prints);
  if (paperOut_ && remaining_ > 0) {
    statusCode_.reset();
    paperOut_ = false;
  }
}

std::int64_t DnpPrinter::remainingPrints() {
  std::lock_guard lk(mutex_);
  advance();
  return remaining_;
}

void DnpPrinter::setMediaClass(std::int32_t mediaClass) {
  std::lock_guard lk(mutex_);
  mediaClass_ = mediaClass;
}

void DnpPrinter::setFirmwareVersion(std::string text) {
  std::lock_guard lk(mutex_);
  firmware_ = std::move(text);
}

std::string DnpPrinter::firmwareVersion() const {
  std::lock_guard lk(mutex_);
  return firmware_;
}

void DnpPrinter::setSensor(const std::string& key, std::int64_t value) {
  std::lock_guard lk(mutex_);
  // A key not there yet is added and then appears in the SENSOR answer.
  sensors_[key] = value;
}

std::map<std::string, std::int64_t> DnpPrinter::sensors() const {
  std::lock_guard lk(mutex_);
  return sensors_;
}

// The name has to be the one a command looks up, such as "600HD". Adding a table makes the printer
// answer for one its model did not start with.
void DnpPrinter::setColorTable(const std::string& table, std::string version, std::string checksum) {
  std::lock_guard lk(mutex_);
  tables_[table] = {std::move(version), std::move(checksum)};
}

DnpPrinter::Counters DnpPrinter::counters() {
  std::lock_guard lk(mutex_);
  advance();
  return counters_;
}

void DnpPrinter::setCounters(const Counters& c) {
  std::lock_guard lk(mutex_);
  // Copies due by now are booked on the old counters, so they do not add to the new values later.
  advance();
  counters_ = c;
}

bool DnpPrinter::usbSerialSwitch() const {
  std::lock_guard lk(mutex_);
  // The switch as last set, which may be ahead of what usbSerialString() shows until the next
  // powerCycle().
  return serialSwitch_;
}

void DnpPrinter::setPrintBuffers(int count) {
  std::lock_guard lk(mutex_);
  // Sheets already queued stay even if there are now more of them than buffers.
  buffers_ = std::max(0, count);
}

void DnpPrinter::setMemoryFull(bool on) {
  std::lock_guard lk(mutex_);
  memoryFull_ = on;
}

int DnpPrinter::freeBuffers() {
  std::lock_guard lk(mutex_);
  advance();
  return freeBuffersLocked();
}

// Drops everything that was in transit: unread input, answers, planes, settings and the queue with
// its unfinished sheets. Media, prints left, counters, tables and the logs stay as they are.
void DnpPrinter::powerCycle() {
  std::lock_guard lk(mutex_);
  release(in_);
  // skip_ has to go as well, or the first commands after the restart would be swallowed as the
  // rest of an old payload.
  inPos_ = skip_ = replyPos_ = 0;
  resyncing_ = false;
  replies_.clear();
  queue_.clear();
  for (auto& p : planes_) p.reset();
  settings_ = {};
  // Paper End outlasts the restart, because the roll is still empty; other codes do not.
  if (!paperOut_) statusCode_.reset();
  firmwareUpdate_ = standby_ = waking_ = false;
  // The one place where the stored switch takes effect over USB.
  serialSwitchActive_ = serialSwitch_;
  lastTick_ = lastActivity_ = coolUntil_ = dispatch::clock().now();
}

}  // namespace emu
