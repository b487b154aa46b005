/*
 * Renders an edit as one line of text shaped like a call, with binary fields in base64url, by
 * visiting the variant it holds.
 */
#include "Vantrykey/EditDescription.hpp"

#include <fmt/format.h>

namespace vantry {
namespace {

// std::visit needs a match for every alternative, so a new kind of edit needs its own overload
// here.
struct Describer {
  std::string operator()(const Edit::Lock& e) const {
    return fmt::format("lock(at: {}, challenge: {})", e.at, e.challenge.base64URL());
  }
  std::string operator()(const Edit::Unlock& e) const {
    return fmt::format("unlock(proving: {}, challenge: {})", e.proving.base64URL(),
                       e.challenge.base64URL());
  }
  std::string operator()(const Edit::Add& e) const {
    return fmt::format("add(domain: {})", e.domain.name());
  }
  std::string operator()(const Edit::Remove& e) const {
    return fmt::format("remove(domain: {})", e.domain.name());
  }
  std::string operator()(const Edit::SetBlocksAgents& e) const {
    // fmt writes a bool as a word, giving setBlocksAgents(true).
    return fmt::format("setBlocksAgents({})", e.blocksAgents);
  }
};

}  // namespace

std::string describe(const Edit& edit) { return std::visit(Describer{}, edit.value); }

}  // namespace vantry
