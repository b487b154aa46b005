#pragma once

#include <string>
#include <string_view>

namespace vantry {

// The state of the relay link, as the panel shows it.
class Connection {
 public:
  enum class Case { waiting, connecting, connected };

  // The socket was lost, for the reason given; a reconnection is scheduled.
  static Connection waiting(std::string reason) {
    return Connection(Case::waiting, std::move(reason));
  }
  // A socket is open or opening, and the relay has not answered a ping on it yet.
  static Connection connecting() { return Connection(Case::connecting, {}); }
  // The relay has answered a ping on the current socket.
  static Connection connected() { return Connection(Case::connected, {}); }

  Case kind() const { return case_; }
  // Set only when waiting.
  const std::string& reason() const { return reason_; }

  bool operator==(const Connection&) const = default;

 private:
  Connection(Case kind, std::string reason) : case_(kind), reason_(std::move(reason)) {}
  Case case_;
  std::string reason_;
};

}  // namespace vantry
