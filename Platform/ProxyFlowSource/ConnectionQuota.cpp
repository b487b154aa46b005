/*
 * Counts places in all and per user, with one mutex guarding the counts and the tickets' state. A
 * ticket taken back hands its count to its successor, so its own destruction must change nothing.
 */
#include "Platform/ProxyFlowSource/ConnectionQuota.hpp"

namespace vantry {

std::unique_ptr<ConnectionQuota::Ticket> ConnectionQuota::admit(std::optional<uid_t> user) {
  std::function<void()> evict;
  std::unique_ptr<Ticket> ticket;
  {
    std::lock_guard lock(counts_->mutex);
    const auto found = counts_->perUser.find(user);
    const bool full =
        counts_->total >= counts_->maximum ||
        (found != counts_->perUser.end() && found->second.held >= counts_->maximumPerUser);
    if (full) {
      // Only the same user's waiting connections can give way, even when it is the whole that is
      // full.
      if (found == counts_->perUser.end() || found->second.awaitingRequest.empty()) {
        return nullptr;
      }
      // The oldest one gives its place to the new one: the user's counts stay as they are.
      Ticket& oldest = *found->second.awaitingRequest.front();
      found->second.awaitingRequest.pop_front();
      // The list entry is gone, so the ticket must not erase it again.
      oldest.awaiting_.reset();
      oldest.counted_ = false;
      evict = std::move(oldest.evict_);
    } else {
      ++counts_->perUser[user].held;
      ++counts_->total;
    }
    ticket = std::unique_ptr<Ticket>(new Ticket(counts_, user));
  }
  // Called after unlocking, since the mutex is not recursive and destroying a ticket locks it.
  if (evict) {
    evict();
  }
  return ticket;
}

std::size_t ConnectionQuota::total() const {
  std::lock_guard lock(counts_->mutex);
  return counts_->total;
}

void ConnectionQuota::Ticket::awaitRequest(std::function<void()> evict) {
  std::lock_guard lock(counts_->mutex);
  if (!counted_ || awaiting_) {
    return;
  }
  auto& waiting = counts_->perUser.at(user_).awaitingRequest;
  // Order follows the calls to awaitRequest, not admission.
  awaiting_ = waiting.insert(waiting.end(), this);
  evict_ = std::move(evict);
}

bool ConnectionQuota::Ticket::requestRead() {
  std::lock_guard lock(counts_->mutex);
  if (awaiting_) {
    counts_->perUser.at(user_).awaitingRequest.erase(*awaiting_);
    awaiting_.reset();
    evict_ = nullptr;
  }
  return counted_;
}

ConnectionQuota::Ticket::~Ticket() {
  std::lock_guard lock(counts_->mutex);
  if (!counted_) {
    return;
  }
  const auto entry = counts_->perUser.find(user_);
  if (awaiting_) {
    entry->second.awaitingRequest.erase(*awaiting_);
  }
  --counts_->total;
  // A user's entry lasts while it holds a place, which the at() calls above rely on.
  if (--entry->second.held == 0) {
    counts_->perUser.erase(entry);
  }
}

}  // namespace vantry
