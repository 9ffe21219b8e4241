#include "emulators/mitsubishi/MitsuD90Printer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "emulators/PngFile.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

using zelo::Format;

namespace emu {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kStatusLength = 192;

// What the printer prints on each media at 300 dpi: 6-inch sizes 1852 wide (6x4 1226 rows, two 6x4
// 2488, 6x6 1827, 6x8 2428, on 6x9 media also 6x8.5 2568 and 6x9 2729), 5-inch sizes 1550 wide
// (5x3.5 1076, 5x5 1527, 5x7 2128).
struct PrintSize {
  std::uint8_t media;
  std::uint32_t width, height;
};
constexpr PrintSize kSizes[] = {
    {1, 1550, 1076},
    {2, 1852, 1226},
    {4, 1550, 1076}, {4, 1550, 1527}, {4, 1550, 2128},
    {5, 1852, 1226}, {5, 1852, 2488}, {5, 1852, 1827}, {5, 1852, 2428}, {5, 1852, 2568}, {5, 1852, 2729},
    {15, 1852, 1226}, {15, 1852, 2488}, {15, 1852, 1827}, {15, 1852, 2428},
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::size_t planeSize(std::uint32_t w, std::uint32_t h) { return (std::size_t{w} * h * 2 + 511) / 512 * 512; }
bool isSection(const zelo::Data& setting) { return setting[10] == 0xFF; }

std::atomic<unsigned> serialCounter{0};

}  // namespace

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

MitsuD90Printer::MitsuD90Printer(std::string serialNumber) : serial_(std::move(serialNumber)) {
  if (serial_.empty()) serial_ = Format("CP-D90DW%04u", ++serialCounter);
}

std::string MitsuD90Printer::serialNumber() const {
  std::lock_guard g(mutex_);
  return serial_;
}

void MitsuD90Printer::receive(const std::uint8_t* bytes, std::size_t size) {
  std::vector<std::pair<std::shared_ptr<const MitsuD90Sheet>, unsigned>> printed;
  {
    std::lock_guard g(mutex_);
    in_.insert(in_.end(), bytes, bytes + size);
    const std::size_t before = sheets_.size();
    parse();
    for (std::size_t i = before; i < sheets_.size(); ++i) printed.emplace_back(sheets_[i], unsigned(i + 1));
  }
  for (const auto& [sheet, n] : printed) writeSheet(*sheet, n);
}

void MitsuD90Printer::protocolError(const std::string& text) {
  errors_.push_back(text);
  Logger::setError(Format("emulated CP-D90DW %s: protocol error: %s", serial_, text));
}

std::optional<zelo::Data> MitsuD90Printer::takeReply() {
  std::lock_guard g(mutex_);
  if (replies_.empty()) return std::nullopt;
  zelo::Data r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

void MitsuD90Printer::parse() {
  while (inPos_ < in_.size()) {
    if (job_) {
      const std::size_t take = std::min(job_->dataSize - jobData_.size(), in_.size() - inPos_);
      jobData_.insert(jobData_.end(), in_.begin() + std::ptrdiff_t(inPos_), in_.begin() + std::ptrdiff_t(inPos_ + take));
      inPos_ += take;
      if (jobData_.size() == job_->dataSize) finishJob();
      continue;
    }
    const std::uint8_t* p = in_.data() + inPos_;
    const std::size_t avail = in_.size() - inPos_;
    if (p[0] != 0x1B) {
      if (!resyncing_) protocolError("bytes outside a message");
      resyncing_ = true;
      auto next = std::find(in_.begin() + std::ptrdiff_t(inPos_ + 1), in_.end(), 0x1B);
      inPos_ = std::size_t(next - in_.begin());
      continue;
    }
    if (avail < 4) break;
    resyncing_ = false;
    const std::string letters(p + 1, p + 4);
    if (letters == "GD0") {
      if (avail < 7 || avail < std::size_t{7} + p[6]) break;
      const std::size_t count = p[6];
      if (count == 10) {
        // The reply's layout is that of these items in this order; another list would be read wrongly.
        static constexpr std::uint8_t kItems[] = {0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
        log_.push_back("GD0 status");
        if (!std::equal(std::begin(kItems), std::end(kItems), p + 7)) protocolError("status items in another order");
        reply(statusReply());
      } else if (count == 1 && p[7] == 0x28) {
        log_.push_back("GD0 job");
        reply(zelo::Data{0xE4, 'G', 'D', '0', std::uint8_t(nextJob_ >> 8), std::uint8_t(nextJob_)});
      } else {
        protocolError(Format("item list of %u items", unsigned(count)));
      }
      inPos_ += 7 + count;
    } else if (letters == "GD1") {
      if (avail < 8) break;
      log_.push_back("GD1");
      reply(zelo::Data{0xE4, 'G', 'D', '1', 128, 0, 0, 0});
      inPos_ += 8;
    } else if (letters == "GD3" || letters == "SP0") {
      if (avail < kBlock) break;
      zelo::Data block(p, p + kBlock);
      log_.push_back(letters);
      const bool full = dispatch::clock().now() < memoryFullUntil_;
      const bool fits = canPrint(block);
      if (letters == "GD3") {
        reply(zelo::Data{0xE4, 'G', 'D', '3', std::uint8_t(full ? 1 : 0), std::uint8_t(fits ? 0 : 1)});
      } else {
        if (!fits) protocolError(Format("print setting for %u x %u", unsigned(be16(&block[6])), unsigned(be16(&block[8]))));
        else setting_ = std::move(block);
        reply(zelo::Data{0xE4, 'G', 'D', '0', std::uint8_t(nextJob_ >> 8), std::uint8_t(nextJob_)});
        if (fits) ++nextJob_;
      }
      inPos_ += kBlock;
    } else if (letters == "EWU") {
      log_.push_back("EWU");
      sleeping_ = false;
      inPos_ += 4;
    } else if (p[1] == 'Z' && p[2] == 'T' && p[3] == 1) {
      if (avail < kBlock) break;
      log_.push_back("ZT");
      startJob(p);
      inPos_ += kBlock;
    } else {
      protocolError(Format("unknown message %02X %02X %02X %02X", p[0], p[1], p[2], p[3]));
      inPos_ += 1;
      resyncing_ = true;
    }
  }
  in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(inPos_));
  inPos_ = 0;
}

zelo::Data MitsuD90Printer::statusReply() const {
  zelo::Data r(kStatusLength, 0);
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

bool MitsuD90Printer::canPrint(const zelo::Data& b) const {
  const std::uint8_t media = media_ == 0 || media_ == 255 ? 15 : media_;
  const std::uint32_t w = be16(&b[6]), h = be16(&b[8]);
  if (isSection(b)) {
    // Sections of a 6 x 14 (2) or 6 x 20 (3) panorama: 2428 rows each, the last 2404 or 2380, 600 rows overlapping.
    const unsigned S = b[60], n = b[61];
    const std::uint32_t last = S == 3 ? 2380 : 2404;
    return media == 15 && w == 1852 && (S == 2 || S == 3) && n >= 1 && n <= S && h == (n < S ? 2428u : last) &&
           be16(&b[62]) == 2428 && be16(&b[64]) == last && be16(&b[68]) == 600;
  }
  for (const auto& s : kSizes)
    if (s.media == media && s.width == w && s.height == h) return true;
  return false;
}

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
  }
  jobData_.clear();
  job_ = std::move(job);
  if (job_->dataSize == 0) job_.reset();
}

void MitsuD90Printer::finishJob() {
  Job job = std::move(*job_);
  job_.reset();
  log_.push_back("data");
  if (job.refused) return;
  if (error_ != 0) {
    protocolError("job sent while the printer reports an error");
    return;
  }
  if (remaining_ == 0) {
    error_ = 8;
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
    const std::size_t used = std::size_t{job.width} * job.height * 6;
    if (std::any_of(jobData_.begin() + std::ptrdiff_t(used), jobData_.end(), [](std::uint8_t b) { return b != 0; }))
      protocolError("panorama section with data in its padding");
  }
  sheet->setting = std::move(job.setting);
  sheet->header = std::move(job.header);
  sheet->data = std::move(jobData_);
  jobData_.clear();
  if (remaining_ != 0xFFFF && sheet->section == sheet->sections) remaining_ -= std::min<std::uint16_t>(remaining_, std::max<std::uint16_t>(sheet->copies, 1));
  sheets_.push_back(std::move(sheet));
}

void MitsuD90Printer::writeSheet(const MitsuD90Sheet& sheet, unsigned number) const {
  const char* folder = std::getenv("ZELO_USB_EMULATE_OUT");
  if (!folder || !*folder) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string serial = serialNumber();
  for (char& c : serial)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  const fs::path png = fs::path(folder) / Format("CP-D90DW-%s-%04u.png", serial, number);
  fs::path text = png;
  text.replace_extension(".txt");
  std::string error;
  if (!writeRgbPng(png.string(), sheet.width, sheet.height, sheet.rgb(), &error)) {
    Logger::setError(Format("emulated CP-D90DW: cannot write %s: %s", png.string(), error));
    return;
  }
  const std::string settings = Format("printer: CP-D90DW %s\nsheet: %u\n", serialNumber(), number) + sheet.settingsText();
  FILE* f = std::fopen(text.string().c_str(), "w");
  if (!f || std::fwrite(settings.data(), 1, settings.size(), f) != settings.size())
    Logger::setError(Format("emulated CP-D90DW: cannot write %s", text.string()));
  if (f) std::fclose(f);
}

std::vector<std::string> MitsuD90Printer::receivedMessages() const {
  std::lock_guard g(mutex_);
  return log_;
}
void MitsuD90Printer::clearReceivedMessages() {
  std::lock_guard g(mutex_);
  log_.clear();
}
std::vector<std::string> MitsuD90Printer::protocolErrors() const {
  std::lock_guard g(mutex_);
  return errors_;
}
std::vector<std::shared_ptr<const MitsuD90Sheet>> MitsuD90Printer::sheets() const {
  std::lock_guard g(mutex_);
  return sheets_;
}
void MitsuD90Printer::setMedia(std::uint8_t mediaCode, std::uint16_t fullRoll) {
  std::lock_guard g(mutex_);
  media_ = mediaCode;
  fullRoll_ = remaining_ = fullRoll;
  if (error_ == 8) error_ = 0;
}
void MitsuD90Printer::setRemainingPrints(std::uint16_t prints) {
  std::lock_guard g(mutex_);
  remaining_ = prints;
}
std::uint16_t MitsuD90Printer::remainingPrints() const {
  std::lock_guard g(mutex_);
  return remaining_;
}
void MitsuD90Printer::setError(std::uint8_t code) {
  std::lock_guard g(mutex_);
  error_ = code;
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
  firmware_.resize(24, 0);
}

}  // namespace emu
