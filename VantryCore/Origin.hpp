#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "VantryCore/Verdict.hpp"

namespace vantry {

// An application bundle directory, named by its absolute path in normalised form: one "/" in
// front and between pieces, none at the end.
class AppBundle {
 public:
  explicit AppBundle(std::string_view path);

  // The outermost bundle whose directory holds the executable, or nothing.
  static std::optional<AppBundle> containing(std::string_view executablePath);

  const std::string& path() const { return path_; }
  const std::string& description() const { return path_; }

  bool operator==(const AppBundle&) const = default;

 private:
  std::string path_;
};

// The platform's activation policy values 0, 1 and 2, in that order.
enum class ActivationPolicy { regular, accessory, prohibited };

std::string_view to_string(ActivationPolicy policy);

// What the platform knows about a process as an application.
struct RunningApp {
  ActivationPolicy activationPolicy;  // only regular counts as a GUI app
  std::optional<AppBundle> bundle;
  std::optional<std::string> bundleIdentifier;

  bool operator==(const RunningApp&) const = default;
};

// What is known about one process.
struct ProcessSnapshot {
  std::optional<std::string> executablePath;
  std::optional<RunningApp> runningApp;

  bool operator==(const ProcessSnapshot&) const = default;
};

// Why a flow counts as a GUI app's.
struct GUIRule {
  struct RegularApp {
    std::optional<AppBundle> bundle;
    bool operator==(const RegularApp&) const = default;
  };
  struct InsideRegularApp {
    AppBundle bundle;
    std::int64_t depth;
    bool operator==(const InsideRegularApp&) const = default;
  };
  struct AppleWebKitNetworking {
    bool operator==(const AppleWebKitNetworking&) const = default;
  };

  std::variant<RegularApp, InsideRegularApp, AppleWebKitNetworking> value;

  static GUIRule regularApp(std::optional<AppBundle> bundle) {
    return {RegularApp{std::move(bundle)}};
  }
  static GUIRule insideRegularApp(AppBundle bundle, std::int64_t depth) {
    return {InsideRegularApp{std::move(bundle), depth}};
  }
  static GUIRule appleWebKitNetworking() { return {AppleWebKitNetworking{}}; }

  bool operator==(const GUIRule&) const = default;
};

// Why a flow does not count as a GUI app's.
struct NonGUIReason {
  struct AgentHost {
    std::string bundleIdentifier;
    bool operator==(const AgentHost&) const = default;
  };
  struct OutsideApp {
    std::string executablePath;
    bool operator==(const OutsideApp&) const = default;
  };
  struct WalkLeftApp {
    AppBundle bundle;
    std::int64_t depth;
    ProcessSnapshot ancestor;
    bool operator==(const WalkLeftApp&) const = default;
  };
  struct LineageEnded {
    AppBundle bundle;
    std::int64_t depth;
    bool operator==(const LineageEnded&) const = default;
  };
  struct Unidentified {
    bool operator==(const Unidentified&) const = default;
  };

  std::variant<AgentHost, OutsideApp, WalkLeftApp, LineageEnded, Unidentified> value;

  static NonGUIReason agentHost(std::string bundleIdentifier) {
    return {AgentHost{std::move(bundleIdentifier)}};
  }
  static NonGUIReason outsideApp(std::string executablePath) {
    return {OutsideApp{std::move(executablePath)}};
  }
  static NonGUIReason walkLeftApp(AppBundle bundle, std::int64_t depth, ProcessSnapshot ancestor) {
    return {WalkLeftApp{std::move(bundle), depth, std::move(ancestor)}};
  }
  static NonGUIReason lineageEnded(AppBundle bundle, std::int64_t depth) {
    return {LineageEnded{std::move(bundle), depth}};
  }
  static NonGUIReason unidentified() { return {Unidentified{}}; }

  bool operator==(const NonGUIReason&) const = default;
};

// The classification of a flow's source process.
struct Origin {
  struct GUI {
    GUIRule rule;
    bool operator==(const GUI&) const = default;
  };
  struct NonGUI {
    NonGUIReason reason;
    bool operator==(const NonGUI&) const = default;
  };

  std::variant<GUI, NonGUI> value;

  static Origin gui(GUIRule rule) { return {GUI{std::move(rule)}}; }
  static Origin nonGUI(NonGUIReason reason) { return {NonGUI{std::move(reason)}}; }

  // drop for every GUI origin, allow for every other.
  Verdict verdict() const;
  // One line for the flow log.
  std::string description() const;

  bool operator==(const Origin&) const = default;
};

// Apps whose processes run agents for the user: their flows are agents' flows although the apps
// are regular GUI apps.
const std::set<std::string, std::less<>>& agentHostBundleIdentifiers();

// Ancestors are given either as an input range of snapshots, parent first, or as a callable that
// gives the next ancestor's snapshot and nothing once the lineage ends.
template <typename Ancestors>
concept AncestorSequence =
    (std::ranges::input_range<Ancestors> &&
     std::convertible_to<std::ranges::range_reference_t<Ancestors>, const ProcessSnapshot&>) ||
    (std::invocable<Ancestors&> &&
     std::convertible_to<std::invoke_result_t<Ancestors&>, std::optional<ProcessSnapshot>>);

namespace detail {

// The classification as it stands while ancestors are fed in one by one; classify drives it.
class OriginClassification {
 public:
  explicit OriginClassification(const ProcessSnapshot& process);

  // True while the decision waits for the next ancestor.
  bool isWalking() const { return !result_.has_value(); }
  // Judges the next ancestor; gives whether the walk still needs more.
  bool examine(const ProcessSnapshot& ancestor);
  // The ancestors ran out while walking.
  void endLineage();

  // True when the WebKit networking test can no longer change the result.
  bool isSettled() const { return settled_; }
  // The settled result, or the candidate that a yes from the WebKit test replaces.
  const Origin& result() const { return *result_; }

 private:
  void settle(Origin origin);
  void propose(Origin candidate);

  std::optional<AppBundle> walkBundle_;
  std::int64_t examined_ = 0;
  std::optional<Origin> result_;
  bool settled_ = false;
};

}  // namespace detail

// Classifies the flow's process. Each ancestor is read only when the decision needs it, and the
// WebKit networking test, which is costly, is called at most once and only when a non-GUI
// candidate other than an agent host would otherwise stand.
template <std::predicate IsAppleWebKitNetworking, AncestorSequence Ancestors>
Origin classify(const ProcessSnapshot& process, IsAppleWebKitNetworking&& isAppleWebKitNetworking,
                Ancestors&& ancestors) {
  detail::OriginClassification classification(process);
  if (classification.isWalking()) {
    if constexpr (std::ranges::input_range<Ancestors>) {
      for (auto&& ancestor : ancestors) {
        if (!classification.examine(ancestor)) {
          break;
        }
      }
    } else {
      while (classification.isWalking()) {
        std::optional<ProcessSnapshot> ancestor = ancestors();
        if (!ancestor) {
          break;
        }
        classification.examine(*ancestor);
      }
    }
    classification.endLineage();
  }
  if (!classification.isSettled() && std::invoke(isAppleWebKitNetworking)) {
    return Origin::gui(GUIRule::appleWebKitNetworking());
  }
  return classification.result();
}

}  // namespace vantry

template <>
struct std::hash<vantry::AppBundle> {
  std::size_t operator()(const vantry::AppBundle& bundle) const noexcept {
    return std::hash<std::string>{}(bundle.path());
  }
};
