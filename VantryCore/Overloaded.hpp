#pragma once

namespace vantry {

// Visits a variant with one lambda per case: std::visit(Overloaded{[](const A&) {...}, ...}, v).
template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace vantry
