#include "VantryCore/Blocklist.hpp"

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <string>

#include "VantryCore/DomainName.hpp"

namespace vantry {
namespace {

struct NameHash {
  std::size_t operator()(std::string_view name) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(name.data(), name.size()));
  }
};

}  // namespace

// All names in one sorted text, each followed by '\n', and a hash set of views into that text:
// about 20 bytes of text and 25 of table per domain, one allocation each. Built in place and never
// moved, so the views stay valid for the storage's lifetime.
class Blocklist::Storage {
 public:
  explicit Storage(const std::vector<std::string_view>& sortedUniqueNames) {
    std::size_t total = 0;
    for (const auto name : sortedUniqueNames) {
      total += name.size() + 1;
    }
    text_.reserve(total);
    for (const auto name : sortedUniqueNames) {
      text_.append(name);
      text_.push_back('\n');
    }
    lookup_.reserve(sortedUniqueNames.size());
    std::size_t offset = 0;
    for (const auto name : sortedUniqueNames) {
      lookup_.insert(std::string_view(text_.data() + offset, name.size()));
      offset += name.size() + 1;
    }
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  std::size_t size() const { return lookup_.size(); }
  bool contains(std::string_view name) const { return lookup_.contains(name); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  absl::flat_hash_set<std::string_view, NameHash> lookup_;
};

Blocklist::Blocklist() : Blocklist(std::vector<Domain>{}) {}

Blocklist::Blocklist(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}

Blocklist::Blocklist(std::vector<Domain> domains) {
  std::vector<std::string_view> names;
  names.reserve(domains.size());
  for (const auto& domain : domains) {
    names.push_back(domain.name());
  }
  *this = fromUnsorted(std::move(names));
}

Blocklist Blocklist::fromUnsorted(std::vector<std::string_view> names) {
  // Stored lists come back in order; checking first skips the sort.
  if (!std::is_sorted(names.begin(), names.end())) {
    std::sort(names.begin(), names.end());
  }
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return fromSortedUnique(names);
}

std::variant<Blocklist, std::size_t> Blocklist::fromTexts(std::span<const std::string_view> texts) {
  // Normalised names go into one text; the views are taken once it no longer grows.
  std::string normalised;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length in normalised
  spans.reserve(texts.size());
  DomainNameBuffer buffer;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    const auto name = normalizeDomainName(texts[index], buffer);
    if (!name) {
      return index;
    }
    spans.emplace_back(normalised.size(), name->size());
    normalised.append(*name);
  }
  std::vector<std::string_view> names;
  names.reserve(spans.size());
  for (const auto& [offset, length] : spans) {
    names.emplace_back(normalised.data() + offset, length);
  }
  return fromUnsorted(std::move(names));
}

Blocklist Blocklist::fromSortedUnique(const std::vector<std::string_view>& names) {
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
  DomainNameBuffer buffer;
  const auto name = normalizeDomainName(host, buffer);
  if (!name) {
    return false;
  }
  // The host itself, then each parent: views into the normalised text, never copies.
  std::string_view candidate = *name;
  while (true) {
    if (storage_->contains(candidate)) {
      return true;
    }
    const auto dot = candidate.find('.');
    if (dot == std::string_view::npos) {
      return false;
    }
    candidate.remove_prefix(dot + 1);
  }
}

std::vector<std::string_view> Blocklist::sortedNames() const {
  std::vector<std::string_view> names;
  names.reserve(size());
  const std::string_view text = storage_->text();
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    names.push_back(text.substr(start, end - start));
    start = end + 1;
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
  // Both texts are sorted and free of duplicates, so equal sets have equal texts.
  return storage_ == other.storage_ || storage_->text() == other.storage_->text();
}

}  // namespace vantry
