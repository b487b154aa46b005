/*
 * Turns the text of the kernel's TCP and route tables into a listener's inode, a count of
 * connections, and the devices whose routes lead out of the machine. Each reader hands its table
 * to eachRow, which splits the lines into fields, and keeps its own result in variables that its
 * visitor captures. A row that is too short or has an unreadable number is passed over, so one odd
 * line does not spoil the rest. The fields are views into the caller's text, which must stay alive
 * during the call.
 */
#include "tools/vantryctl/ProcNet.hpp"

#include <algorithm>
#include <charconv>

#include "tools/vantryctl/ReaderText.hpp"

namespace vantry {

namespace {

constexpr std::string_view tcpListen = "0A";
constexpr std::string_view tcpEstablished = "01";
constexpr std::uint32_t routeUp = 0x0001;
constexpr std::uint32_t routeReject = 0x0200;
// Tested in the IPv6 table only, where it marks the machine's own addresses.
constexpr std::uint32_t routeLocal = 0x80000000;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) {
      return result;
    }
    // The last field has no blank after it, so npos is brought down to the line's length; the next
    // search from there finds nothing and ends the loop.
    const auto end = std::min(line.find_first_of(" \t", at), line.size());
    result.push_back(line.substr(at, end - at));
    at = end;
  }
}

// Each line's fields, after the heading line where the table has one.
template <typename Visit>
void eachRow(std::string_view table, bool hasHeading, Visit visit) {
  // Cleared after the first line, whatever that line holds. A blank line still reaches the
  // visitor, as a row without fields, so visitors must check the row's size before they index it.
  bool heading = hasHeading;
  forEachLine(table, [&](std::string_view line) {
    if (!heading) {
      visit(fields(line));
    }
    heading = false;
  });
}

// The whole text must be digits that fit the type: as a 16-bit number "0438" gives 1080, while
// "1FFFF" (too large), "04x" (a rest left over) and empty text give nothing.
template <typename Number>
std::optional<Number> hexNumber(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

template <typename Number>
std::optional<Number> decimalNumber(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// "0100007F:0438" names port 0x0438 whatever the address.
std::optional<std::uint16_t> portOf(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  return colon == std::string_view::npos ? std::nullopt
                                         : hexNumber<std::uint16_t>(endpoint.substr(colon + 1));
}

// Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode.
constexpr std::size_t tcpInodeColumn = 9;

// Keeps the table's order while a device with several routes is named once. One default route is
// enough to set hasDefault, and later routes do not clear it.
void addDevice(OutboundRoutes& routes, std::string_view device, bool isDefault) {
  if (std::find(routes.devices.begin(), routes.devices.end(), device) == routes.devices.end()) {
    routes.devices.emplace_back(device);
  }
  routes.hasDefault = routes.hasDefault || isDefault;
}

}  // namespace

std::optional<std::uint64_t> listenerInode(std::string_view table, std::uint16_t port) {
  std::optional<std::uint64_t> inode;
  eachRow(table, true, [&](const std::vector<std::string_view>& row) {
    // An endpoint whose port cannot be read gives nothing, which equals no port. The first
    // listening row with a readable inode wins.
    if (!inode && row.size() > tcpInodeColumn && row[3] == tcpListen && portOf(row[1]) == port) {
      inode = decimalNumber<std::uint64_t>(row[tcpInodeColumn]);
    }
  });
  return inode;
}

std::size_t connectionsToPort(std::string_view table, std::uint16_t port) {
  std::size_t count = 0;
  eachRow(table, true, [&](const std::vector<std::string_view>& row) {
    // Column 2 is the peer's end, so connections that come in to the same port on this machine are
    // not counted.
    count += row.size() > 3 && row[3] == tcpEstablished && portOf(row[2]) == port ? 1 : 0;
  });
  return count;
}

// Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
OutboundRoutes ipv4Routes(std::string_view routeTable) {
  OutboundRoutes routes;
  eachRow(routeTable, true, [&](const std::vector<std::string_view>& row) {
    // The highest column read below is the mask, 7, so shorter rows are dropped before any
    // indexing.
    const auto flags = row.size() > 7 ? hexNumber<std::uint32_t>(row[3]) : std::nullopt;
    if (!flags || row[0] == "lo" || (*flags & routeUp) == 0 || (*flags & routeReject) != 0) {
      return;
    }
    // A default route has both destination and mask zero. A zero destination with another mask
    // covers just part of the addresses: its device is added, but hasDefault is not set.
    addDevice(routes, row[0], row[1] == "00000000" && row[7] == "00000000");
  });
  return routes;
}

// Columns: destination prefix-length source source-length next-hop metric refcnt use flags
// device, each address as 32 hexadecimal digits. The table has no heading line.
OutboundRoutes ipv6Routes(std::string_view ipv6RouteTable) {
  OutboundRoutes routes;
  eachRow(ipv6RouteTable, false, [&](const std::vector<std::string_view>& row) {
    const auto flags = row.size() > 9 ? hexNumber<std::uint32_t>(row[8]) : std::nullopt;
    // The length test also makes sure that the first four digits exist for the range tests below.
    if (!flags || row[0].size() != 32 || row[9] == "lo" || (*flags & routeUp) == 0 ||
        (*flags & (routeReject | routeLocal)) != 0) {
      return;
    }
    const auto first = hexNumber<std::uint16_t>(row[0].substr(0, 4)).value_or(0);
    // The masks keep the prefix bits: fe80::/10 runs to febf, as 0xfebf & 0xffc0 is 0xfe80, while
    // 0xfec0 stays outside it. For multicast, 0xff02 & 0xff00 is 0xff00.
    const bool linkLocal = (first & 0xffc0) == 0xfe80;
    const bool multicast = (first & 0xff00) == 0xff00;
    if (!linkLocal && !multicast) {
      addDevice(routes, row[9], row[1] == "00");
    }
  });
  return routes;
}

}  // namespace vantry
