#pragma once
// Every report a page receives, in order, for the driver tests of any family. The page's block may run
// on any queue, so the log is shared and locked.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"

struct PageResults {
  struct Entry {
    bool printed;
    std::optional<zelo::Error> error;
    WENDRO_PageOutcome outcome;
  };
  std::shared_ptr<std::vector<Entry>> entries = std::make_shared<std::vector<Entry>>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  void attach(WENDRO_PrintPage& p) {
    auto e = entries;
    auto mm = m;
    p.setResultBlock([e, mm](const WENDRO_PageResult& r) {
      std::lock_guard g(*mm);
      e->push_back({r.printed(), r.error, r.outcome});
    });
  }
  std::vector<Entry> all() const {
    std::lock_guard g(*m);
    return *entries;
  }
};

// A driver test runs outputPage without the printing step: this reports the try's outcome as that step
// does (a failure, or "may have printed"; nothing for a page that waits again, or that printed), and
// answers whether it printed.
inline bool reportTry(const WENDRO_USBPrinter& printer, const std::shared_ptr<WENDRO_PrintPage>& page, bool confirmed) {
  const WENDRO_PageResult r = printer.outcomeOfTry(page, confirmed);
  if (r.outcome == WENDRO_PageOutcome::Failed || r.outcome == WENDRO_PageOutcome::MayHavePrinted)
    if (auto block = page->resultBlock()) block(r);
  return r.printed();
}
