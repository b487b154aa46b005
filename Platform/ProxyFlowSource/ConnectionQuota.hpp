#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vantry {

// How many connections the proxy serves at once, in all and for each user, so that one user's
// flood of connections cannot take every slot from another user's programs. Connections whose
// user is unknown count as one more user. Safe to use from several threads.
//
// A full share does not lock the user's own programs out: a browser keeps hundreds of idle
// connections open, and a program may open connections it never uses. When a user's share (or
// the whole) is full, the user's oldest connection that has not yet sent its request gives its
// place to the new one. A connection that has sent its request keeps its place until it closes:
// it carries a flow that the filter has judged, and may be a tunnel that is only quiet for now.
class ConnectionQuota {
  struct Counts;

 public:
  // A place held in the quota until it is destroyed, or until it is taken back for a newer
  // connection of the same user while it awaits its request.
  class Ticket {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // From now until `requestRead`, the place may be taken back: `evict` is then called once, on
    // the thread admitting the newer connection, outside the quota's lock; it should close the
    // connection on the connection's own thread.
    void awaitRequest(std::function<void()> evict);
    // The connection's request has been read: the place is its own until it closes. False when
    // it was taken back meanwhile, and the connection must close.
    [[nodiscard]] bool requestRead();

   private:
    friend class ConnectionQuota;
    Ticket(std::shared_ptr<Counts> counts, std::optional<uid_t> user)
        : counts_(std::move(counts)), user_(user) {}

    std::shared_ptr<Counts> counts_;
    const std::optional<uid_t> user_;
    // All guarded by counts_->mutex.
    bool counted_ = true;                                   // false once taken back
    std::optional<std::list<Ticket*>::iterator> awaiting_;  // its entry among its user's idle ones
    std::function<void()> evict_;
  };

  ConnectionQuota(std::size_t maximum, std::size_t maximumPerUser)
      : counts_(std::make_shared<Counts>(maximum, maximumPerUser)) {}

  // A ticket when both the whole and the user's share have room, or when one of the user's
  // connections awaiting its request makes room; else nothing.
  std::unique_ptr<Ticket> admit(std::optional<uid_t> user);
  std::size_t total() const;

 private:
  struct Share {
    std::size_t held = 0;
    std::list<Ticket*> awaitingRequest;  // the oldest first
  };
  // Shared with the tickets, which may outlive the quota's owner.
  struct Counts {
    Counts(std::size_t maximum, std::size_t maximumPerUser)
        : maximum(maximum), maximumPerUser(maximumPerUser) {}
    const std::size_t maximum;
    const std::size_t maximumPerUser;
    std::mutex mutex;
    std::size_t total = 0;                          // guarded by mutex
    std::map<std::optional<uid_t>, Share> perUser;  // guarded by mutex; only users holding places
  };

  std::shared_ptr<Counts> counts_;
};

}  // namespace vantry
