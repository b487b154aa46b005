#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "VantryCore/Domain.hpp"

namespace vantry {

// The set of blocked domains. Immutable and cheap to copy: copies share one storage, so the
// filter can copy a state for every flow whatever the size of the list.
class Blocklist {
 public:
  Blocklist();
  explicit Blocklist(std::vector<Domain> domains);  // duplicates collapse

  // The list of these texts, each normalised as Domain::make does, without making a Domain of
  // each: what the stored record's reader uses for lists of any size. Gives the index of the
  // first text that is not a valid name instead.
  static std::variant<Blocklist, std::size_t> fromTexts(std::span<const std::string_view> texts);

  // The built-in list of the fail-closed and initial states.
  static const Blocklist& defaults();

  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Exactly this domain, no subdomain logic.
  bool contains(const Domain& domain) const;

  // True when the host, once normalised like a Domain, is a blocked domain or lies under one.
  // Allocates nothing for hosts of up to 253 characters.
  bool matches(std::string_view host) const;

  // Ascending by name, compared as bytes.
  std::vector<Domain> sorted() const;
  // The same names as views, valid while this list (or a copy of it) lives.
  std::vector<std::string_view> sortedNames() const;

  Blocklist adding(const Domain& domain) const;
  Blocklist removing(const Domain& domain) const;

  bool operator==(const Blocklist& other) const;

 private:
  class Storage;
  class Order;
  explicit Blocklist(std::shared_ptr<const Storage> storage);
  static Blocklist fromSortedUnique(std::span<const std::string_view> names);

  std::shared_ptr<const Storage> storage_;  // never null
};

}  // namespace vantry
