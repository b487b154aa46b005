/*
 * Checks the way from a connection's two ends to the process that holds it. findSocketInode looks
 * the pair up in the text of a kernel socket table and gives an inode; SocketOwner then finds the
 * process with a descriptor link to that inode. The first two tests use fixed tables and a made-up
 * proc tree, so that their inodes and process ids are known, and the last one asks the running
 * kernel about a real connection.
 */
#include "Platform/ProxyFlowSource/SocketOwner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

namespace vantry {
namespace {

using asio::ip::make_address;
using Endpoint = asio::ip::tcp::endpoint;

// Tables as a little-endian kernel writes them: a listener on 127.0.0.1:1080 and both ends of one
// connection to it from port 54321 (0xD431); then IPv6 ends, one of them IPv4-mapped.
constexpr std::string_view tcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:0438 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "31337 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:0438 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "42425 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:0438 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "42424 1 0000000000000000 20 4 30 10 -1\n";

constexpr std::string_view tcp6Table =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:0438 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 51515 1 0000000000000000 20 4 0 10 -1\n"
    "   1: 00000000000000000000000001000000:D433 00000000000000000000000001000000:0438 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 61616 1 0000000000000000 20 4 0 10 -1\n";

// Both ends must match, and in the right order: 54321 to 1080 is inode 42424, while the same pair
// reversed is 42425, the other side of the connection. An IPv4 end also matches its IPv4-mapped
// form in the IPv6 table. A matching port with another address, or a matching local end with
// another peer, finds nothing.
TEST(SocketTable, FindsTheSocketByItsOwnEndAndItsPeer) {
  const Endpoint proxy(make_address("127.0.0.1"), 1080);
  const struct {
    std::string_view table;
    Endpoint local;
    Endpoint remote;
    std::optional<std::uint64_t> inode;
  } rows[] = {
      {tcpTable, Endpoint(make_address("127.0.0.1"), 54321), proxy, 42424},
      {tcpTable, proxy, Endpoint(make_address("127.0.0.1"), 54321), 42425},
      {tcpTable, Endpoint(make_address("127.0.0.1"), 54322), proxy, std::nullopt},
      {tcpTable, Endpoint(make_address("::1"), 54321), Endpoint(make_address("::1"), 1080),
       std::nullopt},
      {tcp6Table, Endpoint(make_address("127.0.0.1"), 54322), proxy, 51515},
      {tcp6Table, Endpoint(make_address("::1"), 54323), Endpoint(make_address("::1"), 1080), 61616},
      {tcp6Table, Endpoint(make_address("::1"), 54323), proxy, std::nullopt},
      {"", proxy, proxy, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(findSocketInode(row.table, row.local, row.remote), row.inode)
        << row.local << " -> " << row.remote;
  }
}

TEST(SocketOwner, FindsTheProcessHoldingTheSocketInAProcTree) {
  const auto root = std::filesystem::path(testing::TempDir()) / "socket-owner-proc";
  // The folder has a fixed name, and create_symlink throws if a link from an earlier run is still
  // there.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "net");
  // The unnamed stream is closed at the end of the statement, so the table is fully written before
  // anything reads it.
  std::ofstream(root / "net" / "tcp") << tcpTable;
  std::ofstream(root / "net" / "tcp6") << tcp6Table;
  // Called twice for process 300, which works because create_directories accepts a folder that
  // already exists.
  const auto descriptors = [&](std::string_view pid) {
    const auto folder = root / pid / "fd";
    std::filesystem::create_directories(folder);
    return folder;
  };
  std::filesystem::create_symlink("/dev/null", descriptors("100") / "0");
  // The link's target does not exist and need not: the inode is in the text of the link.
  std::filesystem::create_symlink("socket:[42425]", descriptors("200") / "3");
  // 4242 is the beginning of both 42424 and 42425, so this link catches a comparison that does not
  // take the whole number. The real match for process 300 is its next descriptor.
  std::filesystem::create_symlink("socket:[4242]", descriptors("300") / "3");
  std::filesystem::create_symlink("socket:[42424]", descriptors("300") / "7");
  std::filesystem::create_symlink("socket:[51515]", descriptors("400") / "5");
  // An entry that is not a process id, as the real tree has too.
  std::filesystem::create_directories(root / "self" / "fd");

  const SocketOwner owner(root.string());
  const Endpoint proxy(make_address("127.0.0.1"), 1080);
  // The table gives 42424 for these ends, and descriptor 7 of process 300 links to it.
  EXPECT_EQ(owner.pid(Endpoint(make_address("127.0.0.1"), 54321), proxy), 300);
  EXPECT_EQ(owner.pid(proxy, Endpoint(make_address("127.0.0.1"), 54321)), 200);
  EXPECT_EQ(owner.pid(Endpoint(make_address("127.0.0.1"), 54322), proxy), 400);
  // In the table, but nobody we can see holds it.
  EXPECT_EQ(owner.pid(Endpoint(make_address("::1"), 54323), Endpoint(make_address("::1"), 1080)),
            std::nullopt);
  // A tree that cannot be read gives no owner rather than an exception.
  EXPECT_EQ(SocketOwner((root / "missing").string()).pid(proxy, proxy), std::nullopt);
}

TEST(SocketOwner, FindsThisProcessAsTheOwnerOfItsOwnConnection) {
  asio::io_context io;
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    // Port 0 lets the system pick a free port, which local_endpoint then tells the client.
    asio::ip::tcp::acceptor listener(io, Endpoint(make_address(loopback), 0));
    asio::ip::tcp::socket client(io);
    // The kernel completes the connection into the listener's backlog, so connecting before
    // accepting does not block this single thread.
    client.connect(listener.local_endpoint());
    auto accepted = listener.accept();
    // As the proxy sees it: the client's end is the accepted socket's peer.
    EXPECT_EQ(SocketOwner().pid(accepted.remote_endpoint(), accepted.local_endpoint()), ::getpid())
        << loopback;
  }
}

}  // namespace
}  // namespace vantry
