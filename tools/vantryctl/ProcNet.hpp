#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry {

// Readers of the kernel's tables in /proc/net, over their text.

// The inode of a socket listening on `port` in a TCP table (/proc/net/tcp or tcp6), on any
// local address; nothing when none listens.
std::optional<std::uint64_t> listenerInode(std::string_view table, std::uint16_t port);

// How many established connections in a TCP table go to `port` on a peer.
std::size_t connectionsToPort(std::string_view table, std::uint16_t port);

// The routes that leave the machine, from /proc/net/route or /proc/net/ipv6_route: neither the
// loopback device, the machine's own addresses, link-local or multicast ranges, nor reject
// routes.
struct OutboundRoutes {
  std::vector<std::string> devices;  // in table order, each once
  bool hasDefault = false;
  bool operator==(const OutboundRoutes&) const = default;
};
OutboundRoutes ipv4Routes(std::string_view routeTable);
OutboundRoutes ipv6Routes(std::string_view ipv6RouteTable);

}  // namespace vantry
