#pragma once
// A software Mitsubishi CP-D90DW, fed the host's bulk-OUT bytes and answering on the bulk-IN pipe.
// Its reading of the CP-D90DW protocol, its own and not the driver's:
// - ESC G D 0 with a count and that many item codes: the 10-item status list is answered with its
//   fields, 59 bytes, padded with zeros up to 192 when told (sleep flag at 4, three 8-byte firmware
//   entries at 5, mechanical status at 37, error at 40, media brand at 51, media code at 52, prints of
//   a full roll at 55, prints left at 57, 0xFFFF while not known); item 0x28
//   alone asks the next job number, answered E4 G D 0 and the number. Every request is answered, so a
//   request sent twice is answered twice.
// - ESC G D 1 0 0 and a job number: that job's status, 8 bytes.
// - A 512-byte block ESC G D 3 (memory check) or ESC S P 0 (print setting): width at 6, height at 8,
//   copies at 13; a panorama section carries 0xFF at 10, the section count at 60, its number at 61,
//   the full and last rows at 62 and 64 and the overlap at 68. The memory check answers E4 G D 3 and
//   two bytes (1, 0: memory full; 0, 1: the printer cannot print that: a size its media does not
//   give, or more copies than the prints left on a roll whose count it knows); the print setting
//   E4 G D 0 and the job number it gives the job.
// - ESC Z T 1, a 512-byte header (width at 10, height at 12), then the data: w x h x 3 bytes of 8-bit
//   RGB for a page; for a panorama section three 16-bit samples a pixel (cyan, magenta, yellow, each
//   big-endian) followed by zeros up to 3 x ((w x h x 2 + 511) / 512 x 512) bytes.
// Refused, a protocol error, the job read away and not printed: a job without a print setting before
// it or whose size differs from its setting; a job sent while the printer sleeps; a print setting
// whose byte 4 is not 0 or byte 5 not 0x33, a second one before the job of the first, one for no
// copies or for more copies than the prints left, an overcoat or quality byte other than 0 or 2; a panorama section whose fixed bytes are
// not its own (copies 0, 2 at 49, 1 at 58, 0x0C at 71, 6 at 73) or that does not follow the section
// before it of the same panorama once that one printed (section 1 begins one; a section that did not
// print is the one due still); a header whose byte 5 is not 9 or whose free
// bytes are not zero. A status query that comes while a job's data is still short refuses the job
// (error 7) and is answered.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulators/mitsubishi/MitsuEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/plist/Value.h"

namespace emu {

struct MitsuD90Sheet {
  std::uint16_t jobID = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t copies = 0, overcoat = 0, quality = 0;
  std::uint8_t section = 0, sections = 0;  // 0, 0 for a page that is no panorama section
  zelo::Data setting;                      // the 512-byte print setting as received
  zelo::Data header;
  zelo::Data data;  // as received
  zelo::Data rgb() const;  // 8 bits a component, top row first
  std::string settingsText() const;
};

inline std::size_t historyBytes(const std::shared_ptr<const MitsuD90Sheet>& s) {
  return s->setting.size() + s->header.size() + s->data.size();
}

// The messages it names: "GD0 status", "GD0 job", "GD1", "GD3", "SP0", "ZT", "data", "EWU".
class MitsuD90Printer : public MitsuEngine<MitsuD90Sheet> {
 public:
  static constexpr std::uint16_t kVendorID = 0x06D3, kProductID = 0x3B60;
  explicit MitsuD90Printer(std::string serialNumber = {});

  // ---- state (the roll and errors: MitsuEngine)
  void setMechanicalStatus(std::uint16_t status);
  void setSleeping(bool on);
  void setMemoryFullFor(double seconds);
  void setFirmware(const std::string& entries24);  // the 24 bytes of the three entries
  // The status reply padded with zeros to bytes (59, its fields alone, at first; at most 192); false
  // for a length outside those.
  bool setStatusReplyLength(std::size_t bytes);
  // Once n more sheets (a panorama section counts as one) have printed, the printer reports error
  // (0: none) and goes to standby: a roll running out, or sleep, between two sections. The status it
  // gives first after the n-th sheet still takes that sheet; the state comes with the next one.
  void setStateAfterSheets(std::size_t n, std::uint8_t error, bool sleeping);
  // The nth sheet from now whose data comes whole (a panorama section counts as one) fails while it
  // prints: a jam, or a roll end (8, the roll then empty). The status right after its data still tells
  // of no error; from the next one on the printer reports error until cleared. The sheet is not made.
  void failSheetWhilePrinting(std::size_t nth, std::uint8_t error);

 private:
  std::size_t dataWanted() const override;
  void takeData(const std::uint8_t* bytes, std::size_t size) override;
  bool isStatusQuery(const std::uint8_t* b, std::size_t n) const override {
    return n == 17 && b[0] == 0x1B && b[1] == 'G' && b[2] == 'D' && b[3] == '0' && b[6] == 0x0A;
  }
  void dropJob() override {
    job_.reset();
    release(jobData_);
  }
  std::size_t jobHeldBytes() const override { return jobData_.capacity(); }
  // Why the printer refuses this print setting or job header, or none.
  std::optional<std::string> settingRefusal(const zelo::Data& block) const;
  std::optional<std::string> headerRefusal(const std::uint8_t* header) const;
  std::size_t message(const std::uint8_t* p, std::size_t available) override;
  std::string messageName(const std::uint8_t* p, std::size_t available) const override;
  zelo::Data statusReply() const;
  bool canPrint(const zelo::Data& block) const;
  // Why the roll cannot make the block's copies, or none.
  std::optional<std::string> copiesRefusal(const zelo::Data& block) const;
  void startJob(const std::uint8_t* header);
  void finishJob();

  struct Job {
    zelo::Data setting, header;
    std::uint32_t width = 0, height = 0;
    std::size_t dataSize = 0;
    bool refused = false;
  };
  std::optional<zelo::Data> setting_;  // the print setting for the next job
  struct Panorama {
    std::uint8_t sections, next;
  };
  std::optional<Panorama> panorama_;  // the panorama whose sections are coming: moved on as each prints
  std::optional<Job> job_;
  zelo::Data jobData_;
  std::uint16_t nextJob_ = 1, mecha_ = 0;
  std::size_t statusLength_ = 59;
  bool sleeping_ = false;
  std::size_t sheetsUntilState_ = 0, stateDueInQueries_ = 0, failWhilePrintingIn_ = 0;
  std::uint8_t failWhilePrintingError_ = 0;
  std::uint8_t stateError_ = 0;
  bool stateSleeping_ = false;
  dispatch::TimePoint memoryFullUntil_{};
  zelo::Data firmware_ = zelo::Data{'M', 'A', 'I', 'N', 0, 0, 1, 2, 'E', 'N', 'G', 0, 0, 0, 0x0A, 0x0B,
                                    0, 0, 0, 0, 0, 0, 0, 0};
};

}  // namespace emu
