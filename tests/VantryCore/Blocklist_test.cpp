/*
 * Pins down how a blocklist matches host names and how it behaves as a set. Lists are built from
 * parsed domains, then queried with raw host text, which the lookup itself has to normalise or
 * refuse. Later tests cover ordering, changes that return a new list, and copies that outlive
 * their original.
 */
#include "VantryCore/Blocklist.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// Dereferences without a check, so the text must be a valid domain.
Domain domain(const char* text) { return *Domain::make(text); }

std::vector<std::string> names(const std::vector<Domain>& domains) {
  std::vector<std::string> result;
  for (const auto& d : domains) {
    result.push_back(d.name());
  }
  return result;
}

TEST(Blocklist, MatchesTheDomainAndEverySubdomainByWholeLabels) {
  const Blocklist list({domain("example.com")});
  // Upper case, one trailing dot and surrounding spaces are all tolerated in a host.
  for (const char* host :
       {"example.com", "shop.example.com", "A.B.EXAMPLE.COM.", " example.com "}) {
    EXPECT_TRUE(list.matches(host)) << host;
  }
  // "notexample.com" ends in the same letters but not at a label boundary. Two trailing dots, a
  // scheme or an inner space make a host unmatched.
  for (const char* host : {"notexample.com", "example.com.other.net", "example.org",
                           "ftp://example.com", "com", "", "exa mple.com", "example.com.."}) {
    EXPECT_FALSE(list.matches(host)) << host;
  }
}

TEST(Blocklist, SingleLabelBlocksEverythingUnderIt) {
  const Blocklist list({domain("test")});
  EXPECT_TRUE(list.matches("a.b.test"));
  // Matching runs from the right, so the blocked label at the front of a host does not count.
  EXPECT_FALSE(list.matches("test.example"));
}

TEST(Blocklist, MatchesHostsLongerThanTheStackBuffer) {
  // Far longer than a DNS label may be, yet case folding and suffix comparison still have to work.
  const std::string deep(400, 'x');
  const Blocklist list({domain("example.com")});
  EXPECT_TRUE(list.matches(deep + ".EXAMPLE.com"));
  EXPECT_FALSE(list.matches(deep + ".example.org"));
}

TEST(Blocklist, EmptyMatchesNothing) {
  EXPECT_FALSE(Blocklist().matches("example.com"));
  EXPECT_EQ(Blocklist().size(), 0u);
}

TEST(Blocklist, SetSemantics) {
  const Blocklist list({domain("example.com"), domain("EXAMPLE.com.")});
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(list.contains(domain("example.com")));
  // contains asks for the exact entry, while matches also accepts subdomains.
  EXPECT_FALSE(list.contains(domain("shop.example.com")));
  EXPECT_TRUE(list.matches("shop.example.com"));
  EXPECT_EQ(list, Blocklist({domain("example.com")}));
  EXPECT_NE(list, Blocklist({domain("example.org")}));
  EXPECT_EQ(Blocklist({domain("a.b"), domain("c.d")}), Blocklist({domain("c.d"), domain("a.b")}));
}

TEST(Blocklist, SortedComparesNamesAsBytes) {
  const Blocklist list({domain("b.example"), domain("a.example"), domain("a-b.example")});
  // The hyphen is byte 0x2D and the dot 0x2E, so "a-b.example" comes before "a.example".
  EXPECT_EQ(names(list.sorted()),
            (std::vector<std::string>{"a-b.example", "a.example", "b.example"}));
  EXPECT_EQ(Blocklist::defaults().sorted().size(), 3u);
}

TEST(Blocklist, AddingAndRemovingKeepTheOrderAndShareWhenUnchanged) {
  const Blocklist list({domain("b.example"), domain("d.example")});
  const auto added = list.adding(domain("c.example"));
  EXPECT_EQ(names(added.sorted()),
            (std::vector<std::string>{"b.example", "c.example", "d.example"}));
  EXPECT_TRUE(added.matches("www.c.example"));
  // Adding a name already present, or removing an absent one, must give an equal list.
  EXPECT_EQ(list.adding(domain("b.example")), list);
  const auto removed = added.removing(domain("b.example"));
  EXPECT_EQ(names(removed.sorted()), (std::vector<std::string>{"c.example", "d.example"}));
  EXPECT_FALSE(removed.matches("b.example"));
  EXPECT_EQ(list.removing(domain("z.example")), list);
}

TEST(Blocklist, CopiesKeepTheirLookupValid) {
  std::optional<Blocklist> original(Blocklist({domain("example.com")}));
  const Blocklist copy = *original;
  // The original is gone before the copy is used, so a lookup that still pointed into the
  // original's storage would dangle here.
  original.reset();
  EXPECT_TRUE(copy.matches("www.example.com"));
}

}  // namespace
}  // namespace vantry
