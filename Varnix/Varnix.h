#pragma once
// The conversion service's object: one per connection, converting one 8-bit RGB raster a call into
// Mitsubishi print data with libPixavon, and handing the data back as result files in the service's
// temporary folder. It never deletes a result file it has named in a reply (the client does), and
// never writes one for a call that failed.
#include <functional>
#include <memory>
#include <string>

#include "Varnix/ResultFiles.h"
#include "Varnix/VarnixProtocol.h"

class Varnix final : public VarnixProtocol {
 public:
  // folder: where the result files go (the service's temporary folder).
  explicit Varnix(std::string folder) : folder_(std::move(folder)) {}

  void cdp80OptionsReply(zelo::Data raster, const zelo::Value& options, PathReply reply) override;
  void cdp90PanoramaOptionsReply(zelo::Data raster, const zelo::Value& options,
                                 PathListReply reply) override;

  // The output file of a CP-D80 call, made on a thread of its own while the call's raster is still
  // arriving (its tens of megabytes of pages cost as much as the transfer). The next call of that
  // size takes it; a call that fails first, or one of another size, leaves it to be removed.
  class PreparedOutput;
  static std::shared_ptr<PreparedOutput> prepareOutput(const std::string& folder, const zelo::Value& body);
  void setPreparedOutput(std::shared_ptr<PreparedOutput> p) { prepared_ = std::move(p); }

 private:
  std::string folder_;
  std::shared_ptr<PreparedOutput> prepared_;
};

// The listener's delegate: every connection is accepted and served by a new Varnix.
class ServiceDelegate final : public zelo::service::ServiceListenerDelegate {
 public:
  explicit ServiceDelegate(std::string folder) : folder_(std::move(folder)) {}
  bool shouldAcceptNewConnection(zelo::service::ServiceListener& listener,
                                 zelo::service::ServiceIncomingConnection& connection) override;

 private:
  std::string folder_;
};

namespace varnix {

// The service's diagnostics go to the system journal (syslog); a sink replaces it, for tests.
void log(const std::string& text);
void setLogSink(std::function<void(const std::string&)> sink);

// Removes the regular files in folder last changed more than maxAgeSeconds ago: the results of calls
// whose client went away, and files a service that died part-way left. Returns how many went.
int sweepFolder(const std::string& folder, double maxAgeSeconds = 60);

}  // namespace varnix
