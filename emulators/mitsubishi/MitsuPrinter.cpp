/*
 * Plays a CP-D70DW or CP-D80DW on the framing that MitsuEngine supplies. The engine's parse()
 * hands each message to message(), which answers a status query or memory check, starts a wake-up,
 * or opens a job from its header. While a job is open, dataWanted() is above zero and the bytes go
 * to takeData() instead, until finishJob() turns them into a sheet or drops them. A memory check
 * leaves its size in checked_ for the next job header to be held against. Parsing runs with mutex_
 * held, so the code it reaches must not lock again, while the public setters take the lock
 * themselves.
 */
#include "emulators/mitsubishi/MitsuPrinter.h"

#include <algorithm>
#include <atomic>

#include "platform/base/Format.h"
#include "support/Logger.h"

using zelo::Format;

namespace emu {

namespace {

constexpr MitsuModelInfo kModels[] = {
    {MitsuModel::CPD70DW, "CP-D70DW", 0x06D3, 0x3B30},
    {MitsuModel::CPD80DW, "CP-D80DW", 0x06D3, 0x3B36},
};

// Full length of a status reply. setStatusReplyLength() may shorten it, but not below
// kStatusFields, so the prints left are still sent whole.
constexpr std::size_t kStatusLength = 192;
// The status reply's fields end with the prints left at 150 and 151.
constexpr std::size_t kStatusFields = 152;
constexpr std::size_t kHeaderLength = 512;
constexpr std::size_t kMemoryCheckLength = 10;

// The print sizes each media gives at 300 dpi, and whether the CP-D80DW makes them too: a 6-inch
// roll prints 6x4 (1228 rows, also as two 6x2), two 6x4 (2730), 6x6 (1820), 6x8 (2422) and, on
// 6x9 media, 6x8.5 (2568) and 6x9 (2729); 5-inch media prints 5x5 and 5x7 (1568 wide) and, on the
// CP-D70DW only, 5x3.5 across the full head.
struct PrintSize {
  std::uint8_t media;
  std::uint32_t width, height;
  bool onCPD80;
};
constexpr PrintSize kSizes[] = {
    {1, 1864, 1076, false},
    {2, 1864, 1228, true},
    {4, 1864, 1076, false}, {4, 1568, 1524, true}, {4, 1568, 2128, true},
    {5, 1864, 1228, true}, {5, 1864, 2730, true}, {5, 1864, 1820, true}, {5, 1864, 2422, true},
    {5, 1864, 2568, false}, {5, 1864, 2729, false},
    {15, 1864, 1228, true}, {15, 1864, 2730, true}, {15, 1864, 1820, true}, {15, 1864, 2422, true},
};

// The layout byte of each print size: the multicut code's low eight bits (256, 512, 1024 and 2048
// give 0).
struct SizeLayout {
  std::uint32_t width, height;
  std::uint8_t layouts[2];
  // How many entries of layouts count. An unused second entry is zero-filled, so without this
  // count layout 0 would pass for a size such as 1864 x 2730, which takes only 1.
  std::size_t count;
};
constexpr SizeLayout kSizeLayouts[] = {
    {1864, 2730, {1}, 1},  {1864, 1228, {5, 128}, 2}, {1864, 1076, {16}, 1}, {1568, 1524, {32}, 1},
    {1568, 2128, {64}, 1}, {1864, 1820, {0}, 1},      {1864, 2422, {0}, 1},  {1864, 2568, {0}, 1},
    {1864, 2729, {0}, 1},
};
// The header's bytes that carry something: the letters, the job number, the size, quality, the fixed
// 1, overcoat and layout. The rest are zero.
bool headerByteInUse(std::size_t i) {
  return i < 6 || (i >= 16 && i < 20) || i == 22 || i == 32 || i == 41 || i == 48;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Bytes one plane takes on the wire: two a sample, rounded up to whole 512-byte blocks. 1864 x
// 1228 needs 4577984 bytes, which is 8941 blocks and 192 bytes, so it becomes 8942 blocks or
// 4578304 bytes, the last 320 of them padding. A zero width or height gives 0.
std::size_t planeSize(std::uint32_t w, std::uint32_t h) { return (std::size_t{w} * h * 2 + 511) / 512 * 512; }

std::atomic<unsigned> serialCounter{0};

// An empty serial gets the model name and a process-wide count, so the first CP-D70DW made this
// way is CP-D70DW0001, exactly 12 characters. A serial passed in is padded with spaces or cut to
// 12, the number of characters statusReply() has room for.
std::string serialFor(const MitsuModelInfo& info, std::string serial) {
  if (serial.empty()) serial = Format("%s%04u", info.name, ++serialCounter);
  serial.resize(12, ' ');
  return serial;
}

}  // namespace

// Takes the exact name, case included, and gives null for an unknown one; make() passes that on as
// a null printer.
const MitsuModelInfo* mitsuModelInfo(std::string_view name) {
  for (const auto& m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}
const MitsuModelInfo& mitsuModelInfo(MitsuModel model) {
  for (const auto& m : kModels)
    if (m.model == model) return m;
  return kModels[0];
}
std::vector<std::string> mitsuModelNames() {
  std::vector<std::string> v;
  for (const auto& m : kModels) v.emplace_back(m.name);
  return v;
}

// Turns ink into light: cyan, magenta and yellow become the inverse of red, green and blue.
// Dividing by 257 after adding 128 rounds 16 bits to 8, so 0 gives 255, 129 gives 254 and 65535
// gives 0. The sum is done in int and cannot wrap.
zelo::Data MitsuSheet::rgb() const {
  zelo::Data out(std::size_t{width} * height * 3);
  auto eight = [](std::uint16_t v) { return static_cast<std::uint8_t>(255 - (v + 128) / 257); };
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    out[i * 3] = eight(cyan[i]);
    out[i * 3 + 1] = eight(magenta[i]);
    out[i * 3 + 2] = eight(yellow[i]);
  }
  return out;
}

std::string MitsuSheet::settingsText() const {
  return Format("size: %u x %u\njob: %u\nquality: %u\nmecha: %u\novercoat: %u\nlayout: %u\n", width, height,
                static_cast<unsigned>(jobID), static_cast<unsigned>(quality), static_cast<unsigned>(mecha),
                static_cast<unsigned>(overcoat), static_cast<unsigned>(layout));
}

MitsuPrinter::MitsuPrinter(MitsuModel model, std::string serialNumber)
    : MitsuEngine(mitsuModelInfo(model).name, serialFor(mitsuModelInfo(model), std::move(serialNumber))),
      info_(mitsuModelInfo(model)) {}

std::unique_ptr<MitsuPrinter> MitsuPrinter::make(std::string_view modelName, std::string serialNumber) {
  const MitsuModelInfo* info = mitsuModelInfo(modelName);
  if (!info) return nullptr;
  return std::make_unique<MitsuPrinter>(info->model, std::move(serialNumber));
}

// The subtraction cannot wrap: parse() passes takeData() no more than this many bytes, and a job
// is closed as soon as its data is complete.
std::size_t MitsuPrinter::dataWanted() const { return job_ ? job_->dataSize - jobData_.size() : 0; }

void MitsuPrinter::takeData(const std::uint8_t* bytes, std::size_t size) {
  jobData_.insert(jobData_.end(), bytes, bytes + size);
  if (jobData_.size() == job_->dataSize) finishJob();
}

// Returns 0 for a message still incomplete, before arrived() is called: parse() offers the same
// bytes again once more have come, and logging earlier would count the message twice and use up
// planned errors.
std::size_t MitsuPrinter::message(const std::uint8_t* p, std::size_t available) {
  const std::string letters(p + 1, p + 4);
  if (letters == "V21") {
    arrived("V21");
    reply(statusReply());
    return 4;
  } else if (letters == "EWU") {
    arrived("EWU");
    // A repeated EWU during a wake-up does not restart the wait. advance() runs at once so that a
    // wake-up time of 0 takes effect with this message.
    if (sleeping_ && !waking_) {
      waking_ = true;
      wakeAt_ = dispatch::clock().now() + dispatch::secondsToDuration(wakeUpSeconds_);
      advance();
    }
    return 4;
  } else if (p[1] == 'V' && p[2] == '3' && p[3] == 0) {
    if (available < kMemoryCheckLength) return 0;
    arrived("V3");
    // Must come before memoryCheck(): a silence planned for this check then swallows its reply
    // too, while the size asked about is still recorded.
    memoryCheckArrived();
    memoryCheck(p);
    return kMemoryCheckLength;
  } else if (p[1] == 'Z' && p[2] == 'T' && p[3] == 1) {
    if (available < kHeaderLength) return 0;
    arrived("ZT");
    startJob(p);
    return kHeaderLength;
  }
  return unknownMessage(p);
}

std::string MitsuPrinter::messageName(const std::uint8_t* p, std::size_t) const {
  const std::string letters(p + 1, p + 4);
  if (letters == "V21" || letters == "EWU") return letters;
  if (p[1] == 'V' && p[2] == '3' && p[3] == 0) return "V3";
  if (p[1] == 'Z' && p[2] == 'T' && p[3] == 1) return "ZT";
  return {};
}

// Unset bytes stay zero. advance() comes first so that a wake-up now due shows in both the sleep
// flag and the state byte.
zelo::Data MitsuPrinter::statusReply() {
  advance();
  zelo::Data r(kStatusLength, 0);
  r[0] = 0xE4;
  r[1] = 'V';
  r[2] = '2';
  r[3] = '1';
  r[4] = dispatch::clock().now() < memoryFullUntil_ ? 1 : 0;
  r[5] = sleeping_ ? 1 : 0;
  // The serial takes every second byte from 40 to 62, with zeros between its characters.
  for (std::size_t i = 0; i < 12 && i < serial_.size(); ++i) r[40 + 2 * i] = static_cast<std::uint8_t>(serial_[i]);
  r[128] = stateLocked();
  r[131] = error_;
  r[144] = 1;
  r[145] = media_;
  // Big-endian, as are the prints left below: a roll of 400 is sent as 0x01 0x90.
  r[148] = static_cast<std::uint8_t>(fullRoll_ >> 8);
  r[149] = static_cast<std::uint8_t>(fullRoll_);
  r[150] = static_cast<std::uint8_t>(remaining_ >> 8);
  r[151] = static_cast<std::uint8_t>(remaining_);
  r.resize(statusLength_);
  return r;
}

bool MitsuPrinter::setStatusReplyLength(std::size_t bytes) {
  if (bytes < kStatusFields || bytes > kStatusLength) return false;
  std::lock_guard g(mutex_);
  statusLength_ = bytes;
  return true;
}

bool MitsuPrinter::canPrint(std::uint32_t width, std::uint32_t height) const {
  // Media codes 0 and 255 are treated as 15. Another code without a row in kSizes prints nothing.
  const std::uint8_t media = media_ == 0 || media_ == 255 ? 15 : media_;
  for (const auto& s : kSizes)
    if (s.media == media && s.width == width && s.height == height && (s.onCPD80 || info_.model == MitsuModel::CPD70DW))
      return true;
  return false;
}

// Answers with two separate flags, 1 in byte 3 for a full memory and 1 in byte 4 for a size the
// media or model cannot print. Wrong fixed bytes are logged as protocol errors, but the check is
// still answered.
void MitsuPrinter::memoryCheck(const std::uint8_t* m) {
  const std::uint32_t w = be16(m + 4), h = be16(m + 6);
  if (m[8] != 0 && m[8] != 2) protocolError(Format("memory check with overcoat %u", static_cast<unsigned>(m[8])));
  if (m[9] != 0) protocolError(Format("memory check ending in %u", static_cast<unsigned>(m[9])));
  // A malformed check asked about no size: the job after it is refused.
  checked_ = m[9] == 0 ? std::make_pair(w, h) : std::make_pair(0u, 0u);
  const bool full = dispatch::clock().now() < memoryFullUntil_;
  reply(zelo::Data{0xE4, 'V', '3', static_cast<std::uint8_t>(full ? 1 : 0),
                   static_cast<std::uint8_t>(canPrint(w, h) ? 0 : 1), 0});
}

// Opens a job even when it is refused, so that its data is read away and not parsed as messages.
// The size is tested first, and a misfit is the one refusal here that also sets error_.
void MitsuPrinter::startJob(const std::uint8_t* header) {
  Job job;
  job.header.assign(header, header + kHeaderLength);
  job.width = be16(header + 16);
  job.height = be16(header + 18);
  job.dataSize = 3 * planeSize(job.width, job.height);
  if (!canPrint(job.width, job.height)) {
    protocolError(Format("job %u x %u does not fit the media", job.width, job.height));
    error_ = 7;  // ImageData/Media MisMatch
    job.refused = true;
  } else if (dispatch::clock().now() < memoryFullUntil_) {
    protocolError("job sent while the memory is full");
    job.refused = true;
  } else if (auto why = refusal(header, job.width, job.height)) {
    protocolError(*why);
    job.refused = true;
  }
  // One memory check covers one job header, refused or not. It is cleared only here because
  // refusal() above still compares against it.
  checked_.reset();
  release(jobData_);
  if (job.dataSize == 0) job.refused = true;
  job_ = std::move(job);
  // A zero width or height announces no data, so takeData() would never run to close the job; the
  // bytes that follow are read as messages again.
  if (job_->dataSize == 0) job_.reset();
}

std::optional<std::string> MitsuPrinter::refusal(const std::uint8_t* h, std::uint32_t w, std::uint32_t rows) const {
  if (sleeping_) return "job sent while the printer sleeps";
  // A job with no memory check before it passes this test; only a check for a different size
  // refuses it.
  if (checked_ && *checked_ != std::make_pair(w, rows))
    return Format("job %u x %u after a memory check for %u x %u", w, rows, checked_->first, checked_->second);
  const unsigned quality = h[22], overcoat = h[41], layout = h[48];
  if (overcoat != 0 && overcoat != 2) return Format("job with overcoat %u", overcoat);
  // Quality depends on overcoat: overcoat 0 takes only quality 0, overcoat 2 takes only 3 or 4.
  if (overcoat == 0 ? quality != 0 : quality != 3 && quality != 4)
    return Format("job with quality %u under overcoat %u", quality, overcoat);
  if (h[32] != 1) return Format("job with mecha byte %u", static_cast<unsigned>(h[32]));
  const SizeLayout* size = nullptr;
  for (const auto& s : kSizeLayouts)
    if (s.width == w && s.height == rows) size = &s;
  if (size && std::find(size->layouts, size->layouts + size->count, layout) == size->layouts + size->count)
    return Format("job %u x %u with layout %u", w, rows, layout);
  for (std::size_t i = 0; i < kHeaderLength; ++i)
    if (!headerByteInUse(i) && h[i] != 0) return Format("job header byte %zu is %u", i, static_cast<unsigned>(h[i]));
  return std::nullopt;
}

void MitsuPrinter::finishJob() {
  // The job is taken out and closed before anything can return, so bytes after its data are parsed
  // as messages whether or not it prints.
  Job job = std::move(*job_);
  job_.reset();
  if (!jobPrints(job.refused)) return;
  auto sheet = std::make_shared<MitsuSheet>();
  const std::uint8_t* h = job.header.data();
  sheet->jobID = be16(h + 4);
  sheet->width = job.width;
  sheet->height = job.height;
  sheet->quality = h[22];
  sheet->mecha = h[32];
  sheet->overcoat = h[41];
  sheet->layout = h[48];
  sheet->header = std::move(job.header);
  const std::size_t n = std::size_t{job.width} * job.height, P = planeSize(job.width, job.height);
  // The order in which the planes arrive: yellow first, then magenta, then cyan, each starting P
  // bytes after the one before.
  std::vector<std::uint16_t>* planes[] = {&sheet->yellow, &sheet->magenta, &sheet->cyan};
  for (int k = 0; k < 3; ++k) {
    planes[k]->resize(n);
    const std::uint8_t* src = jobData_.data() + k * P;
    for (std::size_t i = 0; i < n; ++i) (*planes[k])[i] = be16(src + 2 * i);
    // Samples end at 2 * n and the rest up to P is padding. Data there is logged as a protocol
    // error, but the sheet still prints.
    if (std::any_of(src + 2 * n, src + P, [](std::uint8_t b) { return b != 0; }))
      protocolError(Format("plane %d has data in its padding", k));
  }
  sheet->data = std::move(jobData_);
  release(jobData_);
  // 0xFFFF means the count is not known and stays so. Zero cannot wrap here, since jobPrints() has
  // already stopped on an empty roll.
  if (remaining_ != 0xFFFF) --remaining_;
  printingUntil_ = dispatch::clock().now() + dispatch::secondsToDuration(secondsPerPrint_);
  // Only queues the sheet while the lock is held; receive() writes its files after letting the
  // lock go.
  printed(std::move(sheet));
}

// Sleep ends by comparing the clock when asked, with no timer, so sleeping_ can stay set past
// wakeAt_ until this runs.
void MitsuPrinter::advance() {
  if (waking_ && dispatch::clock().now() >= wakeAt_) sleeping_ = waking_ = false;
}

// ---- state

void MitsuPrinter::setSleeping(bool on) {
  std::lock_guard g(mutex_);
  sleeping_ = on;
  // Drops a wake-up under way; otherwise advance() would later end a sleep that was set after it.
  waking_ = false;
}
void MitsuPrinter::setWakeUpSeconds(double seconds) {
  std::lock_guard g(mutex_);
  // Applies from the next EWU that starts a wake-up; one under way keeps its wakeAt_.
  wakeUpSeconds_ = seconds;
}
void MitsuPrinter::setMemoryFullFor(double seconds) {
  std::lock_guard g(mutex_);
  memoryFullUntil_ = dispatch::clock().now() + dispatch::secondsToDuration(seconds);
}
void MitsuPrinter::setSecondsPerPrint(double seconds) {
  std::lock_guard g(mutex_);
  // A sheet already printing keeps the end time it was given.
  secondsPerPrint_ = seconds;
}
std::uint8_t MitsuPrinter::stateCode() const {
  std::lock_guard g(mutex_);
  return stateLocked();
}
// For callers that already hold mutex_, which cannot be locked twice by one thread; stateCode() is
// the locking form. Sleep takes precedence, so a sleeping printer gives 0 even before
// printingUntil_ has passed.
std::uint8_t MitsuPrinter::stateLocked() const {
  if (sleeping_) return 0;
  return dispatch::clock().now() < printingUntil_ ? 0x20 : 0x00;
}

}  // namespace emu
