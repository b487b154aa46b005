#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantry {

// A bounded table of flows by key, each forgotten once it has been idle for `idleLimit`; when
// full, the least recently used one makes room. Every entry it forgets by itself is handed to
// `forget` first. Its users run on one thread.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class RecentFlowTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Forget = std::function<void(const Key&, Value&)>;

  RecentFlowTable(std::size_t capacity, Clock::duration idleLimit, Forget forget)
      : capacity_(capacity), idleLimit_(idleLimit), forget_(std::move(forget)) {}

  // The entry of `key`, marked as used at `now`; nothing when it is absent or expired.
  Value* find(const Key& key, Clock::time_point now) {
    auto found = index_.find(key);
    if (found == index_.end()) {
      return nullptr;
    }
    if (now - found->second->lastUse > idleLimit_) {
      forget_(found->second->key, found->second->value);
      erase(found);
      return nullptr;
    }
    found->second->lastUse = now;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->value;
  }

  Value& insert(const Key& key, Value value, Clock::time_point now) {
    if (auto found = index_.find(key); found != index_.end()) {
      erase(found);
    }
    while (!entries_.empty() &&
           (entries_.size() >= capacity_ || now - entries_.back().lastUse > idleLimit_)) {
      forget_(entries_.back().key, entries_.back().value);
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front(Entry{key, std::move(value), now});
    index_.emplace(key, entries_.begin());
    return entries_.front().value;
  }

  // Every key, most recently used first.
  std::vector<Key> keys() const {
    std::vector<Key> all;
    all.reserve(entries_.size());
    for (const auto& entry : entries_) {
      all.push_back(entry.key);
    }
    return all;
  }

  void erase(const Key& key) {
    if (auto found = index_.find(key); found != index_.end()) {
      erase(found);
    }
  }

 private:
  struct Entry {
    Key key;
    Value value;
    Clock::time_point lastUse;
  };
  using Index = std::unordered_map<Key, typename std::list<Entry>::iterator, Hash>;

  void erase(typename Index::iterator found) {
    entries_.erase(found->second);
    index_.erase(found);
  }

  std::size_t capacity_;
  Clock::duration idleLimit_;
  Forget forget_;
  std::list<Entry> entries_;  // most recently used first
  Index index_;
};

}  // namespace vantry
