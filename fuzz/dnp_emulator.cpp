// Byte streams into the emulated DNP printer's command parser, split across transfers as the input
// says, with time passing between them: no stream crashes it, every reply it gives is framed as the
// printer frames one (eight length digits, then the body up to its carriage return), and every sheet
// it starts holds planes of the size it states.
#include <memory>

#include "emulators/dnp/DnpPrinter.h"
#include "fuzz/FuzzSupport.h"
#include "platform/dispatch/Clock.h"

namespace {
std::shared_ptr<dispatch::ManualClock> theClock;

void checkReply(const zelo::Data& r) {
  FUZZ_CHECK(r.size() >= 9, "a reply shorter than its frame");
  for (size_t i = 0; i < 8; ++i) FUZZ_CHECK(r[i] >= '0' && r[i] <= '9', "a reply length that is not digits");
  size_t length = std::stoul(std::string(r.begin(), r.begin() + 8));
  FUZZ_CHECK(length == r.size() - 8, "a reply length that is not the body's");
  FUZZ_CHECK(r.back() == '\r', "a reply body without its carriage return");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  theClock = std::make_shared<dispatch::ManualClock>();
  dispatch::setClock(theClock);
  return 0;
}

// The input: the model, then transfers of one length byte (its low 6 bits, plus one; the top bits
// move the clock on by that many seconds before it) and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kModels[] = {"DS40", "DS80", "DS80DX", "RX1", "DS620", "DS820", "QW410"};
  fuzz::Input in(data, size);
  auto printer = emu::DnpPrinter::make(kModels[in.byte() % std::size(kModels)], "SN1");
  FUZZ_CHECK(printer, "a known model was not made");
  while (in.left() > 0) {
    uint8_t head = in.byte();
    theClock->advance(std::chrono::seconds(head >> 6));
    size_t n = (head & 63) + 1;
    zelo::Data chunk;
    while (n-- > 0 && in.left() > 0) chunk.push_back(in.byte());
    printer->receive(chunk);
    while (printer->pendingReplies() > 0) checkReply(printer->takeReply(1 << 20));
  }
  for (const auto& sheet : printer->sheets()) {
    const size_t pixels = size_t(sheet->width) * sheet->height;
    FUZZ_CHECK(sheet->yellow.size() == pixels && sheet->magenta.size() == pixels && sheet->cyan.size() == pixels,
               "a sheet whose planes are not of its size");
  }
  return 0;
}
