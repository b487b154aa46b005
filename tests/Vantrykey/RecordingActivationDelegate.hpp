/*
 * Turns the callbacks of an extension request into lines of text in the order they arrive, so that
 * a test can compare a whole exchange, such as "replace 0.9 with 1.0" and then "finished 0", with
 * one list.
 */
#pragma once

#include <string>
#include <vector>

#include "Vantrykey/Activation/SystemExtensionManager.hpp"

namespace vantry {

// Keeps every answer of an activation as text, and replaces whatever is installed.
class RecordingActivationDelegate final : public SystemExtensionRequestDelegate {
 public:
  std::vector<std::string> answers;

  ReplacementAction actionForReplacingExtension(const SystemExtensionProperties& existing,
                                                const SystemExtensionProperties& offered) override {
    // An installed extension with an empty version leaves two spaces in a row, as in "replace
    // with 1.0".
    answers.push_back("replace " + existing.bundleVersion + " with " + offered.bundleVersion);
    return ReplacementAction::replace;
  }
  void requestNeedsUserApproval() override { answers.push_back("approval"); }
  void requestDidFinish(std::int64_t result) override {
    answers.push_back("finished " + std::to_string(result));
  }
  void requestDidFail(const PlatformError& error) override {
    answers.push_back("failed " + error.localizedDescription);
  }
};

}  // namespace vantry
