#pragma once
// The conversion service's interface, compiled into the application and into the service: the two
// methods, their options, the result files' folder, names and sizes, and the messages that carry a
// call over a service connection. Nothing here links the conversion framework.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/plist/Value.h"
#include "platform/service/ServiceConnection.h"
#include "platform/service/ServiceListener.h"

inline constexpr const char* kVarnixServiceName = "com.corvane.Varnix";
inline constexpr const char* kVarnixMethodCdp80 = "cdp80:options:reply:";
inline constexpr const char* kVarnixMethodCdp90Panorama = "cdp90Panorama:options:reply:";

class VarnixProtocol {
 public:
  using PathReply = std::function<void(std::optional<std::string> path, std::optional<zelo::Error> error)>;
  using PathListReply =
      std::function<void(std::optional<std::vector<std::string>> paths, std::optional<zelo::Error> error)>;

  virtual ~VarnixProtocol() = default;
  // raster: 8-bit RGB, top row first, width x height x 3 bytes (taken over by the call, so that a
  // page's raster crosses without a copy); options: text keys to numbers.
  virtual void cdp80OptionsReply(zelo::Data raster, const zelo::Value& options, PathReply reply) = 0;
  virtual void cdp90PanoramaOptionsReply(zelo::Data raster, const zelo::Value& options,
                                         PathListReply reply) = 0;
};

namespace varnix {

// ---- result files ----
// Bytes of one CP-D70DW/CP-D80DW plane for a print of width x rows: whole 512-byte blocks of
// 16-bit samples. With both sizes below 32,768 the product fits the 32 bits it is taken in.
inline int64_t planeBytes(int32_t width, int32_t rows) {
  return int64_t((width * rows * 2 + 511) / 512 * 512);
}
inline int64_t resultFileBytes(int32_t width, int32_t rows) { return 3 * planeBytes(width, rows); }

// Largest size the framework's 16-bit fields carry.
inline constexpr int32_t kMaxDimension = 32767;

// Rows of each section of a panorama of that height: 2,428 for all but the last, which holds the
// rest after steps of 1,828 rows (the sections overlap by 600 rows).
std::vector<int32_t> panoramaSectionRows(int32_t height);

// The service's own temporary folder: "com.corvane.Varnix" in $XDG_RUNTIME_DIR, else $TMPDIR, else
// /tmp; made with mode 0700 when missing. None when it cannot be made, is not a folder of this user
// (a symbolic link is not), or cannot be narrowed to 0700.
std::optional<std::string> temporaryFolder();

// A fresh random UUID in its canonical upper-case text form.
std::string freshUUID();
bool isCanonicalUUID(const std::string& text);

// ---- a call's files ----
// The client starts each service process with kCallArgument and a fresh UUID of its own making; the
// service names its first call's files with it (the result files and the temporary files they are
// made in), so that a client whose service died or was ended removes exactly what that call left.
inline constexpr const char* kCallArgument = "--call";
// freshUUID() hands out uuid the first time it is asked; for the service's start.
void setFirstUUID(std::string uuid);
// Removes the regular files directly in folder that the call named uuid left: "UUID.raw", "UUID.N.raw"
// and their temporary files ".UUID.raw.part", ".UUID.N.raw.part". Returns how many went.
int removeCallFiles(const std::string& folder, const std::string& uuid);

// ---- messages ----
zelo::service::Message requestMessage(const char* method, zelo::Data raster, const zelo::Value& options);
zelo::service::Message pathReplyMessage(const std::optional<std::string>& path, const std::optional<zelo::Error>& e);
zelo::service::Message pathListReplyMessage(const std::optional<std::vector<std::string>>& paths,
                                            const std::optional<zelo::Error>& e);

// The client's side: the protocol's methods sent over a connection. The reply blocks run on the
// connection's queue, or never when the connection breaks first.
class RemoteProxy final : public VarnixProtocol {
 public:
  explicit RemoteProxy(std::shared_ptr<zelo::service::ServiceConnection> c) : connection_(std::move(c)) {}
  void cdp80OptionsReply(zelo::Data raster, const zelo::Value& options, PathReply reply) override;
  void cdp90PanoramaOptionsReply(zelo::Data raster, const zelo::Value& options,
                                 PathListReply reply) override;

 private:
  std::shared_ptr<zelo::service::ServiceConnection> connection_;
};

// The service's side: each message decoded and handed to the protocol's implementation.
class ExportedObject final : public zelo::service::ServiceExportedObject {
 public:
  explicit ExportedObject(std::shared_ptr<VarnixProtocol> p) : impl_(std::move(p)) {}
  void handleMessage(zelo::service::Message request, zelo::service::ReplyBlock reply) override;

 private:
  std::shared_ptr<VarnixProtocol> impl_;
};

}  // namespace varnix
