/*
 * Plays the printer's side of the CP-D90DW protocol: message() recognises a command, acts on it
 * and returns how many bytes it used, and takeData() gathers the image data that follows a job
 * header. A print runs through SP0, which checks and stores one setting, then ZT, which turns it
 * into a job, then the data, whose last byte leads to finishJob() and a sheet. setting_, job_ and
 * panorama_ carry the state between these steps, so their order matters. Errors can also be armed
 * to show only at the second status query after a sheet.
 */
#include "emulators/mitsubishi/MitsuD90Printer.h"

#include <algorithm>
#include <atomic>

#include "platform/base/Format.h"
#include "support/Logger.h"

using zelo::Format;

namespace emu {

namespace {

constexpr std::size_t kBlock = 512;
// The status reply's fields end with the prints left at 57 and 58; a printer pads it or not.
constexpr std::size_t kStatusFields = 59;
constexpr std::size_t kStatusLength = 192;

// What the printer prints on each media at 300 dpi: 6-inch sizes 1852 wide (6x4 1226 rows, two 6x4
// 2488, 6x6 1827, 6x8 2428, on 6x9 media also 6x8.5 2568 and 6x9 2729), 5-inch sizes 1550 wide
// (5x3.5 1076, 5x5 1527, 5x7 2128).
struct PrintSize {
  std::uint8_t media;
  std::uint32_t width, height;
};
// canPrint() looks for an exact match of media, width and height here; panorama sections are
// checked by their own rule instead.
constexpr PrintSize kSizes[] = {
    {1, 1550, 1076},
    {2, 1852, 1226},
    {4, 1550, 1076}, {4, 1550, 1527}, {4, 1550, 2128},
    {5, 1852, 1226}, {5, 1852, 2488}, {5, 1852, 1827}, {5, 1852, 2428}, {5, 1852, 2568}, {5, 1852, 2729},
    {15, 1852, 1226}, {15, 1852, 2488}, {15, 1852, 1827}, {15, 1852, 2428},
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Two bytes per pixel, rounded up to whole 512-byte blocks: 1852 x 2428 needs 8993312 bytes and
// becomes 8993792. Widening to size_t first keeps the product out of 32-bit arithmetic.
std::size_t planeSize(std::uint32_t w, std::uint32_t h) { return (std::size_t{w} * h * 2 + 511) / 512 * 512; }
bool isSection(const zelo::Data& setting) { return setting[10] == 0xFF; }

// Shared by all printers of the process, so those made without a serial number get different ones;
// atomic because they may be made on several threads.
std::atomic<unsigned> serialCounter{0};

}  // namespace

// Plain pages already hold 8-bit RGB and are copied without what may follow the pixels. Panorama
// sections hold three inverted big-endian 16-bit values per pixel, scaled with rounding: 0 gives
// 255, 32768 gives 127 and 65535 gives 0.
zelo::Data MitsuD90Sheet::rgb() const {
  const std::size_t n = std::size_t{width} * height;
  if (sections == 0) return zelo::Data(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n * 3));
  zelo::Data out(n * 3);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) out[i * 3 + k] = static_cast<std::uint8_t>(255 - (be16(&data[i * 6 + 2 * k]) + 128) / 257);
  return out;
}

std::string MitsuD90Sheet::settingsText() const {
  return Format("size: %u x %u\njob: %u\ncopies: %u\novercoat: %u\nquality: %u\nsection: %u of %u\n", width, height,
                unsigned(jobID), unsigned(copies), unsigned(overcoat), unsigned(quality), unsigned(section),
                unsigned(sections));
}

MitsuD90Printer::MitsuD90Printer(std::string serialNumber)
    : MitsuEngine("CP-D90DW", serialNumber.empty() ? Format("CP-D90DW%04u", ++serialCounter) : std::move(serialNumber)) {}

std::size_t MitsuD90Printer::dataWanted() const { return job_ ? job_->dataSize - jobData_.size() : 0; }

