/*
 * Checks the emulated printer at the level of its byte stream: which commands it answers, how a
 * reply is framed, and how it finds the next frame after a bad one. Bytes go in through receive(),
 * which logs the commands it recognises and queues one reply per question; the tests then fetch
 * the replies in order and count the protocol errors. Some answers also go through the host's own
 * reading functions, so both sides must agree on the format. The last tests make the emulator lose
 * or spoil answers, or change its state, at a chosen command.
 */
#include <gtest/gtest.h>

#include <random>

#include "DnpHost.h"

using namespace dnptest;
using emu::DnpModel;
using emu::DnpPrinter;

TEST(DnpPrinterModels, IdentityOfEveryModel) {
  struct Case {
    const char* name;
    std::uint16_t vendor, product;
    std::uint32_t headWidth;
    const char* media;  // MEDIA answer of a new printer
    bool serialSwitch;
  };
  const Case cases[] = {
      {"DS40", 0x1343, 3, 1920, "MT310", false},     {"DS80", 0x1343, 4, 2560, "MT500", false},
      {"DS80DX", 0x1343, 8, 2560, "MT510", false},   {"RX1", 0x1343, 5, 1920, "MT310", true},
      {"DS620", 0x1452, 0x8B01, 1920, "MT310", true}, {"DS820", 0x1452, 0x9001, 2560, "MT510", true},
      {"QW410", 0x1452, 0x9201, 1408, "MT160", true},
  };
  // A model added to the emulator fails here until it has a row in the table.
  EXPECT_EQ(emu::dnpModelNames().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DnpPrinter::make(c.name, "SN1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->modelInfo().vendorID, c.vendor);
    EXPECT_EQ(p->modelInfo().productID, c.product);
    EXPECT_EQ(p->modelInfo().headWidth, c.headWidth);
    EXPECT_EQ(p->modelInfo().hasUsbSerialSwitch, c.serialSwitch);
    // The host names the model from the product identifier alone.
    EXPECT_NE(dnp_printerNameForProductID(c.product), "unknown model");
    EXPECT_EQ(ask(*p, 4), c.media);
    EXPECT_EQ(ask(*p, 2), "SN1");
    EXPECT_EQ(p->usbSerialString(), std::nullopt);
  }
  EXPECT_FALSE(DnpPrinter::make("DS640"));
  // Printers built without a serial number each get one of their own, so several can be told
  // apart.
  EXPECT_NE(DnpPrinter(DnpModel::DS620).serialNumber(), DnpPrinter(DnpModel::DS620).serialNumber());
}

TEST(DnpPrinterReplies, AnswersOfTheQueries) {
  DnpPrinter ds620(DnpModel::DS620, "DS6201");
  DnpPrinter ds40(DnpModel::DS40, "DS401");
  ds620.setCounters({12345, 7, 11, 12, 13, 14});
  struct Case {
    DnpPrinter* printer;
    std::uint64_t code;
    std::string payload;
    std::string answer;
  };
  // A query that the printer has no value for still gets a reply, an empty one. The DS40's count
  // minus its offset gives the 200 that the DS620 reports directly: 250 - 50 = 200.
  const Case cases[] = {
      {&ds620, 0, "", "00000"},
      {&ds620, 1, "", "DS620 1.30"},
      {&ds620, 5, "", "0"},
      {&ds620, 8, "", "FPB2"},
      {&ds620, 9, "", "MQTY00200"},
      {&ds40, 9, "", "MQTY00250"},  // the older models count a reserve of 50 ...
      {&ds40, 14, "", "MOFS00050"},  // ... which their media offset names
      {&ds620, 10, "", "RQTY00200"},
      {&ds620, 13, "", "MQTY00200"},
      {&ds620, 47, "", "CL00012345"},
      {&ds620, 53, "", "CMAT00000007"},
      {&ds620, 48, "", "CA00000011"},
      {&ds620, 49, "", "CB00000012"},
      {&ds620, 51, "", "CP00000013"},
      {&ds620, 54, "", "CM00000014"},
      {&ds620, 58, "", "00000000"},
      {&ds620, 41, "", "1.02"},
      {&ds620, 43, "", "4A1C"},
      {&ds620, 42, "", ""},  // no 620 table
      {&ds40, 36, "", "1.00"},
      {&ds40, 38, "", "4A1C"},
      {&ds40, 15, "", ""},  // no duplex unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ask(*c.printer, c.code, c.payload), c.answer);
  }
  // The host splits the sensor answer at ";" and each piece at "-".
  ds620.setSensor("HDT", 31);
  std::string sensors = ask(ds620, 3);
  EXPECT_NE(sensors.find("HDT-31;"), std::string::npos) << sensors;
  EXPECT_NE(sensors.find("MDT-25"), std::string::npos) << sensors;
  EXPECT_EQ(std::count(sensors.begin(), sensors.end(), ';') + 1, 16) << sensors;
  EXPECT_TRUE(ds620.protocolErrors().empty());
  EXPECT_TRUE(ds40.protocolErrors().empty());
}

TEST(DnpPrinterReplies, ColourTablesOfADS820ByMedia) {
  DnpPrinter p(DnpModel::DS820);
  // The payload picks the table: 0001 selects the one set as 610 and 0003 the one set as 610HD.
  // The second argument is what code 41 answers, the third what code 45 answers; code 45 without a
  // payload gets the 0001 table.
  p.setColorTable("610", "SD610", "S610");
  p.setColorTable("610HD", "PP610", "P610");
  EXPECT_EQ(ask(p, 41, "0001"), "SD610");
  EXPECT_EQ(ask(p, 41, "0003"), "PP610");
  EXPECT_EQ(ask(p, 45, "0001"), "S610");
  EXPECT_EQ(ask(p, 45, "0003"), "P610");
  EXPECT_EQ(ask(p, 45), "S610");
  EXPECT_EQ(ask(p, 42, "0003"), "1.07");
  EXPECT_TRUE(p.protocolErrors().empty());
  // Still answered, so that the host's next reply stays in step.
  EXPECT_EQ(ask(p, 41, "0002"), "");
  EXPECT_EQ(p.protocolErrors().size(), 1u);
}

TEST(DnpPrinterReplies, SettingsAndPageDataAreNeverAnswered) {
  DnpPrinter p(DnpModel::DS620);
  // The explicit length of 4 keeps the zero byte that would otherwise end the string. Print speed
  // and decurl bring no error here even though a DS620 cannot print with them, because those
  // settings are weighed at START and not on arrival.
  const std::pair<std::uint64_t, std::string> silent[] = {
      {23, "00000002"}, {24, "00000004"}, {25, "00000001"}, {31, "00000030"},
      {29, "00000120"}, {20, "010000000001"}, {33, "00000001"}, {50, std::string("CA\r\0", 4)},
      {57, std::string("01\r\0", 4)}, {34, ""}, {19, ""},
  };
  for (const auto& [code, payload] : silent) p.receive(frame(code, payload));
  EXPECT_EQ(p.pendingReplies(), 0u);
  ASSERT_EQ(p.receivedCommands().size(), std::size(silent));
  EXPECT_EQ(p.receivedCommands()[0], (emu::DnpCommand{"CNTRL", "QTY", bytes("00000002")}));
  EXPECT_EQ(p.receivedCommands()[9], (emu::DnpCommand{"TBL_CL", "", {}}));
  EXPECT_TRUE(p.protocolErrors().empty());
  EXPECT_TRUE(p.usbSerialSwitch());
}

TEST(DnpPrinterReplies, EachReplyIsATransferOfItsOwn) {
  DnpPrinter p(DnpModel::DS620);
  zelo::Data two = frame(0);
  zelo::Data fver = frame(1);
  two.insert(two.end(), fver.begin(), fver.end());
  p.receive(two);
  ASSERT_EQ(p.pendingReplies(), 2u);
  // The length 6 counts five digits and the carriage return. A read does not run into the next
  // reply, even when it asks for 4096 bytes, so the host can fetch length and body in one read or
  // in two.
  EXPECT_EQ(text(p.takeReply(8)), "00000006");  // the length alone ...
  EXPECT_EQ(text(p.takeReply(4096)), "00000\r");  // ... then the rest of that reply only
  EXPECT_EQ(text(p.takeReply(4096)), "00000011DS620 1.30\r");  // length and body in one read
  EXPECT_TRUE(p.takeReply(4096).empty());

  // Set so, the length counts the answer alone and the carriage return follows it.
  p.setReplyFraming(emu::DnpReplyFraming::CarriageReturnUncounted);
  p.receive(fver);
  EXPECT_EQ(text(p.takeReply(4096)), "00000010DS620 1.30\r");
}

// However the host's writes cut the stream, the printer sees the same commands and answers the same.
TEST(DnpPrinterStream, FramesSplitOrJoinedAnyWay) {
  zelo::Data stream;
  auto add = [&](const zelo::Data& f) { stream.insert(stream.end(), f.begin(), f.end()); };
  add(frame(0));
  add(frame(23, "00000003"));
  // Larger than the 700 bytes that a split write can have, so the payload is always cut.
  add(frame(26, zelo::Data(5000, 0x42)));
  add(frame(1));
  add(frame(39, "0001"));
  add(frame(4));

  DnpPrinter whole(DnpModel::DS620, "A");
  whole.receive(stream);
  const auto commands = whole.receivedCommands();
  const std::string replies = allReplies(whole);
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[2].payload.size(), 5000u);
  EXPECT_EQ(replies, "0000000600000\r00000011DS620 1.30\r000000051.00\r00000006MT310\r");

  std::mt19937 rng(7);
  for (int run = 0; run < 20; ++run) {
    DnpPrinter split(DnpModel::DS620, "A");
    std::size_t at = 0;
    while (at < stream.size()) {
      // The first run feeds single bytes, which cuts at every possible place; the others take 1 to
      // 700 bytes, never more than are left.
      std::size_t n = std::min<std::size_t>(stream.size() - at, run == 0 ? 1 : 1 + rng() % 700);
      split.receive(stream.data() + at, n);
      at += n;
    }
    EXPECT_EQ(split.receivedCommands(), commands);
    EXPECT_EQ(allReplies(split), replies);
  }
}

