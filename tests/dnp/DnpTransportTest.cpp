#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DnpDriverFixture.h"
#include "dnp/dnp-photo.h"
#include "support/Logger.h"

namespace {

zelo::Data bytes(const std::string& s) { return zelo::Data(s.begin(), s.end()); }
std::string text(const zelo::Data& d) { return std::string(d.begin(), d.end()); }

using DnpTransport = DnpDriverFixture;

}  // namespace

TEST_F(DnpTransport, FramesGoOutByteForByteAndRepliesComeBackInStep) {
  auto a = attachModel("DS620", "DS6201");
  ASSERT_TRUE(a.printer);
  a.dnp().setRemainingPrints(123);
  a.device->clearCommandLog();
  struct Case {
    uint64_t code;
    std::string payload;
    bool getReply;
    std::optional<std::string> answer;
  } cases[] = {
      {0, "", true, "00000"},
      {1, "", true, "DS620 1.30"},
      {2, "", true, "DS6201"},
      {4, "", true, "MT310"},
      {9, "", true, "MQTY00123"},
      {23, "00000002", false, std::nullopt},  // settings are not answered
      {8, "", true, "FPB2"},
  };
  withInterface(a.printer, [&] {
    for (auto& c : cases)
      EXPECT_EQ(a.printer->inlineSendPrinterCommandWithPayloadGetReply(c.code, bytes(c.payload), c.getReply), c.answer)
          << c.code;
  });
  auto log = a.device->commandLog();
  ASSERT_EQ(log.size(), std::size(cases));
  for (size_t i = 0; i < log.size(); ++i)
    EXPECT_EQ(log[i].bytes, *dnp_printerCommandData(cases[i].code, bytes(cases[i].payload))) << cases[i].code;
  EXPECT_EQ(log[3].name, "INFO MEDIA");
  EXPECT_TRUE(a.dnp().protocolErrors().empty());
  EXPECT_EQ(a.device->pendingReplyCount(), 0u);
}

TEST_F(DnpTransport, ARefusedPayloadSendsNothingAndAFailedWriteSaysSo) {
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  const uint64_t before = a.device->bulkOutTransferCount();
  withInterface(a.printer, [&] {
    EXPECT_FALSE(a.printer->sendPrinterCommandWithPayload(23, bytes("0000002")));  // QTY takes 8 bytes
    EXPECT_EQ(a.device->bulkOutTransferCount(), before);
    a.device->failWriteOnTransfer(1, kIOUSBPipeStalled);
    EXPECT_FALSE(a.printer->sendPrinterCommandWithPayload(32));
    EXPECT_EQ(a.printer->lastStatusWrite(), kIOUSBPipeStalled);
    EXPECT_TRUE(a.printer->sendPrinterCommandWithPayload(0, bytes("x")));  // logged, and sent all the same
  });
  ASSERT_EQ(a.dnp().receivedCommands().size(), 1u);
  EXPECT_EQ(a.dnp().receivedCommands()[0].payload, bytes("x"));
}

// Replies as a device may send them: the body ends at its first carriage return; the length and the
// body come in one transfer or in pieces, and are gathered whole either way.
TEST_F(DnpTransport, RepliesAreReadWholeHoweverTheyArrive) {
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  struct Case {
    const char* what;
    std::vector<std::string> transfers;
    std::optional<std::string> data;  // the reply data, its zero bytes included
  } cases[] = {
      {"one transfer", {"0000000612345\r"}, std::string("12345\0", 6)},
      {"text after the carriage return", {"00000006ab\rcde"}, std::string("ab\0", 3)},
      {"the length in two pieces", {"0000", "000612345\r"}, std::string("12345\0", 6)},
      {"the body in two pieces", {"00000006123", "45\r"}, std::string("12345\0", 6)},
      {"no carriage return", {"00000003abc"}, "abc" + std::string(253, '\0')},
      {"empty body", {"00000000"}, std::string(256, '\0')},
      {"leading blanks in the length", {"       3ab\r"}, std::string("ab\0", 3)},
      {"the longest body", {"00004096" + std::string(4096, 'x')}, std::string(4096, 'x') + '\0'},
  };
  for (auto& c : cases) {
    for (auto& t : c.transfers) a.device->queueReply(bytes(t));
    std::optional<zelo::Data> reply;
    withInterface(a.printer, [&] { reply = a.printer->printerReply(); });
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(text(*reply), *c.data) << c.what;
    EXPECT_EQ(a.device->pendingReplyCount(), 0u) << c.what;
  }
}

