/*
 * Counts places under one mutex: `admit` takes one from the total and from the user's share
 * together, and the ticket's destructor gives both back.
 */
#include "Platform/ProxyFlowSource/ConnectionQuota.hpp"

namespace vantry {

std::unique_ptr<ConnectionQuota::Ticket> ConnectionQuota::admit(std::optional<uid_t> user) {
  std::lock_guard lock(counts_->mutex);
  if (counts_->total >= counts_->maximum) {
    return nullptr;
  }
  auto& held = counts_->perUser[user];
  if (held >= counts_->maximumPerUser) {
    return nullptr;
  }
  ++held;
  ++counts_->total;
  return std::unique_ptr<Ticket>(new Ticket(counts_, user));
}

std::size_t ConnectionQuota::total() const {
  std::lock_guard lock(counts_->mutex);
  return counts_->total;
}

ConnectionQuota::Ticket::~Ticket() {
  std::lock_guard lock(counts_->mutex);
  --counts_->total;
  const auto entry = counts_->perUser.find(user_);
  // A user's last ticket removes the entry, so the map does not keep users who have left.
  if (--entry->second == 0) {
    counts_->perUser.erase(entry);
  }
}

}  // namespace vantry
