#pragma once
// Every report a page receives, in order, for the driver tests of any family. The page's block may run
// on any queue, so the log is shared and locked.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/WENDRO_PrintPage.h"

struct PageResults {
  struct Entry {
    bool printed;
    std::optional<zelo::Error> error;
  };
  std::shared_ptr<std::vector<Entry>> entries = std::make_shared<std::vector<Entry>>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  void attach(WENDRO_PrintPage& p) {
    auto e = entries;
    auto mm = m;
    p.setResultBlock([e, mm](bool printed, const std::optional<zelo::Error>& err) {
      std::lock_guard g(*mm);
      e->push_back({printed, err});
    });
  }
  std::vector<Entry> all() const {
    std::lock_guard g(*m);
    return *entries;
  }
};
