/*
 * Tests the readers of the kernel's socket and route tables, which take the text itself and so
 * need no /proc. The socket part finds the inode of a listener by its port and counts connections
 * to a remote port. The route part reduces the IPv4 and IPv6 tables to the devices through which
 * traffic leaves the machine, and whether a default route is among them.
 */
#include "tools/vantryctl/ProcNet.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// As the kernel writes them: a listener on 0.0.0.0:2024 (0x07E8), one on 127.0.0.1:1080
// (0x0438), a connection to 1.1.1.1:853 (0x0355) and one that is closing.
constexpr std::string_view tcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "10 1 00000000b8810136 100 0 0 10 0\n"
    "   1: 0100007F:0438 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "31337 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0200A8C0:D431 01010101:0355 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "42424 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0200A8C0:D432 01010101:0355 06 00000000:00000000 00:00000000 00000000  1000        0 "
    "0 1 0000000000000000 20 4 30 10 -1\n";

TEST(ProcNet, FindsListenersAndConnectionsByPort) {
  EXPECT_EQ(listenerInode(tcpTable, 1080), 31337u);
  EXPECT_EQ(listenerInode(tcpTable, 2024), 10u);
  // 853 appears only as a remote port, so it has no listener.
  EXPECT_EQ(listenerInode(tcpTable, 853), std::nullopt);
  // 54321 is D431, the local port of row 2. That row is an open connection (01), not a listener
  // (0A).
  EXPECT_EQ(listenerInode(tcpTable, 54321), std::nullopt);
  // Rows 2 and 3 both lead to 853, but row 3 is closing (06), so one is counted.
  EXPECT_EQ(connectionsToPort(tcpTable, 853), 1u);
  EXPECT_EQ(connectionsToPort(tcpTable, 1080), 0u);
  EXPECT_EQ(listenerInode("", 1080), std::nullopt);
}

TEST(ProcNet, KeepsOnlyTheRoutesThatLeaveTheMachine) {
  // The zero destination with a zero mask is the default route. eth0 has two rows but is named
  // once. eth1 drops out because its flags 0201 include the reject bit 0200, and lo because it
  // stays on the machine.
  constexpr std::string_view route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wg0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
      "eth1\t0000000B\t00000000\t0201\t0\t0\t0\t000000FF\t0\t0\t0\n"
      "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";
  EXPECT_EQ(ipv4Routes(route), (OutboundRoutes{{"eth0", "wg0"}, true}));
  EXPECT_EQ(ipv4Routes("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"),
            (OutboundRoutes{}));

  // Builds one row of /proc/net/ipv6_route. The prefix length is hexadecimal: 40 means 64 bits and
  // 80 means 128.
  const auto line = [](std::string_view destination, std::string_view length,
                       std::string_view flags, std::string_view device) {
    return std::string(destination) + " " + std::string(length) +
           " 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 "
           "00000001 00000000 " +
           std::string(flags) + "     " + std::string(device) + "\n";
  };
  // None of these leaves the machine or its link: a link-local network, the machine's own
  // addresses, multicast, and a default route on lo that rejects.
  const auto linkLocalOnly = line("fe800000000000000000000000000000", "40", "00000001", "eth0") +
                             line("00000000000000000000000000000001", "80", "80200001", "lo") +
                             line("fe8000000000000000fc00fffe000001", "80", "80200001", "eth0") +
                             line("ff000000000000000000000000000000", "08", "00000001", "eth0") +
                             line("00000000000000000000000000000000", "00", "00200200", "lo");
  EXPECT_EQ(ipv6Routes(linkLocalOnly), (OutboundRoutes{}));
  const auto routed = linkLocalOnly +
                      line("fd000000000000000000000000000000", "40", "00000001", "eth0") +
                      line("fd000000000000000000000000000002", "80", "80200001", "eth0") +
                      line("00000000000000000000000000000000", "00", "00000003", "eth0");
  EXPECT_EQ(ipv6Routes(routed), (OutboundRoutes{{"eth0"}, true}));
  // The length 20 is 32 bits, so this is a network behind tun0 and not a default route.
  EXPECT_EQ(ipv6Routes(line("20010db8000000000000000000000000", "20", "00000001", "tun0")),
            (OutboundRoutes{{"tun0"}, false}));
}

}  // namespace
}  // namespace vantry
