#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// One blocked site: a normalised domain name. Exists only through make, so its name is always
// lower case, without a trailing dot, made of labels of ASCII letters, digits, "-" and "_".
class Domain {
 public:
  static std::optional<Domain> make(std::string_view text);

  const std::string& name() const { return name_; }
  const std::string& description() const { return name_; }

  bool operator==(const Domain&) const = default;
  auto operator<=>(const Domain&) const = default;

 private:
  explicit Domain(std::string name) : name_(std::move(name)) {}
  friend class Blocklist;

  std::string name_;
};

}  // namespace vantry

template <>
struct std::hash<vantry::Domain> {
  std::size_t operator()(const vantry::Domain& domain) const noexcept {
    return std::hash<std::string>{}(domain.name());
  }
};
