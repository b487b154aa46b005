#include "VantryCore/ConnectTarget.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

using Kind = ConnectTarget::Kind;

// Every text that the resolver takes for an address is an address, named in its usual form, so
// that it is never judged as a host name and then connected to as the address it stands for.
TEST(ConnectTarget, TakesWhatTheResolverReadsAsAnAddressForOne) {
  struct Row {
    const char* host;
    Kind kind;
    const char* expected;
  };
  const Row rows[] = {
      {"127.0.0.1", Kind::ipv4, "127.0.0.1"},
      {"2130706433", Kind::ipv4, "127.0.0.1"},
      {"0x7f000001", Kind::ipv4, "127.0.0.1"},
      {"127.1", Kind::ipv4, "127.0.0.1"},
      {"0x7f.0.0.1", Kind::ipv4, "127.0.0.1"},
      {"0177.0.0.1", Kind::ipv4, "127.0.0.1"},
      {"127.000.000.001", Kind::ipv4, "127.0.0.1"},
      {"::1", Kind::ipv6, "::1"},
      {"::1%1", Kind::ipv6, "::1%1"},
      {"0:0:0:0:0:0:0:1", Kind::ipv6, "::1"},
      {"::ffff:127.0.0.1", Kind::ipv6, "::ffff:127.0.0.1"},
      // Names, even those that look like numbers the resolver does not take.
      {"example.com", Kind::name, "example.com"},
      {"Example.COM", Kind::name, "Example.COM"},
      {"08.1.1.1", Kind::name, "08.1.1.1"},
      {"127.0.0.1.", Kind::name, "127.0.0.1."},
      {"1e3", Kind::name, "1e3"},
      {"[::1]", Kind::name, "[::1]"},
  };
  for (const auto& row : rows) {
    const auto target = ConnectTarget::fromHost(row.host, 443);
    ASSERT_TRUE(target) << row.host;
    EXPECT_EQ(*target, (ConnectTarget{row.kind, row.expected, 443})) << row.host;
    EXPECT_EQ(ConnectTarget::fromHost(target->host, 443), target) << row.host;
  }
}

TEST(ConnectTarget, RefusesWhatCannotBeConnectedToSafely) {
  for (const std::string& host : {std::string(), std::string(256, 'a'), std::string("a b"),
                                  std::string("127.0.0.1\0.example", 19), std::string("a\x7f")}) {
    EXPECT_EQ(ConnectTarget::fromHost(host, 443), std::nullopt) << host;
  }
}

}  // namespace
}  // namespace vantry
