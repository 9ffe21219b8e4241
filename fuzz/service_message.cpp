// The conversion service's messages as they come over its socket: the frame reader never trusts a
// header, a message it reads writes and reads back the same, and the service's real object answers
// every call once, naming only result files that exist in its folder.
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "Pixavon/tools/NeutralData.h"
#include "Varnix/Varnix.h"
#include "fuzz/FuzzSupport.h"
#include "platform/service/ServiceMessage.h"

using namespace zelo;
namespace fs = std::filesystem;

namespace {

const std::string& resultFolder() {
  static const std::string f = fuzz::scratchFolder() + "/results";
  return f;
}

// Sizes the harness lets the real conversion run with: a larger print is a larger allocation only.
bool smallPrint(const Value& options) {
  for (const char* key : {"width", "height", "widthOutput", "heightOutput"})
    if (const Value* v = options.find(key))
      if (!v->isNumber() || std::fabs(v->asReal().value_or(0)) > 512) return false;
  return true;
}

void serve(const service::Message& request) {
  const Value* found = request.body.find("options");
  if (found && found->isDict() && !smallPrint(*found)) return;
  varnix::ExportedObject object(std::make_shared<Varnix>(resultFolder()));
  int replies = 0;
  object.handleMessage(request, [&](service::Message reply) {
    ++replies;
    FUZZ_CHECK(reply.body.isDict(), "a reply that is no dictionary");
    std::vector<std::string> named;
    if (auto p = reply.body.string("path")) named.push_back(*p);
    if (const Value::Array* list = reply.body.array("paths"))
      for (const auto& p : *list) named.push_back(p.asString() ? *p.asString() : std::string());
    for (const auto& p : named) {
      FUZZ_CHECK(fs::path(p).parent_path() == resultFolder() && fs::is_regular_file(p), "a reply names no result: " + p);
    }
    FUZZ_CHECK(!named.empty() || reply.body.find("error"), "a reply with neither result nor error");
  });
  FUZZ_CHECK(replies == 1, "a call was not answered exactly once");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(resultFolder(), ec)) fs::remove(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::create_directories(resultFolder());
  const std::string data = fuzz::scratchFolder() + "/data";
  fs::create_directories(data);
  if (!pixavon_data::writeNeutralCP80Files(data, nullptr)) std::abort();
  setenv("PIXAVON_DATA_DIR", data.c_str(), 1);
  varnix::setLogSink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "no socket pair");
  if (size > 0) FUZZ_CHECK(write(fds[0], data, size) == static_cast<ssize_t>(size), "the input did not fit the socket");
  shutdown(fds[0], SHUT_WR);
  for (int i = 0; i < 16; ++i) {
    service::Message m;
    std::string why;
    if (service::readMessage(fds[1], m, &why) != service::ReadStatus::Ok) break;
    int again[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, again) == 0, "no socket pair");
    // A body with nulls or uids reads, but is no message anyone may send.
    if (m.payload.size() < (1u << 16) && fuzz::hasExactForm(m.body, false)) {
      FUZZ_CHECK(service::writeMessage(again[0], m, &why), "a message read cannot be written: " + why);
      shutdown(again[0], SHUT_WR);
      service::Message back;
      FUZZ_CHECK(service::readMessage(again[1], back, &why) == service::ReadStatus::Ok, "a written message does not read: " + why);
      FUZZ_CHECK(fuzz::sameValue(back.body, m.body) && back.payload == m.payload, "a message changed in a round trip");
    }
    close(again[0]);
    close(again[1]);
    serve(m);
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
