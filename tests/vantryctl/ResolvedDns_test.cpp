/*
 * Checks how the DNS-over-TLS setting of systemd-resolved is read and judged, in three layers. One
 * file's text is parsed first, then a whole etc tree of configuration files is merged, and last a
 * merged setting is weighed together with a count of connections to port 853. The parser tells a
 * key that is not set (nullopt) from one set to nothing (an empty string), and the merge depends
 * on that difference, because an empty assignment undoes what an earlier file set.
 */
#include "tools/vantryctl/ResolvedDns.hpp"

#include <gtest/gtest.h>

#include "tests/vantryctl/FixtureTree.hpp"

namespace vantry {
namespace {

using Setting = std::optional<std::string>;

TEST(ResolvedDns, ReadsDNSOverTLSFromTheResolveSection) {
  // Within one text the last valid assignment wins: yes followed by no gives no, but yes followed
  // by the unknown word sometimes stays yes. Boolean spellings are normalised, so true reads as
  // yes and 0 as no.
  const std::vector<std::pair<std::string, Setting>> rows{
      {"[Resolve]\nDNSOverTLS=yes\n", "yes"},
      {"[Resolve]\nDNS=1.1.1.1\nDNSOverTLS = opportunistic\n", "opportunistic"},
      {"[Resolve]\nDNSOverTLS=no\n", "no"},
      {"[Resolve]\r\nDNSOverTLS=true\r\n", "yes"},
      {"[Resolve]\nDNSOverTLS=0\n", "no"},
      {"[Resolve]\nDNSOverTLS=\n", ""},
      {"[Resolve]\nDNSOverTLS=yes\nDNSOverTLS=no\n", "no"},
      {"[Resolve]\nDNSOverTLS=yes\nDNSOverTLS=sometimes\n", "yes"},
      {"[Resolve]\n#DNSOverTLS=yes\n;DNSOverTLS=yes\n", std::nullopt},
      {"[Other]\nDNSOverTLS=yes\n", std::nullopt},
      {"DNSOverTLS=yes\n", std::nullopt},
      {"[Resolve]\nDNSOverTLSExtra=yes\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, setting] : rows) {
    EXPECT_EQ(resolvedDnsOverTLS(text), setting) << text;
  }
}

TEST(ResolvedDns, DropInsOverrideInNameOrder) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> files;
    std::string value;
    std::string source;  // relative to /etc/systemd, empty for the default
  };
  // The main file is read first and the drop-ins after it in name order. In the fourth row
  // 20-b.conf is listed before 10-a.conf, so its no can win only by sorting, not by the order of
  // writing. A drop-in without the key changes nothing, and a name not ending in .conf is skipped.
  const std::vector<Row> rows{
      {{}, "no", ""},
      {{{"resolved.conf", "[Resolve]\n#DNSOverTLS=no\n"}}, "no", ""},
      {{{"resolved.conf", "[Resolve]\nDNSOverTLS=yes\n"}}, "yes", "resolved.conf"},
      {{{"resolved.conf", "[Resolve]\nDNSOverTLS=yes\n"},
        {"resolved.conf.d/20-b.conf", "[Resolve]\nDNSOverTLS=no\n"},
        {"resolved.conf.d/10-a.conf", "[Resolve]\nDNSOverTLS=opportunistic\n"}},
       "no",
       "resolved.conf.d/20-b.conf"},
      {{{"resolved.conf.d/10-a.conf", "[Resolve]\nDNSOverTLS=opportunistic\n"},
        {"resolved.conf.d/20-b.conf", "[Resolve]\nDNS=9.9.9.9\n"},
        {"resolved.conf.d/30-c.conf.off", "[Resolve]\nDNSOverTLS=no\n"}},
       "opportunistic",
       "resolved.conf.d/10-a.conf"},
      {{{"resolved.conf", "[Resolve]\nDNSOverTLS=yes\n"},
        {"resolved.conf.d/50-reset.conf", "[Resolve]\nDNSOverTLS=\n"}},
       "no",
       ""},
  };
  for (const auto& row : rows) {
    // A fresh tree for each row keeps one row's files from being read in the next.
    const FixtureTree tree;
    for (const auto& [name, text] : row.files) {
      tree.write(std::filesystem::path("etc/systemd") / name, text);
    }
    const auto setting = resolvedDnsOverTLSSetting(tree.root() / "etc");
    EXPECT_EQ(setting.value, row.value) << row.source;
    // Appending an empty source would give a path ending in a slash, not an empty path, so the
    // default case is compared on its own.
    EXPECT_EQ(setting.source, row.source.empty() ? std::filesystem::path()
                                                 : tree.root() / "etc/systemd" / row.source);
  }
}

TEST(ResolvedDns, PlainDNSWithNoTLSConnectionIsTheOnlyOk) {
  const DnsOverTLSSetting plain{"no", {}};
  const DnsOverTLSSetting tls{"yes", "/etc/systemd/resolved.conf"};
  EXPECT_EQ(dnsOverTLSCheck(plain, 0).level, CheckLevel::ok);
  const auto open = dnsOverTLSCheck(plain, 2);
  EXPECT_EQ(open.level, CheckLevel::warn);
  EXPECT_NE(open.meaning.find("2 connection(s) to port 853"), std::string::npos) << open.meaning;
  const auto configured = dnsOverTLSCheck(tls, 0);
  EXPECT_EQ(configured.level, CheckLevel::warn);
  EXPECT_NE(configured.meaning.find("DNSOverTLS=yes (in /etc/systemd/resolved.conf)"),
            std::string::npos)
      << configured.meaning;
  EXPECT_NE(configured.fix.find("DNSOverTLS=no"), std::string::npos);
}

}  // namespace
}  // namespace vantry