TEST(DnpPrinterStream, BadFramesAreRefusedAndTheStreamStaysInStep) {
  struct Case {
    const char* what;
    zelo::Data bytes;
    // A frame whose header can be read is logged even when its payload is refused; one with an
    // unreadable header is not. So a quantity of seven digits counts 1, and a length field ending
    // in x counts 0.
    std::size_t commands;  // logged
    bool answered;         // the STATUS that follows is answered in any case
  };
  const Case cases[] = {
      {"garbage before a frame", bytes("\x01\x02garbage\x1b?"), 0, false},
      {"a setting of the wrong size", rawFrame("CNTRL", "QTY", "00000007", bytes("0000002")), 1, false},
      {"a setting that is not digits", frame(23, "0000002x"), 1, false},
      {"an unknown command", rawFrame("INFO", "COLOUR", "        "), 1, false},
      {"a bad length field", rawFrame("INFO", "FVER", "0000001x"), 0, false},
      {"a name padded with zero bytes", rawFrame("INFO", std::string("FVER\0", 5), "        "), 0, false},
      {"a query with a payload", frame(1, "x"), 1, true},  // answered all the same
      {"a counter clear of no counter", frame(50, std::string("CP\r\0", 4)), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnpPrinter p(DnpModel::DS620);
    p.receive(c.bytes);
    // This STATUS must be found right behind each bad frame; it makes the logged count one higher
    // and its reply the last.
    p.receive(frame(0));
    EXPECT_EQ(p.receivedCommands().size(), c.commands + 1);
    EXPECT_EQ(p.receivedCommands().back().category, "STATUS");
    EXPECT_EQ(p.protocolErrors().size(), 1u);
    std::string replies = allReplies(p);
    EXPECT_EQ(replies, std::string(c.answered ? "00000011DS620 1.30\r" : "") + "0000000600000\r");
  }
}

TEST(DnpPrinterStream, AnOversizedPayloadIsSkippedUnread) {
  DnpPrinter p(DnpModel::DS620);
  // The frame announces 90,000,000 bytes. The 85 chunks of 1,048,576 make 89,128,960, and the rest
  // is 871,040. The total has to be exact, because the printer counts the payload off and reads
  // the byte after it as a new frame.
  p.receive(rawFrame("IMAGE", "YPLANE", "90000000"));
  zelo::Data chunk(1 << 20, 0x1B);  // even bytes that look like frames are skipped
  for (int i = 0; i < 85; ++i) p.receive(chunk);
  zelo::Data rest(90000000 - 85 * (1 << 20), 0x1B);
  p.receive(rest);
  p.receive(frame(0));
  EXPECT_EQ(allReplies(p), "0000000600000\r");
  EXPECT_EQ(p.protocolErrors().size(), 1u);
}

TEST(DnpPrinterMaintenance, CountersAndTheSerialSwitch) {
  DnpPrinter p(DnpModel::DS620, "SER9");
  p.setCounters({100, 10, 20, 30, 40, 50});
  // CA clears the third counter, CM the sixth, and code 52 sets the fifth to the number it
  // carries; the other three must stay.
  p.receive(frame(50, std::string("CA\r\0", 4)));
  p.receive(frame(50, std::string("CM\r\0", 4)));
  p.receive(frame(52, "00000077"));
  EXPECT_EQ(p.counters(), (DnpPrinter::Counters{100, 10, 0, 30, 77, 0}));

  p.receive(frame(57, std::string("01\r\0", 4)));
  EXPECT_EQ(ask(p, 58), "00000001");
  EXPECT_EQ(p.usbSerialString(), std::nullopt);  // until the printer is switched off and on
  p.powerCycle();
  EXPECT_EQ(p.usbSerialString(), "SER9");
  p.receive(frame(57, std::string("00\r\0", 4)));
  EXPECT_EQ(ask(p, 58), "00000000");
  // 02 is neither on nor off: it is refused with an error and the switch keeps its value.
  p.receive(frame(57, std::string("02\r\0", 4)));
  EXPECT_EQ(ask(p, 58), "00000000");
  EXPECT_EQ(p.protocolErrors().size(), 1u);

  // A DS80 has no serial switch, so the command is an error, yet query 58 is still answered with
  // zeros and the host stays in step.
  DnpPrinter ds80(DnpModel::DS80);
  ds80.receive(frame(57, std::string("01\r\0", 4)));
  EXPECT_EQ(ask(ds80, 58), "00000000");
  EXPECT_EQ(ds80.protocolErrors().size(), 1u);
}

// The host's attach sweep and one page, as the host sends them: one reply per question, in order, and
// answers that the host's own readers understand.
TEST(DnpPrinterStream, TheHostsAttachSweepAndPageOutput) {
  DnpPrinter p(DnpModel::DS820, "DS820X");
  std::vector<std::pair<std::uint64_t, std::string>> sweep = {{0, ""}, {1, ""}, {2, ""}, {4, ""}, {5, ""}, {9, ""},
                                                              {47, ""}, {53, ""}, {48, ""}, {49, ""}, {51, ""},
                                                              {54, ""}, {3, ""}};
  for (const char* media : {"0001", "0003"})
    for (std::uint64_t code : {42, 41, 40, 39}) sweep.emplace_back(code, media);
  for (const char* media : {"0001", "0003"})
    for (std::uint64_t code : {46, 45, 44, 43}) sweep.emplace_back(code, media);
  sweep.emplace_back(58, "");
  std::vector<std::string> answers;
  for (const auto& [code, payload] : sweep) answers.push_back(ask(p, code, payload));
  EXPECT_EQ(dnp_stringForStatus(answers[0]), "Idle");
  EXPECT_EQ(answers[2], "DS820X");
  EXPECT_EQ(dnp_mediaCodeForType(answers[3]), 51);
  EXPECT_EQ(dnp_mediaNameForType(answers[3]), "8x12");
  EXPECT_EQ(dnp_mediaClassForCode(answers[4]), "SD");
  EXPECT_EQ(dnp_mediaRemainingForMQTY(answers[5]), 110);
  // Places 13 to 28 hold the answers from the two loop pairs, 2 x 2 x 4 = 16. They must all
  // differ, so one table answered in place of another shows up as a duplicate.
  EXPECT_EQ(std::set<std::string>(answers.begin() + 13, answers.begin() + 29).size(), 16u);

  // One 8 x 10 page: wire order of the host's page output.
  const std::uint32_t w = 2560, h = 3036;
  const zelo::Data y = plane(w, h, 300, [](std::uint32_t x, std::uint32_t) { return std::uint8_t(x); });
  struct Step {
    std::uint64_t code;
    zelo::Data payload;
    const char* answer;  // nothing: no reply
  };
  const Step page[] = {
      {4, {}, "MT510"},          {0, {}, "00000"},          {3, {}, nullptr /* below */},
      {0, {}, "00000"},          {8, {}, "FPB2"},           {9, {}, "MQTY00110"},
      {23, bytes("00000001"), nullptr}, {25, bytes("00000001"), nullptr}, {24, bytes("00000006"), nullptr},
      {26, y, nullptr},          {8, {}, "FPB2"},           {27, y, nullptr},
      {8, {}, "FPB2"},           {28, y, nullptr},          {8, {}, "FPB2"},
      {32, {}, nullptr},         {0, {}, "00001"},          {9, {}, "MQTY00110"},
  };
  // Each step drains its reply before the next is sent, so pendingReplies() is zero after a silent
  // frame. FPB2 stays until START because planes take no buffer, and the count is still 110 at the
  // end since nothing has been printed yet.
  for (const auto& s : page) {
    SCOPED_TRACE(s.code);
    p.receive(frame(s.code, s.payload));
    if (s.code == 3) {
      EXPECT_EQ(allReplies(p).substr(8, 4), "CSB-");
    } else if (s.answer) {
      EXPECT_EQ(answerOf(allReplies(p)), s.answer);
    } else {
      EXPECT_EQ(p.pendingReplies(), 0u);
    }
  }
  EXPECT_TRUE(p.protocolErrors().empty());
  ASSERT_EQ(p.sheets().size(), 1u);
  EXPECT_EQ(p.sheets()[0]->height, h);
  // Column 200 of the last row has component 200, so its ink is 55.
  EXPECT_EQ(p.sheets()[0]->cyan[w * (h - 1) + 200], 255 - 200);
  EXPECT_EQ(p.sheets()[0]->settings.multicut, 6);
}

TEST(DnpPrinterReplies, OneCommandsAnswerLostOrGarbled) {
  DnpPrinter p(DnpModel::DS620);
  p.loseAnswersTo("INFO MEDIA");
  p.receive(frame(4));
  EXPECT_EQ(p.pendingReplies(), 0u);
  EXPECT_EQ(ask(p, 4), "MT310");  // the next one is answered
  p.setAnswerFault("STATUS", DnpPrinter::AnswerFault::Garble, 2);
  for (int i = 0; i < 2; ++i) {
    p.receive(frame(0));
    const std::string reply = allReplies(p);
    // Eight digits of length, five bytes of answer and the carriage return: a garbled reply keeps
    // its frame, so the host reads on in step and only the content is spoiled.
    ASSERT_EQ(reply.size(), 8u + 5u + 1u) << "the length of the answer it stands for";
    EXPECT_EQ(reply.substr(0, 8), "00000006");
    EXPECT_EQ(std::uint8_t(reply[8]), 0xFFu);
    EXPECT_EQ(reply.back(), '\r');
  }
  EXPECT_EQ(ask(p, 9), "MQTY00200");  // other commands are answered meanwhile
  EXPECT_EQ(ask(p, 0), "00000");
}

TEST(DnpPrinterReplies, TheRollOrTheStateChangesAtAGivenCommand) {
  DnpPrinter p(DnpModel::DS620);
  // The change is made just before the command is answered, so the second MEDIA query already
  // reports the new roll. Without a number, as in the next two calls, the first matching command
  // triggers the change. Only the fields named here are meant to change.
  p.changeAtCommand("INFO MEDIA", {.media = 30}, 2);
  p.changeAtCommand("STATUS", {.status = 1300});
  p.changeAtCommand("INFO MQTY", {.prints = 3, .clearStatus = true});
  EXPECT_EQ(ask(p, 4), "MT310");
  EXPECT_EQ(ask(p, 4), "MT300");  // just before the second
  EXPECT_EQ(ask(p, 0), "01300");
  EXPECT_EQ(ask(p, 0), "01300");  // it stands
  EXPECT_EQ(ask(p, 9), "MQTY00003");
  EXPECT_EQ(ask(p, 0), "00000");
  // One change can arm a fault for another command: START arrives, the STATUS after it gets no
  // reply, and the one after that is answered again. START has no planes here, and the status
  // stays 00000.
  p.changeAtCommand("CNTRL START", {.answerFault = std::make_pair(std::string("STATUS"), DnpPrinter::AnswerFault::Lose)});
  p.receive(frame(32));
  p.receive(frame(0));
  EXPECT_EQ(p.pendingReplies(), 0u);
  EXPECT_EQ(ask(p, 0), "00000");
}
