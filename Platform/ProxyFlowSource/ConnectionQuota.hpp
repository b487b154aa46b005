#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vantry {

// How many connections the proxy serves at once, in all and for each user, so that one user's
// flood of connections cannot take every slot from another user's programs. Connections whose
// user is unknown count as one more user. Safe to use from several threads.
class ConnectionQuota {
  struct Counts;

 public:
  // A place held in the quota until it is destroyed.
  class Ticket {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class ConnectionQuota;
    Ticket(std::shared_ptr<Counts> counts, std::optional<uid_t> user)
        : counts_(std::move(counts)), user_(user) {}

    std::shared_ptr<Counts> counts_;
    std::optional<uid_t> user_;
  };

  ConnectionQuota(std::size_t maximum, std::size_t maximumPerUser)
      : counts_(std::make_shared<Counts>(maximum, maximumPerUser)) {}

  // A ticket when both the whole and the user's share have room.
  std::unique_ptr<Ticket> admit(std::optional<uid_t> user);
  std::size_t total() const;

 private:
  // Shared with the tickets, which may outlive the quota's owner.
  struct Counts {
    Counts(std::size_t maximum, std::size_t maximumPerUser)
        : maximum(maximum), maximumPerUser(maximumPerUser) {}
    const std::size_t maximum;
    const std::size_t maximumPerUser;
    std::mutex mutex;
    std::size_t total = 0;
    std::map<std::optional<uid_t>, std::size_t> perUser;
  };

  std::shared_ptr<Counts> counts_;
};

}  // namespace vantry
