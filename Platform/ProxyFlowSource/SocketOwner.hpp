#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// The inode of the TCP socket with this local and remote endpoint in a kernel socket table
// (the text of /proc/net/tcp or /proc/net/tcp6); nothing when no line matches.
std::optional<std::uint64_t> findSocketInode(std::string_view table,
                                             const asio::ip::tcp::endpoint& local,
                                             const asio::ip::tcp::endpoint& remote);

// Finds which process holds a TCP socket on this machine: the socket by its endpoints in
// /proc/net/tcp and tcp6, then the process whose /proc/PID/fd holds it. Only processes whose
// descriptors we may read are found, which for a proxy serving its own user's programs is all
// of them.
class SocketOwner {
 public:
  explicit SocketOwner(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

  // The process of the socket whose own end is `local` and whose peer is `remote`.
  std::optional<std::int32_t> pid(const asio::ip::tcp::endpoint& local,
                                  const asio::ip::tcp::endpoint& remote) const;

 private:
  std::string procRoot_;
};

}  // namespace vantry
