#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {

// Two network namespaces of the benchmark's own, a client and a server on a veth pair, removed
// when the program ends. Needs root.
class NamespacePair {
 public:
  static constexpr const char* serverAddress = "10.231.0.2";

  // Made once, on first use; moves the calling thread into the client namespace for good (a
  // benchmark's threads each call it first). An error text when they cannot be made.
  static std::optional<std::string> enter();
  // Runs `make` with the calling thread in the server namespace, so that the sockets it opens
  // are there (they stay there when their threads serve from elsewhere).
  static void inServer(const std::function<void()>& make);
  // A TCP socket connected to the server's `port`, with no delay; none when it does not connect.
  static UniqueFd connectToServer(std::uint16_t port);
};

// Closes a connected socket with a reset, so that no TIME_WAIT piles up in a loop of connections.
void closeWithReset(UniqueFd socket);

}  // namespace vantry
