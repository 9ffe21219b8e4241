// The service connection against a real child process: round trips, the handlers that end a call,
// and the framing a reader refuses.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "platform/service/ServiceConnection.h"

using namespace zelo::service;
using zelo::Data;
using zelo::Value;

namespace {

struct Recorder {
  std::mutex m;
  dispatch::Waitable w;
  std::vector<Message> replies;
  int interruptions = 0, invalidations = 0;

  void attach(ServiceConnection& c) {
    c.setInterruptionHandler([this] { bump(interruptions); });
    c.setInvalidationHandler([this] { bump(invalidations); });
  }
  void bump(int& n) {
    std::lock_guard g(m);
    ++n;
    w.notifyAll();
  }
  ServiceConnection::ReplyHandler handler() {
    return [this](Message r) {
      std::lock_guard g(m);
      replies.push_back(std::move(r));
      w.notifyAll();
    };
  }
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(m);
    return w.waitFor(lk, pred, 20);
  }
};

Message message(const char* what, Data payload = {}) {
  Message m;
  m.body = Value::dict();
  m.body.set("do", what);
  m.payload = std::move(payload);
  return m;
}

std::shared_ptr<ServiceConnection> echo() {
  auto c = ServiceConnection::make(ZELO_ECHO_SERVICE);
  c->resume();
  return c;
}

}  // namespace

