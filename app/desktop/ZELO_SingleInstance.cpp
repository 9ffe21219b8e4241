/*
 * Decides by flock which process owns an edition, and carries property-list requests to that owner
 * over a local socket. The owner calls tryAcquire and then listen; a later copy asks runningHolder
 * and uses send. Both directions share one framing, a four-byte length followed by a binary
 * property list, which frame writes and unframe takes apart. The lock is the kernel's, tied to the
 * open descriptor, so the file's presence means nothing by itself and its text only names the
 * holder.
 */
#include "app/desktop/ZELO_SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Value;

namespace {
// Limits the payload to 1,048,576 bytes, the four length bytes not counted.
constexpr uint32_t kMaxMessage = 1u << 20;

// The length goes first, highest byte first: a payload of 300 bytes starts with 00 00 01 2C. A
// value that cannot be written goes out as a frame of length 0.
QByteArray frame(const Value& v) {
  auto bytes = zelo::writePlist(v, zelo::PlistFormat::Binary).value_or(zelo::Data{});
  QByteArray out;
  uint32_t n = static_cast<uint32_t>(bytes.size());
  for (int i = 3; i >= 0; --i) out.append(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return out;
}

// A whole message at the front of buf: its value (null for bytes that are no property list), and buf
// loses it. Nothing while more bytes are needed; sets bad for a length over the limit.
std::optional<Value> unframe(QByteArray& buf, bool* bad) {
  if (buf.size() < 4) return std::nullopt;
  uint32_t n = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and overwrite the higher bits.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(buf[i]);
  // Tested before waiting for the payload, so a huge announced length never makes the buffer grow
  // to it. It also keeps 4 + n below from overflowing.
  if (n > kMaxMessage) {
    *bad = true;
    return std::nullopt;
  }
  if (static_cast<uint32_t>(buf.size()) < 4 + n) return std::nullopt;
  auto v = zelo::readPlist(reinterpret_cast<const uint8_t*>(buf.constData()) + 4, n);
  // The frame is dropped even when its bytes did not parse, so the next one starts at the front.
  buf.remove(0, 4 + static_cast<qsizetype>(n));
  return v.value_or(Value());
}
}  // namespace

std::string ZELO_InstanceLock::lockFolder() {
  // Beside the settings, never in $XDG_RUNTIME_DIR: a copy started by cron, sudo or a service manager
  // lacks it, and must find the copy that runs on the same settings and Halden folder all the same.
  return zelo::Settings::defaultDirectory();
}

std::optional<std::string> ZELO_InstanceLock::earlierLockFolder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!run || !*run || !fs::is_directory(run, ec) || fs::equivalent(run, lockFolder(), ec)) return std::nullopt;
  return std::string(run);
}

ZELO_InstanceLock::ZELO_InstanceLock(std::string editionId, std::string folder)
    : editionId_(std::move(editionId)), folder_(std::move(folder)) {}

ZELO_InstanceLock::~ZELO_InstanceLock() { release(); }

std::string ZELO_InstanceLock::lockPath() const { return (fs::path(folder_) / (editionId_ + ".lock")).string(); }
std::string ZELO_InstanceLock::socketPath() const { return (fs::path(folder_) / (editionId_ + ".socket")).string(); }

bool ZELO_InstanceLock::tryAcquire() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // Opened without O_TRUNC, because the file may still name a live holder until flock succeeds.
  // O_CLOEXEC keeps started programs from inheriting the descriptor, which would keep the lock
  // after this process ended.
  int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Logger::setError(Format("Cannot open the instance lock %@: %s", lockPath(), strerror(errno)));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // A failed write is only logged: the lock itself is held, and runningHolder reports 0 for an
  // empty file.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    Logger::setError(Format("Cannot write the instance lock %@", lockPath()));
  fd_ = fd;
  return true;
}

void ZELO_InstanceLock::release() {
  // The socket closes before the lock is dropped; in the other order a new holder could already
  // listen on the same path, and closing would remove its socket file.
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<int64_t> ZELO_InstanceLock::runningHolder() const {
  int fd = ::open(lockPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<int64_t> pid;
  // Asks for a shared lock, so two copies probing at once do not take each other for the holder.
  // Whatever it gains is given up when the descriptor closes.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    // strtoll stops at the newline, so "4321\n" gives 4321. An unreadable or still empty file
    // gives 0, which still means held, unlike nullopt.
    pid = n > 0 ? std::strtoll(buf, nullptr, 10) : 0;
  }
  ::close(fd);
  return pid;
}

void ZELO_InstanceLock::listen(std::function<Value(const Value&)> handler) {
  if (server_) return;
  server_ = new QLocalServer();
  // Only this user may hand the running copy anything.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A crashed copy leaves its socket file behind, and listening would fail on it. Call this only
  // while holding the lock, or it removes a running copy's socket.
  QLocalServer::removeServer(QString::fromStdString(socketPath()));
  if (!server_->listen(QString::fromStdString(socketPath()))) {
    Logger::setError(Format("Cannot listen on %@: %@", socketPath(), server_->errorString().toStdString()));
    return;
  }
  auto h = std::make_shared<std::function<Value(const Value&)>>(std::move(handler));
  QObject::connect(server_, &QLocalServer::newConnection, server_, [this, h] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      // Each connection has its own buffer, since a request may arrive in several pieces; an
      // incomplete one waits for the next readyRead.
      auto buf = std::make_shared<QByteArray>();
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [s, buf, h] {
        buf->append(s->readAll());
        bool bad = false;
        auto request = unframe(*buf, &bad);
        if (bad) return s->disconnectFromServer();
        if (!request) return;
        Value answer = (*h)(*request);
        s->write(frame(answer));
        s->flush();
        // One request per connection; Qt still writes out pending bytes before it closes.
        s->disconnectFromServer();
      });
    }
  });
}

// Blocks the calling thread. The timeout applies to each wait separately, so with 1000 the
// connection, the write and every read may take up to a second each.
std::optional<Value> ZELO_InstanceLock::send(const std::string& socketPath, const Value& request, int timeoutMs) {
  QLocalSocket s;
  s.connectToServer(QString::fromStdString(socketPath));
  if (!s.waitForConnected(timeoutMs)) return std::nullopt;
  s.write(frame(request));
  if (!s.waitForBytesWritten(timeoutMs)) return std::nullopt;
  QByteArray buf;
  for (;;) {
    bool bad = false;
    if (auto v = unframe(buf, &bad)) return v;
    if (bad) return std::nullopt;
    if (!s.waitForReadyRead(timeoutMs)) return std::nullopt;
    buf.append(s.readAll());
  }
}
