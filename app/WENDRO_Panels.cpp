/*
 * Turns an options dictionary into alert or panel content on the calling thread, then queues a
 * block on the main queue that hands this content to the installed presenter. The presenter is
 * shared process-wide behind a mutex and is looked up when the block runs, so one installed after
 * the request can still serve it. With no presenter, the block logs the request and answers it
 * itself, so the caller's reply does not hang.
 */
#include "app/WENDRO_Panels.h"

#include <algorithm>
#include <cassert>
#include <mutex>

#include "platform/base/Format.h"
#include "platform/base/Url.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace WENDRO_NSObjectOpenSave {

namespace {
std::mutex gMutex;
std::shared_ptr<Presenter> gPresenter;

// Empty for a value that is not a number, which lets the callers keep the setting they already
// have.
std::optional<bool> flag(const Value& v) { return v.isNumber() ? v.asBool() : std::nullopt; }
}  // namespace

std::string AlertContent::description() const {
  return Format("<Alert \"%@\" \"%@\">", messageText, informativeText);
}

AlertContent alertContentFromOptions(const Value::Dict& options) {
  AlertContent a;
  // The dictionary's own order decides which of "buttons" and "buttonTitles" adds its buttons first.
  for (const auto& [key, v] : options) {
    if (key == "messageText") {
      a.messageText = v.asString() ? *v.asString() : std::string();
    } else if (key == "informativeText") {
      a.informativeText = v.asString() ? *v.asString() : std::string();
    } else if (key == "alertStyle") {
      if (auto n = v.asInt()) a.alertStyle = *n;
    } else if (key == "buttons" && v.isDict()) {
      std::vector<std::pair<std::string, int64_t>> tagged;
      // A button whose tag does not read as an integer is dropped.
      for (const auto& [title, tag] : *v.asDict())
        if (auto n = tag.asInt()) tagged.emplace_back(title, *n);
      // Order matters because the first button is the default: {"Cancel": 1001, "OK": 1000} puts
      // OK first. Equal tags keep the dictionary's order.
      std::stable_sort(tagged.begin(), tagged.end(), [](auto& x, auto& y) { return x.second < y.second; });
      a.buttons.insert(a.buttons.end(), tagged.begin(), tagged.end());
    } else if (key == "buttonTitles" && v.isArray()) {
      for (const auto& t : *v.asArray()) {
        // A skipped entry uses up no tag: "Yes", 5, "No" on an alert without buttons gives Yes
        // 1000 and No 1001.
        if (!t.asString()) continue;
        // Default tags count the buttons the alert has, whichever way they came.
        a.buttons.emplace_back(*t.asString(), NSAlertFirstButtonReturn + static_cast<int64_t>(a.buttons.size()));
      }
    }
  }
  return a;
}

// Starts from the caller's base, so a key missing from the options leaves that field as the base
// had it.
OpenPanelContent openPanelContentFromOptions(const Value::Dict& options, OpenPanelContent p) {
  for (const auto& [key, v] : options) {
    if (key == "title") p.title = v.asString() ? *v.asString() : std::string();
    else if (key == "message") p.message = v.asString() ? *v.asString() : std::string();
    else if (key == "prompt") { if (v.asString() && !v.asString()->empty()) p.prompt = *v.asString(); }
    else if (key == "canChooseFiles") { if (auto b = flag(v)) p.canChooseFiles = *b; }
    else if (key == "canChooseDirectories") { if (auto b = flag(v)) p.canChooseDirectories = *b; }
    else if (key == "canCreateDirectories") { if (auto b = flag(v)) p.canCreateDirectories = *b; }
    else if (key == "allowsMultipleSelection") { if (auto b = flag(v)) p.allowsMultipleSelection = *b; }
    else if (key == "canSelectHiddenExtension") { if (auto b = flag(v)) p.canSelectHiddenExtension = *b; }
    else if (key == "allowedFileTypes" && v.isArray()) {
      std::vector<std::string> types;
      for (const auto& t : *v.asArray())
        if (t.asString()) types.push_back(*t.asString());
      // An array without strings still sets the field, to an empty list, which differs from no
      // list at all.
      p.allowedFileTypes = types;
    } else if (key == "directoryURL" && v.asString() && !v.asString()->empty()) {
      // A URL in a dictionary is its text; a file URL or a plain path names the folder.
      const std::string& s = *v.asString();
      p.directoryPath = s.rfind("file://", 0) == 0 ? zelo::Url::percentDecode(s.substr(7)) : s;
    }
  }
  return p;
}

std::shared_ptr<Presenter> presenter() {
  std::lock_guard g(gMutex);
  // The returned copy shares ownership, so a presenter in use outlives its replacement by
  // setPresenter.
  return gPresenter;
}

void setPresenter(std::shared_ptr<Presenter> p) {
  std::lock_guard g(gMutex);
  gPresenter = std::move(p);
}

void alertPanelWithOptions(const Value::Dict& options, QWidget* window, AlertReply reply) {
  Logger::setError(Format("%s", "-[NSObject(WENDRO_NSObjectOpenSave) alertPanelWithOptions:reply:]"));
  AlertContent alert = alertContentFromOptions(options);
  // The block owns copies of the content and the reply, since the options reference may be gone
  // when it runs.
  WENDRO_Dispatch::performAsyncOnMainQueue([alert, window, reply = std::move(reply)]() mutable {
    // Wraps the reply so that an alert asked for without one can still be shown.
    auto done = [reply](const AlertContent& a, int64_t response) {
      if (reply) reply(a, response);
    };
    if (auto p = presenter()) return p->showAlert(alert, window, done);
    // An alert without buttons is answered with 1000 and logged as "OK".
    int64_t first = alert.buttons.empty() ? NSAlertFirstButtonReturn : alert.buttons.front().second;
    Logger::setError(Format("Alert (no one to show it to): %@ %@ - answered \"%@\"", alert.messageText,
                            alert.informativeText, alert.buttons.empty() ? "OK" : alert.buttons.front().first));
    done(alert, first);
  });
}

void openPanelWithOptions(const Value::Dict& options, QWidget* window, OpenPanelReply reply) {
  assert(reply && "you need to pass a reply. seriously.");
  // Reached with an empty reply only where NDEBUG turns the assert off; nothing is queued then.
  if (!reply) {
    Logger::setError("you need to pass a reply. seriously.");
    return;
  }
  Logger::setError(Format("%s options:%@", "-[NSObject(WENDRO_NSObjectOpenSave) openPanelWithOptions:reply:]",
                          Value(options)));
  OpenPanelContent panel = openPanelContentFromOptions(options);
  WENDRO_Dispatch::performAsyncOnMainQueue([panel, window, reply = std::move(reply)] {
    if (auto p = presenter()) return p->showOpenPanel(panel, window, reply);
    Logger::setError(Format("Open panel (no one to show it to): %@ - answered Cancel", panel.message.value_or("")));
    // Cancel comes with an empty path list.
    reply(NSModalResponseCancel, {});
  });
}

}  // namespace WENDRO_NSObjectOpenSave
