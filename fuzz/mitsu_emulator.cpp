// Byte streams into the emulated Mitsubishi printers' message parsers (CP-D70DW, CP-D80DW, CP-D90DW),
// split across transfers as the input says, with the printer's state and the time between transfers drawn from the input: no
// stream crashes it, it answers exactly the queries it logged, and each reply is framed as the
// printer frames one (0xE4, the query's letters, the query's fixed length). A whole sheet takes
// megabytes of print data, beyond what an input holds: the printing itself is the unit tests'.
#include <chrono>
#include <memory>

#include "emulators/mitsubishi/MitsuD90Printer.h"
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

size_t statusLength = 59;

void checkReplies(emu::MitsuD90Printer& printer, size_t logged) {
  const auto messages = printer.receivedMessages();
  std::vector<std::pair<std::string, size_t>> expected;  // letters and length of each reply, in order
  for (size_t i = logged; i < messages.size(); ++i) {
    const std::string& m = messages[i];
    if (m == "GD0 status") expected.emplace_back("GD0", statusLength);
    else if (m == "GD0 job" || m == "SP0") expected.emplace_back("GD0", 6);
    else if (m == "GD1") expected.emplace_back("GD1", 8);
    else if (m == "GD3") expected.emplace_back("GD3", 6);
  }
  size_t replies = 0;
  while (auto r = printer.takeReply()) {
    FUZZ_CHECK(replies < expected.size(), "a reply to no query");
    const auto& [letters, length] = expected[replies++];
    FUZZ_CHECK(r->size() == length && (*r)[0] == 0xE4 && std::string(r->begin() + 1, r->begin() + 4) == letters,
               "a reply that is not framed as the query's");
    if (letters == "GD3") FUZZ_CHECK((*r)[4] <= 1 && (*r)[5] <= 1, "a memory reply with other flags");
  }
  FUZZ_CHECK(replies == expected.size(), "the replies are not one for each query");
}

// The transfers of the input into the printer, its replies checked after each.
template <class Printer>
void feed(Printer& printer, fuzz::Input& in) {
  while (in.left() > 0) {
    const uint8_t head = in.byte();
    theClock->advance(std::chrono::seconds(head >> 6));
    zelo::Data chunk;
    for (size_t n = (head & 63) + 1; n > 0 && in.left() > 0; --n) chunk.push_back(in.byte());
    const size_t logged = printer.receivedMessages().size();
    printer.receive(chunk);
    checkReplies(printer, logged);
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  theClock = std::make_shared<dispatch::ManualClock>();
  dispatch::setClock(theClock);
  return 0;
}

// The input: the model (one past the CP-D70DW/CP-D80DW names: the CP-D90DW), media, prints left (2
// bytes), error, and a byte of flags (sleeping, memory full for its bits 1-3 in seconds, waking up in
// its bits 4-5 in seconds, or for the CP-D90DW the status reply padded by 44 bytes that many times);
// then
// transfers of one head byte and its bytes: the head's low 6 bits plus one are the length, its top
// two bits move the clock on by that many seconds first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const auto names = emu::mitsuModelNames();
  const size_t model = in.byte() % (names.size() + 1);
  const uint8_t media = in.byte();
  const uint16_t prints = in.u16();
  const uint8_t error = in.byte();
  const uint8_t flags = in.byte();
  if (model == names.size()) {
    emu::MitsuD90Printer printer("SN1");
    printer.setMedia(media);
    printer.setRemainingPrints(prints);
    printer.setError(error);
    printer.setSleeping(flags & 1);
    printer.setMemoryFullFor((flags >> 1) & 7);
    statusLength = 59 + 44 * ((flags >> 4) & 3);
    FUZZ_CHECK(printer.setStatusReplyLength(statusLength), "a status length the printer should take");
    feed(printer, in);
    return 0;
  }
  auto printer = emu::MitsuPrinter::make(names[model], "SN1");
  FUZZ_CHECK(printer, "a known model was not made");
  printer->setMedia(media);
  printer->setRemainingPrints(prints);
  printer->setError(error);
  printer->setSleeping(flags & 1);
  printer->setMemoryFullFor((flags >> 1) & 7);
  printer->setWakeUpSeconds((flags >> 4) & 3);
  feed(*printer, in);
  return 0;
}