TEST(ServiceConnection, StartsOnDemandAndCarriesBodyAndPayload) {
  auto c = echo();
  Recorder rec;
  rec.attach(*c);
  EXPECT_EQ(c->processIdentifier(), 0);  // nothing runs before the first message
  Data payload(3 << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  c->send(message("echo", payload), rec.handler());
  c->send(message("again"), rec.handler());
  ASSERT_TRUE(rec.waitFor([&] { return rec.replies.size() == 2; }));
  EXPECT_EQ(rec.replies[0].body.string("do"), "echo");
  EXPECT_EQ(rec.replies[0].payload, payload);
  EXPECT_EQ(rec.replies[1].body.string("do"), "again");
  EXPECT_EQ(rec.replies[0].body.integer("pid"), c->processIdentifier());
  c->setInvalidationHandler({});
  c->invalidate();
  dispatch::settle();
  EXPECT_EQ(rec.interruptions, 0);
  EXPECT_EQ(rec.invalidations, 0);
  EXPECT_EQ(c->processIdentifier(), 0);  // ended and reaped
}

TEST(ServiceConnection, APeerThatDiesOrSpeaksNonsenseInterruptsOnceWithoutAReply) {
  for (const char* what : {"exit", "garbage"}) {
    SCOPED_TRACE(what);
    auto c = echo();
    Recorder rec;
    rec.attach(*c);
    c->send(message(what), rec.handler());
    ASSERT_TRUE(rec.waitFor([&] { return rec.interruptions == 1; }));
    c->invalidate();
    ASSERT_TRUE(rec.waitFor([&] { return rec.invalidations == 1; }));
    dispatch::settle();
    EXPECT_TRUE(rec.replies.empty());
    EXPECT_EQ(rec.interruptions, 1);
    c->invalidate();  // once only
    dispatch::settle();
    EXPECT_EQ(rec.invalidations, 1);
  }
}

// A service that ends before it reads what was sent: its end is told once, by the interruption; the
// write that met it says nothing more, or a service that keeps ending would log a line at every try.
TEST(ServiceConnection, AMessageToAServiceThatEndedIsToldOnlyByTheInterruption) {
  char path[] = "/tmp/service-stderr-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  const int kept = ::dup(2);
  ::dup2(file, 2);
  auto c = ServiceConnection::make("/bin/true");
  c->resume();
  Recorder rec;
  rec.attach(*c);
  // Larger than the socket takes at once: the write is still going when the service ends.
  c->send(message("echo", Data(16 << 20)), rec.handler());
  const bool interrupted = rec.waitFor([&] { return rec.interruptions == 1; });
  c->invalidate();
  dispatch::settle();
  ::dup2(kept, 2);
  ::close(kept);
  ASSERT_TRUE(interrupted);
  std::string said(4096, '\0');
  said.resize(size_t(std::max<ssize_t>(0, ::pread(file, said.data(), said.size(), 0))));
  ::close(file);
  EXPECT_EQ(said.find("message not sent"), std::string::npos) << said;
  EXPECT_EQ(c->failure(), "/bin/true ended with status 0");
  EXPECT_TRUE(rec.replies.empty());
}

// A service that takes nothing of a message: with a stall limit the write gives up, the service is
// ended and its end told by the interruption, as one that died; without it, the write would wait as
// long as the service lives.
TEST(ServiceConnection, AServiceThatTakesNothingForTheStallLimitIsEnded) {
  auto c = ServiceConnection::make("/bin/sleep", {"40"});
  c->setStallLimit(0.5);
  c->resume();
  Recorder rec;
  rec.attach(*c);
  const auto began = std::chrono::steady_clock::now();
  c->send(message("echo", Data(16 << 20)), rec.handler());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(took, 20);
  ASSERT_TRUE(rec.waitFor([&] { return rec.interruptions == 1; }));
  EXPECT_EQ(c->failure(), "/bin/sleep ended without an answer");
  EXPECT_TRUE(rec.replies.empty());
  c->invalidate();
  dispatch::settle();  // the invalidation handler runs before rec goes
}

TEST(ServiceConnection, AServiceThatCannotStartInvalidatesTheConnection) {
  auto c = ServiceConnection::make("/nonexistent/varnix-service");
  c->resume();
  Recorder rec;
  rec.attach(*c);
  c->send(message("echo"), rec.handler());
  ASSERT_TRUE(rec.waitFor([&] { return rec.invalidations == 1; }));
  c->send(message("echo"), rec.handler());  // nothing is sent once invalid
  dispatch::settle();
  EXPECT_TRUE(rec.replies.empty());
  EXPECT_EQ(rec.interruptions, 0);
  // Why, for whoever tells the operator.
  EXPECT_EQ(c->failure(), "cannot start /nonexistent/varnix-service: No such file or directory");
}

TEST(ServiceConnection, TwoConnectionsHaveAProcessEach) {
  auto a = echo(), b = echo();
  Recorder ra, rb;
  a->send(message("a"), ra.handler());
  b->send(message("b"), rb.handler());
  ASSERT_TRUE(ra.waitFor([&] { return ra.replies.size() == 1; }));
  ASSERT_TRUE(rb.waitFor([&] { return rb.replies.size() == 1; }));
  EXPECT_NE(ra.replies[0].body.integer("pid"), rb.replies[0].body.integer("pid"));
  EXPECT_EQ(rb.replies[0].body.string("do"), "b");
}

TEST(ServiceMessage, ReaderRefusesBrokenFrames) {
  auto header = [](const char* magic, uint64_t body, uint64_t payload) {
    Data h(16);
    std::memcpy(h.data(), magic, 4);
    for (int i = 0; i < 4; ++i) h[4 + i] = uint8_t(body >> (8 * i));
    for (int i = 0; i < 8; ++i) h[8 + i] = uint8_t(payload >> (8 * i));
    return h;
  };
  auto withTail = [](Data d, const char* tail) {
    d.insert(d.end(), tail, tail + std::strlen(tail));
    return d;
  };
  struct Case {
    const char* name;
    Data bytes;
    ReadStatus expected;
  } cases[] = {
      {"nothing", {}, ReadStatus::Closed},
      {"half a header", Data(7, 0), ReadStatus::Bad},
      {"wrong magic", header("XXXX", 0, 0), ReadStatus::Bad},
      {"body too long", header("ZHSV", kMaxMessageBody + 1, 0), ReadStatus::Bad},
      {"payload too long", header("ZHSV", 8, kMaxMessagePayload + 1), ReadStatus::Bad},
      {"body cut short", withTail(header("ZHSV", 40, 0), "bplist00"), ReadStatus::Bad},
      {"body not a list", withTail(header("ZHSV", 8, 0), "nonsense"), ReadStatus::Bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (!c.bytes.empty()) { ASSERT_EQ(::write(sv[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size())); }
    ::close(sv[1]);
    Message m;
    EXPECT_EQ(readMessage(sv[0], m), c.expected);
    ::close(sv[0]);
  }
}

TEST(ServiceMessage, ALargePayloadArrivesWholeOrIsRefused) {
  // Several of the reader's steps, the last one partial.
  Message sent;
  sent.body = Value::dict();
  sent.body.set("do", "big");
  sent.payload.resize((size_t(5) << 20) + 3);
  for (size_t i = 0; i < sent.payload.size(); ++i) sent.payload[i] = uint8_t(i * 7 + (i >> 20));
  struct Case {
    const char* name;
    size_t cutAfter;  // bytes of the frame the writer sends before it closes
    ReadStatus expected;
  } cases[] = {{"whole", SIZE_MAX, ReadStatus::Ok}, {"closed in the second step", size_t(3) << 20, ReadStatus::Bad}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2], pipe[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pipe), 0);
    // The frame as the writer makes it, passed on up to the cut.
    std::thread writer([&] {
      std::thread frame([&] {
        writeMessage(pipe[0], sent);
        ::close(pipe[0]);
      });
      Data buffer(1 << 16);
      size_t passed = 0;
      for (ssize_t r; passed < c.cutAfter && (r = ::read(pipe[1], buffer.data(), buffer.size())) > 0;) {
        const size_t n = std::min(size_t(r), c.cutAfter - passed);
        if (::write(sv[1], buffer.data(), n) != ssize_t(n)) break;
        passed += n;
      }
      ::close(pipe[1]);
      ::close(sv[1]);
      frame.join();
    });
    Message m;
    EXPECT_EQ(readMessage(sv[0], m), c.expected);
    if (c.expected == ReadStatus::Ok) {
      EXPECT_EQ(m.body.string("do"), "big");
      EXPECT_TRUE(m.payload == sent.payload);
    }
    writer.join();
    ::close(sv[0]);
  }
}
