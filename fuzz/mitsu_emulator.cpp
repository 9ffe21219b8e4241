// Byte streams into the emulated Mitsubishi printer's message parser, split across transfers as the
// input says, with the printer's state and the time between transfers drawn from the input: no
// stream crashes it, it answers exactly the queries it logged, and each reply is framed as the
// printer frames one (0xE4, the query's letters, the query's fixed length). A whole sheet takes
// megabytes of print data, beyond what an input holds: the printing itself is the unit tests'.
#include <chrono>
#include <memory>

#include "emulators/mitsubishi/MitsuPrinter.h"
#include "fuzz/FuzzSupport.h"
#include "platform/dispatch/Clock.h"

namespace {
std::shared_ptr<dispatch::ManualClock> theClock;

void checkReplies(emu::MitsuPrinter& printer, size_t logged) {
  const auto messages = printer.receivedMessages();
  size_t queries = 0;
  for (size_t i = logged; i < messages.size(); ++i) queries += messages[i] == "V21" || messages[i] == "V3";
  size_t replies = 0;
  while (auto r = printer.takeReply()) {
    ++replies;
    FUZZ_CHECK(r->size() >= 4 && (*r)[0] == 0xE4 && (*r)[1] == 'V', "a reply that is not framed as one");
    if ((*r)[2] == '2') {
      FUZZ_CHECK(r->size() == 192 && (*r)[3] == '1', "a status reply of the wrong length");
    } else {
      FUZZ_CHECK((*r)[2] == '3' && r->size() == 6, "a memory reply of the wrong length");
      FUZZ_CHECK((*r)[3] <= 1 && (*r)[4] <= 1 && (*r)[5] == 0, "a memory reply with other flags");
    }
  }
  FUZZ_CHECK(replies == queries, "the replies are not one for each query");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  theClock = std::make_shared<dispatch::ManualClock>();
  dispatch::setClock(theClock);
  return 0;
}

// The input: the model, media, prints left (2 bytes), error, and a byte of flags (sleeping, memory
// full for its bits 1-3 in seconds, waking up in its bits 4-5 in seconds); then
// transfers of one head byte and its bytes: the head's low 6 bits plus one are the length, its top
// two bits move the clock on by that many seconds first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const auto names = emu::mitsuModelNames();
  auto printer = emu::MitsuPrinter::make(names[in.byte() % names.size()], "SN1");
  FUZZ_CHECK(printer, "a known model was not made");
  const uint8_t media = in.byte();
  printer->setMedia(media);
  printer->setRemainingPrints(in.u16());
  printer->setError(in.byte());
  const uint8_t flags = in.byte();
  printer->setSleeping(flags & 1);
  printer->setMemoryFullFor((flags >> 1) & 7);
  printer->setWakeUpSeconds((flags >> 4) & 3);

  while (in.left() > 0) {
    const uint8_t head = in.byte();
    theClock->advance(std::chrono::seconds(head >> 6));
    zelo::Data chunk;
    for (size_t n = (head & 63) + 1; n > 0 && in.left() > 0; --n) chunk.push_back(in.byte());
    const size_t logged = printer->receivedMessages().size();
    printer->receive(chunk);
    checkReplies(*printer, logged);
  }
  return 0;
}