TEST_F(DnpTransport, ASilentPrinterGivesNothingAfterFifteenSeconds) {
  auto a = attachModel("DS40");
  ASSERT_TRUE(a.printer);
  a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
  std::optional<std::string> answer = "unset";
  IOReturn read = kIOReturnSuccess;  // taken at once: the status ticks queued meanwhile read after it
  auto e = start(a.printer, [&] {
    answer = a.printer->inlineSendPrinterCommandWithPayloadGetReply(0, {}, true);
    read = a.printer->lastStatusRead();
  });
  advance(14.9);
  EXPECT_FALSE(e.finished());
  advance(0.2);
  ASSERT_TRUE(e.finished());
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(read, kIOUSBTransactionTimeout);

  // The quick read gives up after 100 ms.
  std::optional<zelo::Data> quick = zelo::Data{1};
  e = start(a.printer, [&] { quick = a.printer->printerReplyQuick(); });
  advance(0.09);
  EXPECT_FALSE(e.finished());
  advance(0.02);
  ASSERT_TRUE(e.finished());
  EXPECT_EQ(quick, std::nullopt);

  std::optional<std::string> next;
  withInterface(a.printer, [&] { next = a.printer->inlineSendPrinterCommandWithPayloadGetReply(1, {}, true); });
  EXPECT_EQ(next, "DS40 2.10");
}

