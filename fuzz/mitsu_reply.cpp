// Replies as a Mitsubishi printer's USB pipe delivers them, split into transfers as the input says,
// read by the real CP-D70DW/CP-D80DW and CP-D90DW drivers on their I/O queue against the emulated bus
// and the manual clock: the status query and the memory check each take one transfer of their fixed
// length, the CP-D90DW's job-number request (written twice) two. A status reply that holds every field
// read sets the state, the record and the status text to what it says, as text, the bytes it lacks
// reading as zero; a reply that ends before, is garbled or missing changes nothing; the memory check
// answers "no valid reply" for one, the job number 0. A reply of another shape is read away and the
// query sent once more, a missing one is not. The device on the bus sends only the input's bytes, all
// of them once the first command is written (what waits before a command is read away unasked, which
// the unit tests cover).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "fuzz/FuzzSupport.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"
#include "platform/base/Unicode.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/usb/EmulatedBackend.h"
#include "support/WENDRO_ClassExtensions.h"

using zelo::Value;

namespace {

// Answers the first command written after a script is set with the script's transfers, every later
// one with nothing.
struct ScriptedDevice : usb::EmulatedDevice {
  using usb::EmulatedDevice::EmulatedDevice;
  void setScript(std::deque<zelo::Data> transfers) {
    std::lock_guard g(m);
    script = std::move(transfers);
  }
  void didReceiveBulkOut(const zelo::Data&) override {
    std::deque<zelo::Data> now;
    {
      std::lock_guard g(m);
      now.swap(script);
    }
    for (auto& t : now) queueReply(std::move(t));
  }
  std::mutex m;
  std::deque<zelo::Data> script;
};

struct Attached {
  std::shared_ptr<ScriptedDevice> device;
  std::shared_ptr<WENDRO_USBPrinterMitsu1> printer;
};

std::shared_ptr<dispatch::ManualClock> theClock;
std::vector<Attached> attached;

// What the driver shows of its state; a reply that is not whole must leave all of it as it was.
struct Seen {
  uint16_t status, full, remain;
  uint8_t error, sleep, memory, brand, media;
  Value serial, quantity, mediaName, text, firmware;
  bool operator==(const Seen&) const = default;
};

Seen seen(const WENDRO_USBPrinterMitsu1& p) {
  return {p.statusCode(), p.mediaFull(), p.mediaRemain(), p.errorCode(), p.lowPower(), p.memoryStatus(),
          p.mediaBrand(), p.mediaCode(), p.objectForKeyedSubscript(WENDRO_PrinterSerialNumber),
          p.objectForKeyedSubscript(WENDRO_PrinterMediaQty), p.objectForKeyedSubscript(WENDRO_PrinterMediaName),
          p.objectForKeyedSubscript(WENDRO_PrinterStatus), p.objectForKeyedSubscript(WENDRO_PrinterFirmwareVersion)};
}

uint16_t be16(const zelo::Data& d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

// The fields of a reply as the driver reads them: the bytes that did not come as zero.
zelo::Data padded(zelo::Data r) {
  r.resize(std::max<size_t>(r.size(), WENDRO_USBPrinterMitsu1::kStatusReplyLength), 0);
  return r;
}

// Runs the block on the printer's I/O queue with its interface open, moving the clock on until it is
// done (a read that waits for its time-out ends that way), then lets the main queue's follow-ups run;
// false when it does not end within 40 s of the clock.
bool onIOQueue(const std::shared_ptr<WENDRO_USBPrinterMitsu1>& p, std::function<void()> block) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  p->queuePrinterIO()->async([p, done, block = std::move(block)] {
    if (p->openInterface() != kIOReturnSuccess) std::abort();
    block();
    p->closeInterface(nullptr);
    *done = true;
  });
  for (int i = 0; i < 400 && !*done; ++i) dispatch::advanceAndSettle(*theClock, 0.1);
  dispatch::advanceAndSettle(*theClock, 0.1);  // the status text's collapsed update
  return *done;
}

// What a whole status shows, whichever model sent it: the prints left and the media in the record,
// the status text of the state, and the layouts of the media now loaded, whatever was loaded before.
void checkShown(const WENDRO_USBPrinterMitsu1& p, const Seen& after, uint8_t media, uint16_t remain) {
  FUZZ_CHECK(after.quantity == Value(remain == 0xFFFF ? std::string("-") : std::to_string(remain)),
             "the prints left in the record are not the reply's");
  FUZZ_CHECK(after.mediaName.isString() && zelo::isValidUtf8(*after.mediaName.asString()), "the media name is no text");
  FUZZ_CHECK(after.text.isString() && !after.text.asString()->empty() && zelo::isValidUtf8(*after.text.asString()),
             "the status text is no text");
  FUZZ_CHECK(after.text == Value(p.statusString()), "the status text is not the state's");
  const auto offered = mitsu::multicutModesForProduct(p.idProduct());
  const auto allowed = mitsu_multicutModesForMedia(media).value_or(mitsu::IndexSet{});
  for (int64_t m : p.multicutModes().value_or(mitsu::IndexSet{}))
    FUZZ_CHECK(offered.contains(m) && allowed.contains(m), "a layout the model or the loaded media does not allow");
  for (int64_t m : offered)
    FUZZ_CHECK(!allowed.contains(m) || p.multicutModes()->contains(m), "a layout the media allows is missing");
  if (remain == 0xFFFF) FUZZ_CHECK(p.mediaCount() == INT32_MAX, "an unknown count of prints limits pages");
}

bool wholeStatus(const zelo::Data& r) {
  return r.size() >= WENDRO_USBPrinterMitsu1::kStatusFieldsLength && r[0] == 0xE4 && r[1] == 'V' && r[2] == '2' &&
         r[3] == '1';
}

void checkStatus(const Attached& a, const zelo::Data& reply, const Seen& before) {
  const auto& p = *a.printer;
  const bool whole = wholeStatus(reply);
  const Seen after = seen(p);
  if (!whole) {
    FUZZ_CHECK(after == before, "a reply that is not a whole status changed the printer's state");
    return;
  }
  const zelo::Data first = padded(reply);
  FUZZ_CHECK(p.statusCode() == first[128] && p.errorCode() == first[131] && p.lowPower() == first[5],
             "the state is not the reply's");
  FUZZ_CHECK(p.memoryStatus() == first[4] && p.mediaBrand() == first[144] && p.mediaCode() == first[145] &&
                 p.mediaFull() == be16(first, 148) && p.mediaRemain() == be16(first, 150),
             "the media are not the reply's");
  const std::string serial = after.serial.isString() ? *after.serial.asString() : std::string();
  FUZZ_CHECK(zelo::isValidUtf8(serial) && serial == WENDRO_USBPrinterMitsu1::serialNumberFromBytes(first.data() + 40),
             "the serial number is not the reply's, as text");
  checkShown(p, after, first[145], be16(first, 150));
}

// The same for the CP-D90DW's item list: its state at other places, its firmware, and no serial number.
bool wholeItemList(const zelo::Data& r) {
  return r.size() >= WENDRO_USBPrinterMitsu90::kItemListFieldsLength && r[0] == 0xE4 && r[1] == 'G' && r[2] == 'D' &&
         r[3] == '0';
}

void checkItemList(const Attached& a, const zelo::Data& reply, const Seen& before) {
  const auto& p = *a.printer;
  const bool whole = wholeItemList(reply);
  const Seen after = seen(p);
  if (!whole) {
    FUZZ_CHECK(after == before, "a reply that is not a whole item list changed the printer's state");
    return;
  }
  const zelo::Data first = padded(reply);
  FUZZ_CHECK(p.statusCode() == be16(first, 37) && p.errorCode() == first[40] && p.lowPower() == first[4],
             "the state is not the reply's");
  FUZZ_CHECK(p.mediaBrand() == first[51] && p.mediaCode() == first[52] && p.mediaFull() == be16(first, 55) &&
                 p.mediaRemain() == be16(first, 57),
             "the media are not the reply's");
  FUZZ_CHECK(after.serial == before.serial && p.memoryStatus() == before.memory, "the item list set what it does not hold");
  FUZZ_CHECK(after.firmware == Value(WENDRO_USBPrinterMitsu90::firmwareVersionFromBytes(first.data() + 5)) &&
                 zelo::isValidUtf8(*after.firmware.asString()),
             "the firmware is not the reply's, as text");
  checkShown(p, after, first[52], be16(first, 57));
}

// The CP-D90DW's memory check: (0, 0) room, 255 in either byte no answer, 1 first full, 1 second refused.
bool wholeMemory90(const zelo::Data& r) {
  return r.size() >= 6 && r[0] == 0xE4 && r[1] == 'G' && r[2] == 'D' && r[3] == '3';
}

void checkMemory90(const zelo::Data& first, uint8_t answer) {
  const bool whole = wholeMemory90(first);
  const uint8_t A = whole ? first[4] : 0, B = whole ? first[5] : 0;
  const uint8_t expected = !whole ? 255 : A == 0 && B == 0 ? 0 : A == 255 || B == 255 ? 255 : A == 1 ? 1 : B == 1 ? 2 : 255;
  FUZZ_CHECK(answer == expected, "the memory check's answer is not the reply's");
}

// Both answers to the job-number request are read: the second's number when it is whole, else the
// first's, else 0.
void checkJobID(const zelo::Data& first, const zelo::Data& second, uint16_t id) {
  auto whole = [](const zelo::Data& r) { return r.size() >= 6 && r[0] == 0xE4 && r[1] == 'G' && r[2] == 'D' && r[3] == '0'; };
  const uint16_t expected = whole(second) ? be16(second, 4) : whole(first) ? be16(first, 4) : 0;
  FUZZ_CHECK(id == expected, "the job number is not the printer's answer");
}

// The same for a job's status: the four bytes after the letters, low first, or 0.
void checkJobStatus(const zelo::Data& first, const zelo::Data& second, uint32_t status) {
  auto whole = [](const zelo::Data& r) { return r.size() >= 8 && r[0] == 0xE4 && r[1] == 'G' && r[2] == 'D' && r[3] == '1'; };
  const zelo::Data* r = whole(second) ? &second : whole(first) ? &first : nullptr;
  const uint32_t expected = r ? uint32_t((*r)[4]) | uint32_t((*r)[5]) << 8 | uint32_t((*r)[6]) << 16 | uint32_t((*r)[7]) << 24 : 0;
  FUZZ_CHECK(status == expected, "the job status is not the printer's answer");
}

bool wholeMemory(const zelo::Data& r) { return r.size() >= 6 && r[0] == 0xE4 && r[1] == 'V' && r[2] == '3'; }

void checkMemory(const zelo::Data& first, uint8_t answer) {
  const bool whole = wholeMemory(first);
  if (!whole) {
    FUZZ_CHECK(answer == 255, "a memory check without a whole reply gave an answer");
    return;
  }
  const uint8_t expected = first[4] != 0 ? 2 : first[3] != 0 ? 1 : 0;
  FUZZ_CHECK(answer == expected, "the memory check's answer is not the reply's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto [clock, bus] = fuzz::useEmulatedBus();
  theClock = clock;
  WENDRO_USBPrinterMitsu1::registerClass();
  WENDRO_USBPrinterMitsu90::registerClass();
  WENDRO_USBPrinter::printers();  // arms discovery
  for (uint16_t product : {mitsu::kProductCPD70DW, mitsu::kProductCPD80DW, mitsu::kProductCPD90DW}) {
    Attached a;
    a.device = std::make_shared<ScriptedDevice>(
        usb::EmulatedIdentity{mitsu::kVendor, product, "Mitsubishi", "CP-D", "FUZZ" + std::to_string(product)});
    const uint32_t handle = bus->attach(a.device);
    dispatch::runMainQueueUntil([&] {
      dispatch::settle(0.05);
      for (auto& p : WENDRO_USBPrinter::printers())
        if (p->iokitObject() == handle) a.printer = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu1>(p);
      return a.printer != nullptr;
    });
    if (!a.printer) std::abort();
    attached.push_back(a);
  }
  // The start-up polls find no answer; after them the harness alone asks, so that no poll of the
  // driver's own reads an input's bytes.
  for (int i = 0; i < 200; ++i) dispatch::advanceAndSettle(*theClock, 0.1);
  for (auto& a : attached) {
    if (auto t = a.printer->timerStatusUpdate()) t->cancel();
    a.printer->setTimerStatusUpdate(nullptr);
  }
  for (int i = 0; i < 200; ++i) dispatch::advanceAndSettle(*theClock, 0.1);
  return 0;
}

// The input: a byte of choices (bit 0 the model, bit 1 the memory check in place of the status
// query; with bit 2 the CP-D90DW, and bit 0 its job-number request or bit 3 a job's status), for the
// memory check a byte of the page's layout and one of its overcoat, for a job's status its number (2
// bytes); then transfers of one length byte (plus one, times two
// above 127) and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const bool d90 = choice & 4;
  const Attached& a = attached[d90 ? 2 : choice & 1];
  const bool memory = choice & 2;
  const bool jobID = d90 && !memory && (choice & 1);
  const bool jobStatus = d90 && !memory && !jobID && (choice & 8);
  const uint16_t job = jobStatus ? in.u16() : 0;
  std::shared_ptr<WENDRO_PrintPageMitsu1> page;
  if (memory) {
    page = WENDRO_PrintPageMitsu1::make();
    page->setPrinterModel(a.printer->oldZeloModel());
    page->setMulticut(in.byte());
    page->setOvercoat(in.byte());
  }
  a.device->clearReplies();
  std::deque<zelo::Data> transfers;
  while (in.left() > 0) {
    const uint8_t head = in.byte();
    size_t n = head < 128 ? head + 1u : (head - 127u) * 2;
    zelo::Data transfer;
    while (n-- > 0 && in.left() > 0) transfer.push_back(in.byte());
    transfers.push_back(transfer);
  }
  a.device->setScript(transfers);
  // What the driver's reads get: each takes what one transfer brought, up to the reply's length, and
  // leaves the rest of that transfer to the next read.
  const size_t length = jobStatus         ? 8
                        : memory || jobID ? WENDRO_USBPrinterMitsu1::kMemoryReplyLength
                                          : WENDRO_USBPrinterMitsu1::kStatusReplyLength;
  auto read = [&] {
    if (transfers.empty()) return zelo::Data{};
    zelo::Data& t = transfers.front();
    const size_t n = std::min(t.size(), length);
    zelo::Data got(t.begin(), t.begin() + static_cast<long>(n));
    t.erase(t.begin(), t.begin() + static_cast<long>(n));
    if (t.empty()) transfers.pop_front();
    return got;
  };
  const bool answered = !transfers.empty();
  const zelo::Data first = read(), second = read();

  const Seen before = seen(*a.printer);
  const uint64_t writes = a.device->bulkOutTransferCount();
  auto answer = std::make_shared<uint32_t>(0);
  auto d90Printer = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu90>(a.printer);
  FUZZ_CHECK(d90 == (d90Printer != nullptr), "the CP-D90DW is not driven by its own driver");
  FUZZ_CHECK(onIOQueue(a.printer,
                       [p = a.printer, d90Printer, page, answer, jobID, jobStatus, job] {
                         if (d90Printer && page) {
                           zelo::Data block = d90Printer->preprintCommandForPage(page);
                           *answer = d90Printer->checkPrinterMemoryBuffer(block);
                         } else if (page) {
                           *answer = p->checkPrinterMemoryBufferForPage(page);
                         } else if (jobID) {
                           *answer = d90Printer->getJobID();
                         } else if (jobStatus) {
                           *answer = d90Printer->getJobStatus(job);
                         } else {
                           p->inlineGetPrinterStatusCode();
                         }
                       }),
             "a reply read outlasted its time-out");
  // A reply that came but does not fit is read away and the query asked once more.
  const bool whole = jobID || jobStatus ? true
                     : d90 && memory    ? wholeMemory90(first)
                     : d90              ? wholeItemList(first)
                     : memory           ? wholeMemory(first)
                                        : wholeStatus(first);
  const uint64_t expectedWrites = jobID || jobStatus ? 2 : whole || !answered ? 1 : 2;
  FUZZ_CHECK(a.device->bulkOutTransferCount() == writes + expectedWrites, "the query is not written as often as it must be");
  a.device->setScript({});
  if (jobID) checkJobID(first, second, uint16_t(*answer));
  else if (jobStatus) checkJobStatus(first, second, *answer);
  else if (d90 && memory) checkMemory90(first, uint8_t(*answer));
  else if (d90) checkItemList(a, first, before);
  else if (memory) checkMemory(first, uint8_t(*answer));
  else checkStatus(a, first, before);
  return 0;
}
