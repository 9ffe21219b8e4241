// Replies as a DNP printer's USB pipe delivers them, split into transfers as the input says, read by
// the real driver on its I/O queue against the emulated bus and the manual clock: every read ends
// within its time-out, and what it gives is the body the length field announced, up to its first
// carriage return; a reply cut short, too long or without a length gives nothing. Only the input's
// bytes are on the pipe while it is read: the printer is sent nothing that it could answer.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

#include "dnp/WENDRO_USBPrinterDNP.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "fuzz/FuzzSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/usb/EmulatedBackend.h"

namespace {

std::shared_ptr<dispatch::ManualClock> theClock;
std::shared_ptr<emulators::EmulatedDnpPrinter> device;
std::shared_ptr<WENDRO_USBPrinterDNP> printer;

// The answer a reply carries, as the printer frames one: carriage returns or line feeds left over from
// an earlier reply, eight characters of length (leading blanks allowed, at most 4096), then the body,
// which ends at its first carriage return or after that many bytes, whichever comes first. A body cut
// short before either has no answer.
std::optional<zelo::Data> announcedAnswer(const zelo::Data& bytes) {
  size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  if (bytes.size() - at < 8) return std::nullopt;
  size_t i = at;
  while (i < at + 8 && bytes[i] == ' ') ++i;
  if (i == at + 8) return std::nullopt;
  size_t length = 0;
  for (; i < at + 8; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
    length = length * 10 + (bytes[i] - '0');
  }
  if (length > 4096) return std::nullopt;
  const auto body = bytes.begin() + static_cast<long>(at + 8);
  const auto available = std::min<size_t>(length, bytes.end() - body);
  const auto cr = std::find(body, body + static_cast<long>(available), '\r');
  if (cr == body + static_cast<long>(available) && available < length) return std::nullopt;
  return zelo::Data(body, cr);
}

// Runs the block on the printer's I/O queue, moving the clock on until it is done (a read that waits
// for its time-out ends that way); false when it does not end within 40 s of the clock.
bool onIOQueue(std::function<void()> block) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  printer->queuePrinterIO()->async([done, block = std::move(block)] {
    block();
    *done = true;
  });
  for (int i = 0; i < 400 && !*done; ++i) dispatch::advanceAndSettle(*theClock, 0.1);
  return *done;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto [clock, bus] = fuzz::useEmulatedBus();
  theClock = clock;
  WENDRO_USBPrinterDNP::registerClass();
  device = emulators::EmulatedDnpPrinter::make("DS620", "SN6201");
  WENDRO_USBPrinter::printers();  // arms discovery
  const uint32_t handle = bus->attach(device);
  dispatch::runMainQueueUntil([&] {
    dispatch::settle(0.05);
    for (auto& p : WENDRO_USBPrinter::printers())
      if (p->iokitObject() == handle) printer = std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(p);
    return printer != nullptr;
  });
  if (!printer) std::abort();
  dispatch::advanceAndSettle(*theClock, 0.5);  // the start-up drain and the attach sweep
  // After start-up the harness alone reads: a status poll still waiting on its own reads when an input
  // begins would take the input's bytes and answer them with commands of its own.
  if (auto t = printer->timerStatusUpdate()) t->cancel();
  printer->setTimerStatusUpdate(nullptr);
  for (int i = 0; i < 400; ++i) dispatch::advanceAndSettle(*theClock, 0.1);
  return 0;
}

// The input: transfers of one length byte (plus one) and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Whatever the last input left on the printer's I/O queue ends first.
  FUZZ_CHECK(onIOQueue([] {}), "the printer's I/O queue does not come to rest");
  device->clearReplies();
  device->clearCommandLog();
  zelo::Data all;
  while (in.left() > 0) {
    size_t n = in.byte() + 1u;
    zelo::Data transfer;
    while (n-- > 0 && in.left() > 0) transfer.push_back(in.byte());
    all.insert(all.end(), transfer.begin(), transfer.end());
    device->queueReply(transfer);
  }

  auto reply = std::make_shared<std::optional<zelo::Data>>();
  auto sent = std::make_shared<size_t>(0);
  FUZZ_CHECK(onIOQueue([reply, sent] {
               if (printer->openInterface() != kIOReturnSuccess) std::abort();
               *reply = printer->printerReply();
               *sent = device->commandLog().size();
               printer->closeInterface(nullptr);
             }),
             "a reply read outlasted its time-out");
  FUZZ_CHECK(*sent == 0, "the printer was sent a command while its reply was read");

  auto answer = announcedAnswer(all);
  if (!*reply) {
    FUZZ_CHECK(!answer, "a whole reply gave nothing");
    return 0;
  }
  FUZZ_CHECK(answer, "a reply without a whole frame gave an answer");
  const zelo::Data& r = **reply;
  FUZZ_CHECK(r.size() > answer->size() && r[answer->size()] == 0, "the answer does not end where its body does");
  FUZZ_CHECK(std::equal(answer->begin(), answer->end(), r.begin()), "the answer is not the body that came");
  return 0;
}
