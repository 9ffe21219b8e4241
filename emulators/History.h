#pragma once
// What an emulated printer remembers of what it was sent and printed. A printer keeps its current job
// and counters, nothing of the jobs before; the tests that check commands or sheets read the newest
// few. So a history holds the newest entries within a count and a byte budget, and counts them all.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/plist/Value.h"

namespace emu {

struct HistoryLimits {
  std::size_t commands;      // entries of each log: commands, messages, protocol errors
  std::size_t commandBytes;  // bytes of those entries
  std::size_t sheets;        // printed sheets kept in memory (they are in the output folder too)
  std::size_t sheetBytes;

  // Enough for any test's pages and commands, and still bounded.
  static constexpr HistoryLimits forTests() { return {4096, std::size_t{64} << 20, 16, std::size_t{256} << 20}; }
  // A program running on emulated printers for days: the last commands for someone reading a log,
  // no sheets (they went to their files).
  static constexpr HistoryLimits forRuns() { return {64, std::size_t{1} << 20, 0, 0}; }
};

// Empties a buffer that held a job's data and gives its room back: a printer keeps nothing of a job
// it has taken, and clearing alone would keep the room of the largest job for good.
inline void release(zelo::Data& buffer) { zelo::Data().swap(buffer); }

// The bytes an entry holds, for the budget.
inline std::size_t historyBytes(const std::string& s) { return s.size(); }
inline std::size_t historyBytes(const zelo::Data& d) { return d.size(); }

template <class T>
class History {
 public:
  History(std::size_t entries, std::size_t bytes) : maxEntries_(entries), maxBytes_(bytes) {}

  void setLimits(std::size_t entries, std::size_t bytes) {
    maxEntries_ = entries;
    maxBytes_ = bytes;
    trim();
  }
  // An entry larger than the whole budget is counted and not kept.
  void push_back(T entry) {
    ++total_;
    bytes_ += historyBytes(entry);
    items_.push_back(std::move(entry));
    trim();
  }
  // Forgets the entries kept; the count of all goes on.
  void clear() {
    items_.clear();
    bytes_ = 0;
  }
  std::vector<T> items() const { return {items_.begin(), items_.end()}; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Entries ever pushed, kept or not.
  std::uint64_t total() const { return total_; }

 private:
  void trim() {
    while (!items_.empty() && (items_.size() > maxEntries_ || bytes_ > maxBytes_)) {
      bytes_ -= historyBytes(items_.front());
      items_.pop_front();
    }
  }

  std::size_t maxEntries_, maxBytes_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace emu
