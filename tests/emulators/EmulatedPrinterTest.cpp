/*
 * Drives an emulated printer through the open, write and read calls a USB host makes, using a toy
 * protocol. EchoPrinter supplies command framing, naming and answers, while Host puts it on a bus
 * of its own, writing to pipe 1 and reading replies from pipe 2. The last test covers choosing
 * models by name, which goes through an environment variable and the shared backend, so it resets
 * both at its end.
 */
#include "emulators/EmulatedPrinter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

using emulators::EmulatedPrinter;
using emulators::ReplyFault;

namespace {
// Commands of one length byte and a body; "?" asks for the text "ok".
class EchoPrinter : public EmulatedPrinter {
 public:
  EchoPrinter() : EmulatedPrinter({0x1343, 5, "Maker", "Echo", "E1"}) {}

 protected:
  // A result of 0 means the command is still incomplete and its bytes must wait: {3, 'a'} needs 1
  // + 3 = 4 bytes but has 2. The first byte is read unchecked, so at least one must be available.
  size_t commandLength(const uint8_t* bytes, size_t available) const override {
    size_t n = 1 + bytes[0];
    return available >= n ? n : 0;
  }
  std::string commandName(const zelo::Data& c) const override { return std::string(c.begin() + 1, c.end()); }
  void didReceiveCommand(const Command& c) override {
    if (c.name == "?") reply({'o', 'k', '!', '!'});
  }
};

struct Host {
  std::shared_ptr<usb::EmulatedBackend> bus = std::make_shared<usb::EmulatedBackend>();
  std::shared_ptr<usb::UsbInterface> itf;
  explicit Host(const std::shared_ptr<usb::EmulatedDevice>& d) {
    uint32_t h = bus->attach(d);
    bus->createInterface(h, itf);
    itf->open(true);
  }
  IOReturn write(const zelo::Data& d) { return itf->writePipeTO(1, d.data(), static_cast<uint32_t>(d.size()), 100, 100); }
  // n goes in as the room in the buffer and comes back as the bytes read, hence the resize. A read
  // that fails for whatever reason becomes nullopt.
  std::optional<zelo::Data> read() {
    zelo::Data buf(64);
    uint32_t n = 64;
    if (itf->readPipeTO(2, buf.data(), n, 1, 1) != kIOReturnSuccess) return std::nullopt;
    buf.resize(n);
    return buf;
  }
};
}  // namespace

TEST(EmulatedPrinter, GathersCommandsAcrossTransfersLogsThemAndAnswers) {
  auto p = std::make_shared<EchoPrinter>();
  Host host(p);
  ASSERT_EQ(host.write({1, '?', 3, 'a'}), kIOReturnSuccess);  // a whole command and the start of another
  EXPECT_EQ(p->pendingInputBytes(), 2u);
  ASSERT_EQ(host.write({'b', 'c'}), kIOReturnSuccess);
  EXPECT_THAT(p->commandNames(), ::testing::ElementsAre("?", "abc"));
  EXPECT_EQ(p->commandLog()[1].bytes, zelo::Data({3, 'a', 'b', 'c'}));
  EXPECT_EQ(host.read(), zelo::Data({'o', 'k', '!', '!'}));
  EXPECT_EQ(host.read(), std::nullopt);  // nothing more was said
  p->clearCommandLog();
  EXPECT_TRUE(p->commandLog().empty());
}

TEST(EmulatedPrinter, RepliesSufferTheFaultsATestSwitchesOn) {
  auto p = std::make_shared<EchoPrinter>();
  Host host(p);
  const zelo::Data ask{1, '?'}, ok{'o', 'k', '!', '!'};
  p->setReplyFault(ReplyFault::NoAnswer, 1);
  host.write(ask);
  EXPECT_EQ(host.read(), std::nullopt);
  host.write(ask);
  EXPECT_EQ(host.read(), ok);  // the fault was for one reply

  p->setReplyFault(ReplyFault::Short);
  host.write(ask);
  EXPECT_EQ(host.read(), zelo::Data({'o', 'k'}));
  p->setReplyFault(ReplyFault::Garbage);
  host.write(ask);
  auto g = host.read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 4u);
  EXPECT_NE(*g, ok);
  p->setReplyFault(ReplyFault::None);
  host.write(ask);
  EXPECT_EQ(host.read(), ok);

  p->failWriteOnTransfer(1, kIOUSBPipeStalled);
  EXPECT_EQ(host.write(ask), kIOUSBPipeStalled);
  // Two asks under NoAnswer, then one each under Short, Garbage and None make five: a lost or
  // damaged reply does not keep its command out of the log.
  EXPECT_EQ(p->commandNames().size(), 5u);  // the failed transfer never reached the printer
}

TEST(EmulatorRegistry, ModelsByNameFromTheEnvironmentUnknownOnesSkipped) {
  emulators::registerModel("ECHO", [] { return std::make_shared<EchoPrinter>(); });
  EXPECT_THAT(emulators::registeredModels(), ::testing::Contains("ECHO"));
  EXPECT_EQ(emulators::makeModel("NOPE"), nullptr);

  auto bus2 = std::make_shared<usb::EmulatedBackend>();
  // Blanks around a name are ignored, the unknown and the empty entry are skipped, and naming ECHO
  // twice gives two devices.
  auto attached = emulators::attachModels(*bus2, " ECHO, NOPE,,ECHO ");
  EXPECT_EQ(attached.size(), 2u);
  EXPECT_EQ(bus2->attachedDevices().size(), 2u);

  unsetenv("ZELO_USB_EMULATE");
  EXPECT_EQ(emulators::installFromEnvironment(), nullptr);
  setenv("ZELO_USB_EMULATE", "ECHO", 1);
  auto installed = emulators::installFromEnvironment();
  ASSERT_TRUE(installed);
  EXPECT_EQ(usb::sharedBackend(), installed);
  EXPECT_EQ(installed->attachedDevices().size(), 1u);
  usb::setSharedBackend(nullptr);
  unsetenv("ZELO_USB_EMULATE");
}
