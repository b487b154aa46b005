#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>
#include <optional>

namespace vantry {

// The user owning the TCP socket on this machine whose own end is `local` and whose peer is
// `remote`, as the kernel's socket diagnostics tell it: one netlink exchange, no matter how
// many sockets are open. Nothing when there is no such socket.
std::optional<uid_t> socketUser(const asio::ip::tcp::endpoint& local,
                                const asio::ip::tcp::endpoint& remote);

}  // namespace vantry
