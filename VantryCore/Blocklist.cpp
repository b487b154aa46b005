#include "VantryCore/Blocklist.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "VantryCore/BlocklistHash.hpp"
#include "VantryCore/BlocklistTable.hpp"
#include "VantryCore/DomainName.hpp"

namespace vantry {

// Two tables: the names of one label (top-level names, rarely blocked, so their table is tiny and
// stays cached: a host's last label costs no memory access) and all the others. Beside them, each
// name's place in ascending order, for the sorted views and comparisons.
class Blocklist::Storage {
 public:
  explicit Storage(std::span<const std::string_view> sortedUniqueNames)
      : size_(sortedUniqueNames.size()) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(size_);
    std::vector<std::size_t>
        topLevelAt;                    // usually none: then the names go to the table as they are
    constexpr std::size_t ahead = 16;  // texts fetched ahead: they may lie anywhere
    for (std::size_t index = 0; index < size_; ++index) {
      if (index + ahead < size_) {
        __builtin_prefetch(sortedUniqueNames[index + ahead].data());
      }
      const auto hashed = suffix_hash::ofName(sortedUniqueNames[index]);
      hashes.push_back(hashed.hash);
      if (hashed.oneLabel) {
        topLevelAt.push_back(index);
      }
    }
    if (topLevelAt.empty()) {
      order_.resize(size_);
      lower_ = BlocklistTable::build(sortedUniqueNames, hashes, order_);
      return;
    }
    listsTopLevel_ = true;
    std::vector<std::string_view> names[2];
    std::vector<std::uint64_t> tableHashes[2];
    for (std::size_t index = 0, next = 0; index < size_; ++index) {
      const bool topLevel = next < topLevelAt.size() && topLevelAt[next] == index;
      next += topLevel;
      names[topLevel].push_back(sortedUniqueNames[index]);
      tableHashes[topLevel].push_back(hashes[index]);
    }
    std::vector<BlocklistTable::Place> places[2] = {
        std::vector<BlocklistTable::Place>(names[0].size()),
        std::vector<BlocklistTable::Place>(names[1].size())};
    lower_ = BlocklistTable::build(names[0], tableHashes[0], places[0]);
    topLevel_ = BlocklistTable::build(names[1], tableHashes[1], places[1]);
    order_.reserve(size_);
    std::size_t taken[2] = {0, 0};
    for (std::size_t index = 0, next = 0; index < size_; ++index) {
      const bool topLevel = next < topLevelAt.size() && topLevelAt[next] == index;
      next += topLevel;
      order_.push_back(places[topLevel][taken[topLevel]++] | (topLevel ? topLevelBit : 0));
    }
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  std::size_t size() const { return size_; }
  bool listsTopLevel() const { return listsTopLevel_; }

  bool contains(std::string_view name) const {
    const auto hashed = suffix_hash::ofName(name);
    return (hashed.oneLabel ? topLevel_ : lower_).contains(name, hashed.hash);
  }

  // The name and every parent, from the top-level name down: each hash continues its parent's.
  bool matches(std::string_view name) const {
    suffix_hash::DotsFromRight dots(name);
    auto dot = dots.next();
    std::size_t start = dot == suffix_hash::DotsFromRight::none ? 0 : dot + 1;
    std::uint64_t hash = suffix_hash::extend(suffix_hash::start, name.substr(start));
    if (listsTopLevel_ && topLevel_.contains(name.substr(start), hash)) {
      return true;
    }
    // The filter answers most parents; those it lets through are fetched together before any is
    // compared, so a deep host waits for memory about once.
    struct Candidate {
      std::size_t start;
      std::uint64_t hash;
    };
    Candidate candidates[16];  // left uninitialised: clearing it would cost more than a probe
    while (start > 0) {
      std::size_t found = 0;
      while (start > 0 && found < std::size(candidates)) {
        const std::size_t end = start - 1;
        dot = dots.next();
        start = dot == suffix_hash::DotsFromRight::none ? 0 : dot + 1;
        hash = suffix_hash::extend(hash, name.substr(start, end - start));
        if (lower_.mayContain(hash)) {
          lower_.prefetch(hash);
          candidates[found++] = {start, hash};
        }
      }
      for (std::size_t index = 0; index < found; ++index) {
        if (lower_.bucketsContain(name.substr(candidates[index].start), candidates[index].hash)) {
          return true;
        }
      }
    }
    return false;
  }

  std::string_view nameAt(std::size_t index) const {
    const auto place = order_[index];
    return (place & topLevelBit) != 0 ? topLevel_.nameAt(place & ~topLevelBit)
                                      : lower_.nameAt(place);
  }

 private:
  static constexpr BlocklistTable::Place topLevelBit = BlocklistTable::Place{1} << 31;

  std::size_t size_;
  bool listsTopLevel_ = false;
  BlocklistTable topLevel_;
  BlocklistTable lower_;
  std::vector<BlocklistTable::Place> order_;
};

Blocklist::Blocklist() : Blocklist(std::vector<Domain>{}) {}

Blocklist::Blocklist(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}

// How names stand against the storage's order, checked one pair at a time as they come: stored
// lists come back ascending and without duplicates, which spares the sort.
class Blocklist::Order {
 public:
  void follows(std::string_view previous, std::string_view name) {
    const int order = previous.compare(name);
    ascending_ &= order <= 0;
    unique_ &= order != 0;
  }

  bool isSortedUnique() const { return ascending_ && unique_; }

