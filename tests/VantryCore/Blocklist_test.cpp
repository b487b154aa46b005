/*
 * Tests the blocklist from single lookups up to a million names. The small cases fix the rules for
 * matching, equality, ordering, adding and removing; the middle ones aim at the limits of the
 * storage, with names around the inline length and hashes that all collide. The last one compares
 * the list with a plain std::set that gives the expected answers.
 */
#include "VantryCore/Blocklist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <variant>

#include "VantryCore/BlocklistHash.hpp"
#include "VantryCore/BlocklistTable.hpp"

namespace vantry {
namespace {

// The result is dereferenced unchecked, so the text has to be one that Domain::make accepts.
Domain domain(const char* text) { return *Domain::make(text); }

std::vector<std::string> names(const std::vector<Domain>& domains) {
  std::vector<std::string> result;
  for (const auto& d : domains) {
    result.push_back(d.name());
  }
  return result;
}

TEST(Blocklist, MatchesTheDomainAndEverySubdomainByWholeLabels) {
  // Case, surrounding spaces and one trailing dot are ignored, but a second dot is not.
  // "notexample.com" ends in the listed text, yet not at a label boundary, and "com" is only a
  // parent of the listed name.
  const Blocklist list({domain("example.com")});
  for (const char* host :
       {"example.com", "shop.example.com", "A.B.EXAMPLE.COM.", " example.com ", "example.com. "}) {
    EXPECT_TRUE(list.matches(host)) << host;
  }
  for (const char* host :
       {"notexample.com", "example.com.other.net", "example.org", "ftp://example.com", "com",
        "com.", ".", "", "exa mple.com", "example.com.."}) {
    EXPECT_FALSE(list.matches(host)) << host;
  }
}

TEST(Blocklist, SingleLabelBlocksEverythingUnderIt) {
  const Blocklist list({domain("test")});
  EXPECT_TRUE(list.matches("a.b.test"));
  EXPECT_FALSE(list.matches("test.example"));
}

TEST(Blocklist, MatchesHostsLongerThanTheStackBuffer) {
  // Makes a host of 412 characters, far beyond a legal name. The upper-case suffix checks that
  // long hosts are normalised too.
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
  // contains() asks for exactly this name, while matches() also accepts a listed parent.
  EXPECT_FALSE(list.contains(domain("shop.example.com")));
  EXPECT_TRUE(list.matches("shop.example.com"));
  EXPECT_EQ(list, Blocklist({domain("example.com")}));
  EXPECT_NE(list, Blocklist({domain("example.org")}));
  EXPECT_EQ(Blocklist({domain("a.b"), domain("c.d")}), Blocklist({domain("c.d"), domain("a.b")}));
}

TEST(Blocklist, SortedComparesNamesAsBytes) {
  // The hyphen (0x2D) sorts before the dot (0x2E), so "a-b.example" comes before "a.example".
  const Blocklist list({domain("b.example"), domain("a.example"), domain("a-b.example")});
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
  EXPECT_EQ(list.adding(domain("b.example")), list);
  const auto removed = added.removing(domain("b.example"));
  EXPECT_EQ(names(removed.sorted()), (std::vector<std::string>{"c.example", "d.example"}));
  EXPECT_FALSE(removed.matches("b.example"));
  EXPECT_EQ(list.removing(domain("z.example")), list);
}

TEST(Blocklist, CopiesKeepTheirLookupValid) {
  std::optional<Blocklist> original(Blocklist({domain("example.com")}));
  const Blocklist copy = *original;
  // The original is destroyed before the lookup, so a copy whose lookup still pointed into it
  // would fail here.
  original.reset();
  EXPECT_TRUE(copy.matches("www.example.com"));
}

// Names kept in the buckets and names kept beside them (longer than 32 bytes), on either side of
// the boundary, with names of one label, which have a table of their own.
TEST(Blocklist, NamesOfEveryLengthMatchAndComeBackInOrder) {
  const std::string label63(63, 'q');
  // Three labels of 63, three dots and 61 more characters make 253, the longest name a domain may
  // have.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'r');
  ASSERT_EQ(longest.size(), 253u);
  const std::vector<std::string> texts = {
      std::string(28, 'a') + ".com",  // 32 bytes: the longest kept inline
      std::string(29, 'b') + ".com",  // 33 bytes: the shortest kept beside the table
      longest,
      "x.io",
      "localhost",
      "test",
      "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z"};
  std::vector<Domain> domains;
  for (const auto& text : texts) {
    domains.push_back(domain(text.c_str()));
  }
  const Blocklist list(domains);
  ASSERT_EQ(list.size(), texts.size());
  auto expected = texts;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(list.sorted()), expected);
  for (const auto& text : texts) {
    EXPECT_TRUE(list.contains(domain(text.c_str()))) << text;
    EXPECT_TRUE(list.matches(text)) << text;
    EXPECT_TRUE(list.matches("WWW." + text + ".")) << text;
    // Without a dot in between, the prefix only changes the first label, so the name is no longer
    // a subdomain.
    EXPECT_FALSE(list.matches("other" + text)) << text;
    EXPECT_FALSE(list.contains(domain(("z" + text).c_str()))) << text;
  }
  for (const char* host : {"TEST.", " test ", "localhost.", "LOCALHOST"}) {
    EXPECT_TRUE(list.matches(host)) << host;
  }
  EXPECT_FALSE(list.matches("localhost.example"));
  EXPECT_FALSE(list.matches("tests."));
  // This is the listed name without its first label: a parent, which must stay unblocked.
  EXPECT_FALSE(list.matches("b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z"));
  EXPECT_TRUE(list.matches("deep.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z"));
  EXPECT_EQ(Blocklist(domains), list);
  EXPECT_NE(list.removing(domain("test")), list);
  // "test" has a single label, so this takes a name out of the separate table and puts it back.
  EXPECT_EQ(list.removing(domain("test")).adding(domain("test")), list);
}

// Every name given one hash: the same home bucket and tag, so lookups walk the overflow across
// buckets (and, from the last bucket, round to the first) and compare names whose tags agree.
TEST(BlocklistTable, CollidingHashesOverflowIntoLaterBuckets) {
  for (const std::uint64_t hash : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    std::vector<std::string> texts;
    for (int index = 0; index < 40; ++index) {
      // Every third name gets 40 more characters and so passes 32 bytes, mixing names kept in the
      // buckets with names kept beside them in the same overflow.
      texts.push_back("name" + std::to_string(index) +
                      (index % 3 == 0 ? std::string(40, 'z') : ""));
    }
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const std::vector<std::uint64_t> hashes(views.size(), hash);
    // build() fills in where it put each name, in input order; nameAt() below must give the same
    // name back.
    std::vector<BlocklistTable::Place> places(views.size());
    const auto table = BlocklistTable::build(views, hashes, places);
    ASSERT_GT(table.bucketCount(), 1u);
    for (std::size_t index = 0; index < views.size(); ++index) {
      EXPECT_TRUE(table.contains(views[index], hash)) << views[index];
      EXPECT_EQ(table.nameAt(places[index]), views[index]);
    }
    // Never added, but its hash equals that of all the others, so only comparing the text can
    // reject it.
    EXPECT_FALSE(table.contains("name40", hash));
    EXPECT_FALSE(table.contains("name1", hash ^ 1));  // another tag
  }
  // A table built from nothing must answer false, even for an empty name with hash 0.
  const BlocklistTable empty;
  EXPECT_FALSE(empty.contains("", 0));
  EXPECT_FALSE(empty.contains("example.com", suffix_hash::of("example.com")));
}

// A list of a million names read as the stored record's reader does (mixed case, trailing dots,
// duplicates, no order) agrees with a set of the normalised names.
TEST(Blocklist, AMillionNamesReadBackLikeASet) {
  // The fixed seed gives the same random sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::vector<std::string> texts;
  std::set<std::string> reference;
  const auto label = [&random] {
    std::string text(1 + random() % 20, 'a');
    for (auto& c : text) {
      c = "abcdefghijklmnopqrstuvwxyz0123456789-"[random() % 36];
    }
    return text;
  };
  while (texts.size() < 1'000'000) {
    std::string name = label();
    for (auto labels = random() % 4; labels > 0; --labels) {
      name += "." + label();
    }
    // Stored before the spelling is changed below, so the set holds the normalised form that the
    // list has to arrive at.
    reference.insert(name);
    if (random() % 8 == 0) {
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      name += ".";
    }
    texts.push_back(name);
    // Repeats the spelling just added, so the input has more entries than the set. A repeat at the
    // very end can make it 1,000,001.
    if (random() % 50 == 0) {
      texts.push_back(texts.back());
    }
  }
  // The views point into texts, which must not change from here on.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto read = Blocklist::fromTexts(views);
  ASSERT_TRUE(std::holds_alternative<Blocklist>(read));
  const auto& list = std::get<Blocklist>(read);
  ASSERT_EQ(list.size(), reference.size());
  const auto sorted = list.sortedNames();
  // Both sides are in byte order, so comparing them in step checks the names and their order
  // together.
  EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), reference.begin(), reference.end()));

  // Tries the host and then each parent in turn: "a.b.test", "b.test", "test". Slow but simple, it
  // shares no code with the lookup under test.
  const auto blockedByReference = [&reference](std::string_view host) {
    while (true) {
      if (reference.count(std::string(host)) != 0) {
        return true;
      }
      const auto dot = host.find('.');
      if (dot == std::string_view::npos) {
        return false;
      }
      host.remove_prefix(dot + 1);
    }
  };
  // Even samples start from a listed name, so many hosts do match; odd ones start from random
  // labels. Up to two labels go in front, which must not undo a match. Every fifth host gets a new
  // last label, which usually takes it out of the list, though that label may itself be listed, so
  // the set decides.
  for (int sample = 0; sample < 20'000; ++sample) {
    auto host =
        sample % 2 == 0 ? std::string(sorted[random() % sorted.size()]) : label() + "." + label();
    for (auto labels = random() % 3; labels > 0; --labels) {
      host = label() + "." + host;
    }
    if (sample % 5 == 0) {
      host += "." + label();
    }
    EXPECT_EQ(list.matches(host), blockedByReference(host)) << host;
  }
}

}  // namespace
}  // namespace vantry
