#include "Platform/ProxyFlowSource/SocketOwner.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/ProcessFacts/SocketHolder.hpp"

namespace vantry {

namespace {

// The kernel prints an address as 32-bit words in host byte order, each as 8 upper-case hex
// digits, then the port as 4: "0100007F:0438" is 127.0.0.1:1080 on a little-endian machine.
std::string tableAddress(const std::uint8_t* bytes, std::size_t size, std::uint16_t port) {
  std::string text;
  for (std::size_t at = 0; at < size; at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + at, 4);
    text += fmt::format("{:08X}", word);
  }
  return text + fmt::format(":{:04X}", port);
}

// The endpoint as the table of its family writes it; an IPv4 endpoint in the IPv6 table is an
// IPv4-mapped address.
std::string tableAddress(const asio::ip::tcp::endpoint& endpoint, bool ipv6Table) {
  const auto address = endpoint.address();
  if (ipv6Table) {
    const auto bytes =
        address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                        : address.to_v6().to_bytes();
    return tableAddress(bytes.data(), bytes.size(), endpoint.port());
  }
  const auto bytes = address.to_v4().to_bytes();
  return tableAddress(bytes.data(), bytes.size(), endpoint.port());
}

// A table line's endpoints and inode:
// "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...".
struct TableLine {
  std::string local;
  std::string remote;
  std::optional<std::uint64_t> inode;
};

TableLine tableLine(const std::string& line) {
  std::istringstream fields(line);
  std::array<std::string, 10> field;
  for (auto& text : field) {
    fields >> text;
  }
  TableLine parsed{field[1], field[2], std::nullopt};
  std::uint64_t inode = 0;
  const auto& text = field[9];
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), inode);
  if (error == std::errc() && end == text.data() + text.size() && inode != 0) {
    parsed.inode = inode;
  }
  return parsed;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::uint64_t> findSocketInode(std::string_view table,
                                             const asio::ip::tcp::endpoint& local,
                                             const asio::ip::tcp::endpoint& remote) {
  const bool ipv4 = local.address().is_v4() && remote.address().is_v4();
  // The IPv4 table cannot hold an IPv6 endpoint; the IPv6 table writes IPv4 ones mapped.
  const std::string v4Local = ipv4 ? tableAddress(local, false) : std::string();
  const std::string v4Remote = ipv4 ? tableAddress(remote, false) : std::string();
  const std::string v6Local = tableAddress(local, true);
  const std::string v6Remote = tableAddress(remote, true);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    const auto entry = tableLine(line);
    const bool v6Line = entry.local.size() == v6Local.size();
    const auto& wantedLocal = v6Line ? v6Local : v4Local;
    const auto& wantedRemote = v6Line ? v6Remote : v4Remote;
    if (!wantedLocal.empty() && entry.local == wantedLocal && entry.remote == wantedRemote &&
        entry.inode) {
      return entry.inode;
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> SocketOwner::pid(const asio::ip::tcp::endpoint& local,
                                             const asio::ip::tcp::endpoint& remote) const {
  for (const char* table : {"tcp", "tcp6"}) {
    const auto inode =
        findSocketInode(readFile(fmt::format("{}/net/{}", procRoot_, table)), local, remote);
    if (inode) {
      return SocketHolder(procRoot_).anyProcess(*inode);
    }
  }
  return std::nullopt;
}

}  // namespace vantry