// Needs a job under way and no more bytes than dataWanted() tells, because the job ends only when
// the sizes are exactly equal.
void MitsuD90Printer::takeData(const std::uint8_t* bytes, std::size_t size) {
  jobData_.insert(jobData_.end(), bytes, bytes + size);
  if (jobData_.size() == job_->dataSize) finishJob();
}

// Returns the length of the message handled, or 0 while its end has not arrived yet; nothing is
// changed or answered in that case. At least four bytes must be readable at p.
std::size_t MitsuD90Printer::message(const std::uint8_t* p, std::size_t available) {
  const std::string letters(p + 1, p + 4);
  if (letters == "GD0") {
    // Byte 6 counts the items that follow the 7-byte head, so a status query with its 10 items is
    // 17 bytes long.
    if (available < 7 || available < std::size_t{7} + p[6]) return 0;
    const std::size_t count = p[6];
    if (count == 10) {
      // The reply's layout is that of these items in this order; another list would be read wrongly.
      static constexpr std::uint8_t kItems[] = {0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
      arrived("GD0 status");
      // Another order is reported as an error, yet the reply still goes out in the one fixed
      // layout.
      if (!std::equal(std::begin(kItems), std::end(kItems), p + 7)) protocolError("status items in another order");
      // The first status after the sheet still tells of the sheet it took; the state comes after.
      if (stateDueInQueries_ != 0 && --stateDueInQueries_ == 0) {
        // The count starts at 2 when a sheet ends: the first query lowers it to 1 and the second
        // to 0, so this second reply is the first to show the new state.
        error_ = stateError_;
        sleeping_ = stateSleeping_;
        // Paper end also empties the roll, so the same reply shows the error together with no
        // prints left.
        if (error_ == kPaperEnd) remaining_ = 0;
      }
      reply(statusReply());
    } else if (count == 1 && p[7] == 0x28) {
      arrived("GD0 job");
      reply(zelo::Data{0xE4, 'G', 'D', '0', std::uint8_t(nextJob_ >> 8), std::uint8_t(nextJob_)});
    } else {
      protocolError(Format("item list of %u items", unsigned(count)));
    }
    return 7 + count;
  } else if (letters == "GD1") {
    if (available < 8) return 0;
    arrived("GD1");
    reply(zelo::Data{0xE4, 'G', 'D', '1', 128, 0, 0, 0});
    return 8;
  } else if (letters == "GD3" || letters == "SP0") {
    if (available < kBlock) return 0;
    zelo::Data block(p, p + kBlock);
    arrived(letters);
    // A time on the clock rather than a flag, so the memory becomes free again without any further
    // call.
    const bool full = dispatch::clock().now() < memoryFullUntil_;
    const bool fits = canPrint(block);
    const std::optional<std::string> tooFew = copiesRefusal(block);
    if (letters == "GD3") {
      memoryCheckArrived();
      // GD3 only asks: byte 4 tells whether the memory is full and byte 5 whether the setting
      // cannot be printed. Nothing is stored, and the job number stays.
      reply(zelo::Data{0xE4, 'G', 'D', '3', std::uint8_t(full ? 1 : 0), std::uint8_t(fits && !tooFew ? 0 : 1)});
    } else {
      std::optional<std::string> why =
          !fits    ? Format("print setting for %u x %u", unsigned(be16(&block[6])), unsigned(be16(&block[8])))
          : tooFew ? tooFew
                   : settingRefusal(block);
      if (why) {
        protocolError(*why);
      } else {
        // A page between sections ends the panorama; a section moves it on only once it printed.
        if (!isSection(block)) panorama_.reset();
        setting_ = std::move(block);
      }
      // A refused setting is answered too, but uses up no job number. After an accepted one the
      // number moves on, which is why finishJob() takes nextJob_ - 1.
      reply(zelo::Data{0xE4, 'G', 'D', '0', std::uint8_t(nextJob_ >> 8), std::uint8_t(nextJob_)});
      if (!why) ++nextJob_;
    }
    return kBlock;
  } else if (letters == "EWU") {
    arrived("EWU");
    sleeping_ = false;
    return 4;
  } else if (p[1] == 'Z' && p[2] == 'T' && p[3] == 1) {
    // Only the header block is used up here; startJob() sets the size of the data that takeData()
    // then collects.
    if (available < kBlock) return 0;
    arrived("ZT");
    startJob(p);
    return kBlock;
  }
  return unknownMessage(p);
}

// Names a message as message() logs it but changes nothing, so it can be asked about any transfer.
// A GD0 with another item list stays plain "GD0", and unknown letters give an empty name. At least
// four bytes must be readable at p.
std::string MitsuD90Printer::messageName(const std::uint8_t* p, std::size_t available) const {
  const std::string letters(p + 1, p + 4);
  if (letters == "GD0") {
    if (available >= 7 && p[6] == 10) return "GD0 status";
    if (available >= 8 && p[6] == 1 && p[7] == 0x28) return "GD0 job";
    return letters;
  }
  if (letters == "GD1" || letters == "GD3" || letters == "SP0" || letters == "EWU") return letters;
  if (p[1] == 'Z' && p[2] == 'T' && p[3] == 1) return "ZT";
  return {};
}

// The highest byte written is 58, which is why setStatusReplyLength() takes no length below 59;
// what lies beyond the fields stays zero. Counts are written high byte first.
zelo::Data MitsuD90Printer::statusReply() const {
  zelo::Data r(statusLength_, 0);
  r[0] = 0xE4, r[1] = 'G', r[2] = 'D', r[3] = '0';
  r[4] = sleeping_ ? 1 : 0;
  std::copy(firmware_.begin(), firmware_.end(), r.begin() + 5);
  r[37] = std::uint8_t(mecha_ >> 8), r[38] = std::uint8_t(mecha_);
  r[40] = error_;
  r[51] = 1;
  r[52] = media_;
  r[55] = std::uint8_t(fullRoll_ >> 8), r[56] = std::uint8_t(fullRoll_);
  r[57] = std::uint8_t(remaining_ >> 8), r[58] = std::uint8_t(remaining_);
  return r;
}

std::optional<std::string> MitsuD90Printer::copiesRefusal(const zelo::Data& b) const {
  // A panorama is one print, counted at its last section.
  const unsigned copies = isSection(b) ? 1 : b[13];
  // 65535 stands for an unknown count and refuses nothing. A single copy passes whatever is left,
  // while 5 copies with 3 prints left are refused.
  if (remaining_ == 0xFFFF || copies <= 1 || copies <= remaining_) return std::nullopt;
  return Format("print setting for %u copies with %u prints left", copies, unsigned(remaining_));
}

bool MitsuD90Printer::canPrint(const zelo::Data& b) const {
  // With media 0 or 255 the setting is judged as if media 15 were loaded.
  const std::uint8_t media = media_ == 0 || media_ == 255 ? 15 : media_;
  const std::uint32_t w = be16(&b[6]), h = be16(&b[8]);
  if (isSection(b)) {
    // Sections of a 6 x 14 (2) or 6 x 20 (3) panorama: 2428 rows each, the last 2404 or 2380, 600 rows overlapping.
    const unsigned S = b[60], n = b[61];
    const std::uint32_t last = S == 3 ? 2380 : 2404;
    // For three sections the heights must be 2428, 2428 and 2380, for two 2428 and 2404. The
    // setting has to repeat both heights and the overlap, and these must agree with the section's
    // own size.
    return media == 15 && w == 1852 && (S == 2 || S == 3) && n >= 1 && n <= S && h == (n < S ? 2428u : last) &&
           be16(&b[62]) == 2428 && be16(&b[64]) == last && be16(&b[68]) == 600;
  }
  for (const auto& s : kSizes)
    if (s.media == media && s.width == w && s.height == h) return true;
  return false;
}

// Runs after canPrint() and copiesRefusal() have passed, and gives the first reason found, or
// nothing if the setting may be stored.
std::optional<std::string> MitsuD90Printer::settingRefusal(const zelo::Data& b) const {
  if (b[4] != 0 || b[5] != 0x33) return Format("print setting with bytes 4 and 5 %02X %02X", unsigned(b[4]), unsigned(b[5]));
  // One setting waits at a time; startJob() takes it away and so makes room for the next.
  if (setting_) return "a second print setting before the job of the first";
  if (!isSection(b)) {
    if (b[13] == 0) return "print setting for no copies";
    if ((b[48] != 0 && b[48] != 2) || (b[49] != 0 && b[49] != 2))
      return Format("print setting with overcoat %u and quality %u", unsigned(b[48]), unsigned(b[49]));
    return std::nullopt;
  }
  if (b[13] != 0 || b[49] != 2 || b[58] != 1 || b[71] != 0x0C || b[73] != 6)
    return Format("panorama section with copies %u, bytes 49 %u, 58 %u, 71 %u, 73 %u", unsigned(b[13]), unsigned(b[49]),
                  unsigned(b[58]), unsigned(b[71]), unsigned(b[73]));
  const unsigned S = b[60], n = b[61];
  // Section 1 may begin a panorama at any time. A later one must continue the one under way: after
  // 1 of 3 has printed, 2 of 3 is accepted, but 3 of 3 or 2 of 2 is not.
  if (n != 1 && !(panorama_ && panorama_->sections == S && panorama_->next == n))
    return panorama_ ? Format("panorama section %u of %u where section %u of %u was due", n, S, unsigned(panorama_->next),
                              unsigned(panorama_->sections))
                     : Format("panorama section %u of %u without the sections before it printed", n, S);
  return std::nullopt;
}

std::optional<std::string> MitsuD90Printer::headerRefusal(const std::uint8_t* h) const {
  if (sleeping_) return "job sent while the printer sleeps";
  if (h[5] != 0x09) return Format("job header byte 5 is %u", unsigned(h[5]));
  // From byte 4 on, everything must be zero except byte 5 and the width and height in bytes 10 to
  // 13.
  for (std::size_t i = 4; i < kBlock; ++i)
    if (i != 5 && (i < 10 || i > 13) && h[i] != 0) return Format("job header byte %zu is %u", i, unsigned(h[i]));
  return std::nullopt;
}

// A refused job is still kept with its data size, so dataWanted() goes on asking for its bytes and
// finishJob() learns of the refusal. Without a setting the size is taken as 3 bytes per pixel.
void MitsuD90Printer::startJob(const std::uint8_t* header) {
  Job job;
  job.header.assign(header, header + kBlock);
  job.width = be16(header + 10);
  job.height = be16(header + 12);
  if (!setting_) {
    protocolError("job without a print setting");
    job.refused = true;
    job.dataSize = std::size_t{job.width} * job.height * 3;
  } else {
    job.setting = *setting_;
    // A setting serves one job, even if that job is refused below.
    setting_.reset();
    job.dataSize = isSection(job.setting) ? 3 * planeSize(job.width, job.height) : std::size_t{job.width} * job.height * 3;
    if (be16(&job.setting[6]) != job.width || be16(&job.setting[8]) != job.height) {
      protocolError(Format("job %u x %u under a print setting of another size", job.width, job.height));
      job.refused = true;
    }
  }
  if (dispatch::clock().now() < memoryFullUntil_) {
    protocolError("job sent while the memory is full");
    job.refused = true;
  } else if (auto why = headerRefusal(header)) {
    protocolError(*why);
    job.refused = true;
  }
  // takeData() compares the size of the whole buffer with the job's, so bytes left from an earlier
  // job would end this one too soon.
  release(jobData_);
  job_ = std::move(job);
  // A width or height of 0 leaves no data to wait for, so the job is dropped at once and no sheet
  // comes of it.
  if (job_->dataSize == 0) job_.reset();
}

void MitsuD90Printer::finishJob() {
  // The job is taken out first, so dataWanted() is 0 again whichever way this function returns.
  Job job = std::move(*job_);
  job_.reset();
  if (!jobPrints(job.refused)) return;
  // 0 means nothing is armed; otherwise each job that gets this far lowers the count, and the one
  // that brings it to 0 is lost.
  if (failWhilePrintingIn_ != 0 && --failWhilePrintingIn_ == 0) {
    // Taken, then lost on its way through the printer: the section due is still this one.
    stateDueInQueries_ = 2;
    stateError_ = failWhilePrintingError_;
    // The delayed change sets error and sleep together, so the present sleep state is copied to
    // leave it as it is.
    stateSleeping_ = sleeping_;
    release(jobData_);
    return;
  }
  auto sheet = std::make_shared<MitsuD90Sheet>();
  sheet->jobID = std::uint16_t(nextJob_ - 1);
  sheet->width = job.width;
  sheet->height = job.height;
  sheet->copies = job.setting[13];
  sheet->overcoat = job.setting[48];
  sheet->quality = job.setting[49];
  if (isSection(job.setting)) {
    sheet->sections = job.setting[60];
    sheet->section = job.setting[61];
    // The pixels lie together at the front, 6 bytes each, and the padding of all three planes
    // follows at the end: 1440 bytes for 1852 x 2428.
    const std::size_t used = std::size_t{job.width} * job.height * 6;
    if (std::any_of(jobData_.begin() + std::ptrdiff_t(used), jobData_.end(), [](std::uint8_t b) { return b != 0; }))
      protocolError("panorama section with data in its padding");
  }
  sheet->setting = std::move(job.setting);
  sheet->header = std::move(job.header);
  sheet->data = std::move(jobData_);
  release(jobData_);
  // Plain pages have section and sections both 0, so they count here, as does the last section of
  // a panorama. Its copies are 0 and count as 1; the count stops at 0 rather than wrapping round.
  if (remaining_ != 0xFFFF && sheet->section == sheet->sections) remaining_ -= std::min<std::uint16_t>(remaining_, std::max<std::uint16_t>(sheet->copies, 1));
  if (sheet->sections == 0 || sheet->section == sheet->sections) panorama_.reset();
  else panorama_ = Panorama{sheet->sections, std::uint8_t(sheet->section + 1)};
  printed(std::move(sheet));
  // The sheet that brings the count to 0 is still printed; its state shows at the second status
  // query after it.
  if (sheetsUntilState_ != 0 && --sheetsUntilState_ == 0) stateDueInQueries_ = 2;
}

void MitsuD90Printer::setStateAfterSheets(std::size_t n, std::uint8_t error, bool sleeping) {
  std::lock_guard g(mutex_);
  sheetsUntilState_ = n;
  stateError_ = error;
  stateSleeping_ = sleeping;
}

// The count starts with the next job to finish, so 1 means that one; 0 disarms it.
void MitsuD90Printer::failSheetWhilePrinting(std::size_t nth, std::uint8_t error) {
  std::lock_guard g(mutex_);
  failWhilePrintingIn_ = nth;
  failWhilePrintingError_ = error;
}

bool MitsuD90Printer::setStatusReplyLength(std::size_t bytes) {
  if (bytes < kStatusFields || bytes > kStatusLength) return false;
  std::lock_guard g(mutex_);
  statusLength_ = bytes;
  return true;
}

void MitsuD90Printer::setMechanicalStatus(std::uint16_t status) {
  std::lock_guard g(mutex_);
  mecha_ = status;
}
void MitsuD90Printer::setSleeping(bool on) {
  std::lock_guard g(mutex_);
  sleeping_ = on;
}
void MitsuD90Printer::setMemoryFullFor(double seconds) {
  std::lock_guard g(mutex_);
  memoryFullUntil_ = dispatch::clock().now() + dispatch::secondsToDuration(seconds);
}
void MitsuD90Printer::setFirmware(const std::string& entries24) {
  std::lock_guard g(mutex_);
  firmware_.assign(entries24.begin(), entries24.end());
  // Shorter text is filled with zeros and longer text cut, so the copy in statusReply() covers
  // bytes 5 to 28 and stays clear of the fields after it.
  firmware_.resize(24, 0);
}

}  // namespace emu
