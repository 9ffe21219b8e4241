#pragma once
// A software Mitsubishi CP-D70DW or CP-D80DW. It takes the bytes the host writes to the bulk-OUT pipe
// and produces what the printer sends back on the bulk-IN pipe; it knows nothing of USB. Its reading
// of the protocol is its own, from the printer's description, not the driver's:
// - every message is 0x1B and three letters; every reply 0xE4 and the same letters, one transfer of
//   a fixed length; numbers big-endian;
// - ESC V 2 1: the 192-byte status, or shorter down to its last field when told (memory status at 4,
//   sleep flag at 5, the serial number as 12 UTF-16LE code units at 40, state at 128, error at 131,
//   media brand at 144, media code at 145, prints of a full roll at 148, prints left at 150, 0xFFFF
//   while not known);
// - ESC E W U: wake up, no reply;
// - ESC V 3 0, width, height, overcoat, 0: the memory check, answered E4 56 33, buffer full, size
//   refused, 0; a size is refused unless the model can print it on the loaded media;
// - ESC Z T 1: the 512-byte job header (job number at 4, width at 16, height at 18, quality at 22,
//   1 at 32, overcoat at 41, layout at 48), then the print data: three planes (yellow, magenta,
//   cyan) of width x height big-endian 16-bit values, each padded with zeros to a multiple of 512.
// A job the printer cannot take is read away and not printed, a protocol error: a size it refuses
// ("ImageData/Media MisMatch", 7), a job sent while its memory is full or while it sleeps and was
// never woken, a size other than its memory check asked about (or after a check that did not end in
// a zero byte), an overcoat other than 0 or 2, a quality other than 0 under no overcoat or 3 or 4
// under the matte one, a layout byte that is not the size's (1 for 1864 x 2730; 5 or 128 for 1228
// rows; 16, 32, 64 for the 5-inch sizes; 0 for the rest), anything but zeros in the bytes the header
// leaves free. A status query that comes while the planes are still short refuses the job (7) and
// is answered. Printing a sheet with no prints left is "Paper End" (8). Anything else is a protocol
// error, and the bytes up to the next 0x1B are skipped.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/mitsubishi/MitsuEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/plist/Value.h"

namespace emu {

enum class MitsuModel { CPD70DW, CPD80DW };

struct MitsuModelInfo {
  MitsuModel model;
  const char* name;  // "CP-D80DW"
  std::uint16_t vendorID;
  std::uint16_t productID;
};

const MitsuModelInfo* mitsuModelInfo(std::string_view name);
const MitsuModelInfo& mitsuModelInfo(MitsuModel model);
std::vector<std::string> mitsuModelNames();

// A printed sheet, as the header and the planes gave it.
struct MitsuSheet {
  std::uint16_t jobID = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t quality = 0, mecha = 0, overcoat = 0, layout = 0;
  // width x height 16-bit values each, top row first.
  std::vector<std::uint16_t> yellow, magenta, cyan;
  zelo::Data header;  // the 512 bytes as received
  zelo::Data data;    // the print data as received, padding included
  // R, G, B = 255 - C, M, Y in 8 bits per pixel, top row first.
  zelo::Data rgb() const;
  std::string settingsText() const;
};

inline std::size_t historyBytes(const std::shared_ptr<const MitsuSheet>& s) {
  return 2 * (s->yellow.size() + s->magenta.size() + s->cyan.size()) + s->header.size() + s->data.size();
}

// The messages it names: "V21", "EWU", "V3", "ZT", "data".
class MitsuPrinter : public MitsuEngine<MitsuSheet> {
 public:
  // An empty serial number gives one made from the model's name and a running number (12 characters).
  explicit MitsuPrinter(MitsuModel model, std::string serialNumber = {});
  static std::unique_ptr<MitsuPrinter> make(std::string_view modelName, std::string serialNumber = {});

  const MitsuModelInfo& modelInfo() const { return info_; }

  // ---- state (the roll and errors: MitsuEngine)
  // Standby: the sleep flag until a wake-up message; it then takes seconds to wake.
  void setSleeping(bool on);
  void setWakeUpSeconds(double seconds);
  // The memory check answers full for the next seconds of the clock.
  void setMemoryFullFor(double seconds);
  // How long a sheet prints; STATUS answers 0x20 meanwhile, else 0.
  void setSecondsPerPrint(double seconds);
  // The status reply cut to bytes, as a printer that ends it after its last field (152 to 192);
  // false for a length outside those.
  bool setStatusReplyLength(std::size_t bytes);
  std::uint8_t stateCode() const;

 private:
  struct Job {
    zelo::Data header;
    std::uint32_t width = 0, height = 0;
    std::size_t dataSize = 0;
    bool refused = false;
  };
  std::size_t dataWanted() const override;
  void takeData(const std::uint8_t* bytes, std::size_t size) override;
  bool isStatusQuery(const std::uint8_t* b, std::size_t n) const override {
    return n == 4 && b[0] == 0x1B && b[1] == 'V' && b[2] == '2' && b[3] == '1';
  }
  void dropJob() override {
    job_.reset();
    release(jobData_);
  }
  std::size_t jobHeldBytes() const override { return jobData_.capacity(); }
  // Why the printer refuses the job of this header, or none.
  std::optional<std::string> refusal(const std::uint8_t* header, std::uint32_t width, std::uint32_t height) const;
  std::size_t message(const std::uint8_t* p, std::size_t available) override;
  std::string messageName(const std::uint8_t* p, std::size_t available) const override;
  void beforeInput() override { advance(); }
  zelo::Data statusReply();
  void memoryCheck(const std::uint8_t* m);
  void startJob(const std::uint8_t* header);
  void finishJob();
  bool canPrint(std::uint32_t width, std::uint32_t height) const;
  void advance();
  std::uint8_t stateLocked() const;

  const MitsuModelInfo& info_;
  std::optional<Job> job_;  // header taken, data being received
  zelo::Data jobData_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> checked_;  // the size the last memory check asked about

  bool sleeping_ = false, waking_ = false;
  double wakeUpSeconds_ = 0;
  dispatch::TimePoint wakeAt_{};
  dispatch::TimePoint memoryFullUntil_{};
  dispatch::TimePoint printingUntil_{};
  double secondsPerPrint_ = 0;
  std::size_t statusLength_ = 192;
};

}  // namespace emu