// A broken reply gives nothing, and leaves nothing behind that the next reply would be read with.
TEST_F(DnpTransport, BrokenRepliesGiveNothingAndTheNextReplyStaysInStep) {
  struct Case {
    const char* what;
    std::function<void(DnpDriverFixture::Attached&)> fault;
    double wait;  // what the read waits for before it gives up
  } cases[] = {
      {"noise", [](Attached& a) { a.device->setReplyFault(emulators::ReplyFault::Garbage, 1); }, 0.1},
      {"half a reply", [](Attached& a) { a.device->setReplyFault(emulators::ReplyFault::Short, 1); }, 15},
      {"a reply over 4096 bytes", [](Attached& a) { a.dnp().setFirmwareVersion("DS620 " + std::string(5000, '9')); },
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = attachModel("DS620");
    ASSERT_TRUE(a.printer);
    c.fault(a);
    std::optional<std::string> answer = "unset";
    auto e = start(a.printer, [&] { answer = a.printer->inlineSendPrinterCommandWithPayloadGetReply(1, {}, true); });
    if (c.wait > 0) {
      EXPECT_FALSE(e.finished());
      advance(c.wait + 0.01);
    }
    ASSERT_TRUE(e.finished());
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(a.device->pendingReplyCount(), 0u);

    std::vector<std::optional<std::string>> next;
    withInterface(a.printer, [&] {
      next.push_back(a.printer->inlineSendPrinterCommandWithPayloadGetReply(0, {}, true));
      next.push_back(a.printer->inlineSendPrinterCommandWithPayloadGetReply(2, {}, true));
    });
    EXPECT_THAT(next, ::testing::ElementsAre("00000", "SN0001"));
    a.device->unplug();
    settle();
  }
}

TEST_F(DnpTransport, TheReplyBlockRunsOnTheQueueItWasMeantFor) {
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  auto textOf = [](const std::optional<zelo::Data>& r) {
    return r ? std::string(reinterpret_cast<const char*>(r->data())) : std::string("none");
  };
  std::string onMain, onIO;
  std::atomic<bool> mainThread{false};
  bool atOnce = false;
  withInterface(a.printer, [&] {
    a.printer->sendPrinterCommand([&] { a.printer->sendPrinterCommandWithPayload(0); }, nullptr,
                                                 [&](const std::optional<zelo::Data>& r) {
                                                   mainThread = dispatch::isMainThread();
                                                   onMain = textOf(r);
                                                 });
    a.printer->sendPrinterCommand([&] { a.printer->sendPrinterCommandWithPayload(1); },
                                                 a.printer->queuePrinterIO(),
                                                 [&](const std::optional<zelo::Data>& r) { onIO = textOf(r); });
    atOnce = onIO == "DS620 1.30";
  });
  settle();
  EXPECT_TRUE(atOnce);
  EXPECT_TRUE(mainThread);
  EXPECT_EQ(onMain, "00000");
}

// Printers count the carriage return that ends an answer in the length, or send it after the counted
// answer; USB may cut a reply anywhere. Every reply is read whole and the next one stays in step.
TEST_F(DnpTransport, RepliesOfEitherFramingAreReadWhereverUsbCutsThem) {
  for (auto framing : {emu::DnpReplyFraming::LengthCountsCarriageReturn, emu::DnpReplyFraming::CarriageReturnUncounted}) {
    auto a = attachModel("DS620", "DS6201");
    ASSERT_TRUE(a.printer);
    a.dnp().setReplyFraming(framing);
    const size_t longest = 8 + std::string("DS620 1.30\r").size();
    for (size_t at = 1; at < longest; ++at) {
      SCOPED_TRACE(testing::Message() << "split at " << at << (framing == emu::DnpReplyFraming::CarriageReturnUncounted
                                                                    ? ", carriage return uncounted"
                                                                    : ", carriage return counted"));
      a.device->setReplySplit(at);
      std::vector<std::optional<std::string>> answers;
      withInterface(a.printer, [&] {
        for (uint64_t code : {1, 2, 0, 1})
          answers.push_back(a.printer->inlineSendPrinterCommandWithPayloadGetReply(code, {}, true));
      });
      EXPECT_THAT(answers, ::testing::ElementsAre("DS620 1.30", "DS6201", "00000", "DS620 1.30"));
    }
    a.device->unplug();
    settle();
  }
}

// The two answers of the examples, cut at every byte: each gives its text as soon as its carriage
// return is in, and a terminator left for later does not spoil the next reply.
TEST_F(DnpTransport, AnAnswerEndsAtItsCarriageReturnWithoutWaitingForTheCount) {
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  struct Case {
    std::string reply;
    std::string answer;
    size_t lastCut;        // the reply is cut at 1 ... lastCut
    bool nextStaysInStep;  // the rest of a reply cut after its carriage return is read as its own
  } cases[] = {
      {"0000000512345\r", "12345", 13, true},
      {"00000007ab\rcde", "ab", 13, false},
  };
  for (const auto& c : cases) {
    for (size_t at = 1; at <= c.lastCut; ++at) {
      SCOPED_TRACE(testing::Message() << c.reply.substr(0, 10) << " cut at " << at);
      a.device->clearReplies();
      a.device->queueReply(bytes(c.reply.substr(0, at)));
      a.device->queueReply(bytes(c.reply.substr(at)));
      std::optional<zelo::Data> reply;
      auto e = start(a.printer, [&] { reply = a.printer->printerReply(); });
      EXPECT_TRUE(e.finished()) << "waited for bytes the count promised";
      if (!e.finished()) advance(15.1);
      ASSERT_TRUE(reply);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->data())), c.answer);
      if (!c.nextStaysInStep) continue;
      std::optional<std::string> next;
      withInterface(a.printer, [&] { next = a.printer->inlineSendPrinterCommandWithPayloadGetReply(2, {}, true); });
      EXPECT_EQ(next, "SN0001");
    }
  }
}

// The dumps cost more than the exchange itself: none is made while the debug log is not written.
TEST_F(DnpTransport, HexDumpsAreMadeOnlyForADebugLog) {
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  const int64_t level = Logger::logLevel();
  auto dumpsForTwoExchanges = [&](int64_t logLevel) {
    Logger::setLogLevel(logLevel);
    const uint64_t before = WENDRO_USBPrinterDNP::dumpsForLogMade();
    withInterface(a.printer, [&] {
      EXPECT_EQ(a.printer->inlineSendPrinterCommandWithPayloadGetReply(0, {}, true), "00000");
      EXPECT_EQ(a.printer->inlineSendPrinterCommandWithPayloadGetReply(4, {}, true), "MT310");
    });
    return WENDRO_USBPrinterDNP::dumpsForLogMade() - before;
  };
  EXPECT_EQ(dumpsForTwoExchanges(0), 0u);
  EXPECT_EQ(dumpsForTwoExchanges(1), 4u);  // each frame and each reply
  Logger::setLogLevel(level);
}