  std::vector<std::string_view> sortedUnique(std::vector<std::string_view> names) const {
    if (!ascending_) {
      sort(names);
    }
    if (!ascending_ || !unique_) {
      names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return names;
  }

 private:
  // Sorted by their first eight bytes first, held beside each view: most comparisons then need
  // no access to texts that may lie anywhere in memory.
  static void sort(std::vector<std::string_view>& names) {
    struct Keyed {
      std::uint64_t key;
      std::string_view name;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(names.size());
    for (const auto name : names) {
      std::uint64_t key = 0;
      for (std::size_t at = 0; at < 8; ++at) {
        key = key << 8 | (at < name.size() ? static_cast<unsigned char>(name[at]) : 0);
      }
      keyed.push_back({key, name});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      return a.key != b.key ? a.key < b.key : a.name < b.name;
    });
    for (std::size_t index = 0; index < names.size(); ++index) {
      names[index] = keyed[index].name;
    }
  }

  bool ascending_ = true;
  bool unique_ = true;
};

Blocklist::Blocklist(std::vector<Domain> domains) {
  std::vector<std::string_view> names;
  names.reserve(domains.size());
  Order order;
  for (const auto& domain : domains) {
    if (!names.empty()) {
      order.follows(names.back(), domain.name());
    }
    names.push_back(domain.name());
  }
  *this = fromSortedUnique(order.sortedUnique(std::move(names)));
}

std::variant<Blocklist, std::size_t> Blocklist::fromTexts(std::span<const std::string_view> texts) {
  // A text that is already normal (what the stored record holds) is used in place; the others are
  // copied into one text, and their views taken once it no longer grows. Each name is compared
  // with the one before while it is at hand: a stored list, normal and in order, is built from
  // the texts as they are.
  std::string normalised;
  struct Changed {
    std::size_t index;
    std::size_t offset;
    std::size_t length;
  };
  std::vector<Changed> changed;
  std::string previousChanged;
  std::string_view previous;
  Order order;
  DomainNameBuffer buffer;
  constexpr std::size_t ahead = 16;  // texts fetched ahead: they may lie anywhere
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index + ahead < texts.size()) {
      __builtin_prefetch(texts[index + ahead].data());
    }
    const auto name = normalizeDomainName(texts[index], buffer);
    if (!name) {
      return index;
    }
    if (index > 0) {
      order.follows(previous, *name);
    }
    if (*name == texts[index]) {
      previous = texts[index];
    } else {
      changed.push_back({index, normalised.size(), name->size()});
      normalised.append(*name);
      previousChanged.assign(*name);
      previous = previousChanged;
    }
  }
  if (changed.empty() && order.isSortedUnique()) {
    return fromSortedUnique(texts);
  }
  std::vector<std::string_view> names(texts.begin(), texts.end());
  for (const auto& [index, offset, length] : changed) {
    names[index] = std::string_view(normalised.data() + offset, length);
  }
  return fromSortedUnique(order.sortedUnique(std::move(names)));
}

Blocklist Blocklist::fromSortedUnique(std::span<const std::string_view> names) {
  return Blocklist(std::make_shared<const Storage>(names));
}

const Blocklist& Blocklist::defaults() {
  // A network under its current and its former domain, and a photo-sharing network.
  static const Blocklist list = [] {
    std::vector<Domain> domains;
    for (const auto* text : {"x.com", "twitter.com", "instagram.com"}) {
      if (auto domain = Domain::make(text)) {
        domains.push_back(*std::move(domain));
      }
    }
    return Blocklist(std::move(domains));
  }();
  return list;
}

std::size_t Blocklist::size() const { return storage_->size(); }

bool Blocklist::contains(const Domain& domain) const { return storage_->contains(domain.name()); }

bool Blocklist::matches(std::string_view host) const {
  // Normalising never adds a dot, so a host whose only dot (if any) is its last byte normalises
  // to one label: with no such names listed (the usual case) it matches nothing, and costs no
  // normalising.
  if (!storage_->listsTopLevel() &&
      (host.size() < 2 || host.substr(0, host.size() - 1).find('.') == std::string_view::npos)) {
    return false;
  }
  DomainNameBuffer buffer;
  const auto name = normalizeDomainName(host, buffer);
  return name && storage_->matches(*name);
}

std::vector<std::string_view> Blocklist::sortedNames() const {
  std::vector<std::string_view> names;
  names.reserve(size());
  for (std::size_t index = 0; index < size(); ++index) {
    names.push_back(storage_->nameAt(index));
  }
  return names;
}

std::vector<Domain> Blocklist::sorted() const {
  std::vector<Domain> domains;
  domains.reserve(size());
  for (const auto name : sortedNames()) {
    domains.push_back(Domain(std::string(name)));
  }
  return domains;
}

Blocklist Blocklist::adding(const Domain& domain) const {
  if (contains(domain)) {
    return *this;
  }
  auto names = sortedNames();
  const std::string_view name = domain.name();
  names.insert(std::lower_bound(names.begin(), names.end(), name), name);
  return fromSortedUnique(names);
}

Blocklist Blocklist::removing(const Domain& domain) const {
  if (!contains(domain)) {
    return *this;
  }
  auto names = sortedNames();
  names.erase(std::lower_bound(names.begin(), names.end(), std::string_view(domain.name())));
  return fromSortedUnique(names);
}

bool Blocklist::operator==(const Blocklist& other) const {
  // Both orders are ascending and free of duplicates, so equal sets have equal names in order.
  if (storage_ == other.storage_) {
    return true;
  }
  if (size() != other.size()) {
    return false;
  }
  for (std::size_t index = 0; index < size(); ++index) {
    if (storage_->nameAt(index) != other.storage_->nameAt(index)) {
      return false;
    }
  }
  return true;
}

}  // namespace vantry
