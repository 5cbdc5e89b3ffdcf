// A place among the relay's open connections, held from accept to close, so that the listener
// can refuse connections beyond its limit instead of running out of memory. A slot may also hold
// a place in counts kept per key (per client address, per user), released with it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace conns {

// Open connections per key; a key leaves the table when its last connection closes, so the
// table is never larger than the number of open connections.
class KeyedCounts {
 public:
  std::size_t Of(const std::string& key) const {
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }
  std::size_t Keys() const { return counts_.size(); }
  void Add(const std::string& key) { ++counts_[key]; }
  void Remove(const std::string& key) {
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::unordered_map<std::string, std::size_t> counts_;
};

class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<std::size_t> count) : count_(std::move(count)) { ++*count_; }
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&& other) noexcept {
    release();
    count_ = std::move(other.count_);
    keyed_ = std::move(other.keyed_);
    return *this;
  }
  ~Slot() { release(); }

  // Counts this connection under key in counts too, until the slot is released.
  void Also(std::shared_ptr<KeyedCounts> counts, std::string key) {
    counts->Add(key);
    keyed_.emplace_back(std::move(counts), std::move(key));
  }

 private:
  void release() noexcept {
    if (count_) --*count_;
    count_.reset();
    for (auto& [counts, key] : keyed_) counts->Remove(key);
    keyed_.clear();
  }
  std::shared_ptr<std::size_t> count_;
  std::vector<std::pair<std::shared_ptr<KeyedCounts>, std::string>> keyed_;
};

}  // namespace conns
