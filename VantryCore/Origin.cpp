/*
 * Decides whether a process counts as part of a GUI app, first from the process itself and then,
 * if it lies in a bundle, from its ancestors for as long as they stay in that bundle. The
 * constructor either stores a result or sets walkBundle_; only in the second case may examine be
 * called, parent first, followed by endLineage. A settled result is final, while a proposed one
 * still gives way to the WebKit test in classify. The finished Origin then yields the verdict and
 * the log line.
 */
#include "VantryCore/Origin.hpp"

#include <fmt/format.h>

#include <vector>

namespace vantry {
namespace {

// The path's pieces between "/" separators, empty ones dropped.
std::vector<std::string_view> pathPieces(std::string_view path) {
  // The pieces are views into the caller's text and must not outlive it. "/Applications//A.app/"
  // gives "Applications" and "A.app".
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    if (!piece.empty()) {
      pieces.push_back(piece);
    }
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

// Joins the first count pieces, so count must not exceed the number of pieces. With none, the
// result is the root, "/".
std::string joinedPath(const std::vector<std::string_view>& pieces, std::size_t count) {
  std::string path;
  for (std::size_t index = 0; index < count; ++index) {
    path += '/';
    path += pieces[index];
  }
  return path.empty() ? "/" : path;
}

// "x.app" is a bundle directory; ".app" alone is not, and the suffix is case-sensitive.
bool isBundleDirectory(std::string_view piece) {
  // Five characters are the four of ".app" and at least one before them.
  return piece.size() >= 5 && piece.ends_with(".app");
}

bool isRegular(const RunningApp& app) { return app.activationPolicy == ActivationPolicy::regular; }

std::optional<std::string> agentHostIdentifier(const RunningApp& app) {
  if (app.bundleIdentifier && agentHostBundleIdentifiers().contains(*app.bundleIdentifier)) {
    return app.bundleIdentifier;
  }
  return std::nullopt;
}

// The view points into the bundle's own string, so it is good only while that bundle lives.
std::string_view pathOrNil(const std::optional<AppBundle>& bundle) {
  return bundle ? std::string_view(bundle->path()) : "nil";
}

std::string describe(const GUIRule& rule) {
  using R = GUIRule;
  // The lambda names its return type because visit needs the same one from every alternative, and
  // some branches return a plain literal.
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, R::RegularApp>) {
          return fmt::format("origin=gui rule=1 app={}", pathOrNil(value.bundle));
        } else if constexpr (std::is_same_v<T, R::InsideRegularApp>) {
          return fmt::format("origin=gui rule=2 depth={} app={}", value.depth, value.bundle.path());
        } else {
          return "origin=gui rule=3";
        }
      },
      rule.value);
}

std::string describe(const NonGUIReason& reason) {
  using R = NonGUIReason;
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, R::AgentHost>) {
          return fmt::format("origin=nonGUI why=agentHost id={}", value.bundleIdentifier);
        } else if constexpr (std::is_same_v<T, R::OutsideApp>) {
          return fmt::format("origin=nonGUI why=outsideApp exe={}", value.executablePath);
        } else if constexpr (std::is_same_v<T, R::WalkLeftApp>) {
          const auto& app = value.ancestor.runningApp;
          return fmt::format(
              "origin=nonGUI why=walkLeftApp depth={} app={} ancestorPolicy={} ancestorBundle={} "
              "ancestorExe={}",
              value.depth, value.bundle.path(), app ? to_string(app->activationPolicy) : "none",
              app ? pathOrNil(app->bundle) : "nil", value.ancestor.executablePath.value_or("nil"));
        } else if constexpr (std::is_same_v<T, R::LineageEnded>) {
          return fmt::format("origin=nonGUI why=lineageEnded depth={} app={}", value.depth,
                             value.bundle.path());
        } else {
          return "origin=nonGUI why=unidentified";
        }
      },
      reason.value);
}

}  // namespace

// Dropping empty pieces lets "/A.app/" and "//A.app" compare equal. Pieces such as ".." are kept
// as they stand, and a relative path gains a leading "/".
AppBundle::AppBundle(std::string_view path) {
  const auto pieces = pathPieces(path);
  path_ = joinedPath(pieces, pieces.size());
}

// Searching from the root makes the outermost bundle win:
// "/Applications/A.app/Contents/B.app/Contents/MacOS/B" gives "/Applications/A.app", so a nested
// helper belongs to the app around it.
std::optional<AppBundle> AppBundle::containing(std::string_view executablePath) {
  const auto pieces = pathPieces(executablePath);
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    if (isBundleDirectory(pieces[index])) {
      return AppBundle(joinedPath(pieces, index + 1));
    }
  }
  return std::nullopt;
}

std::string_view to_string(ActivationPolicy policy) {
  switch (policy) {
    case ActivationPolicy::regular:
      return "regular";
    case ActivationPolicy::accessory:
      return "accessory";
    case ActivationPolicy::prohibited:
      return "prohibited";
  }
  return "regular";
}

Verdict Origin::verdict() const {
  return std::holds_alternative<GUI>(value) ? Verdict::drop : Verdict::allow;
}

std::string Origin::description() const {
  if (const auto* gui = std::get_if<GUI>(&value)) {
    return describe(gui->rule);
  }
  return describe(std::get<NonGUI>(value).reason);
}

const std::set<std::string, std::less<>>& agentHostBundleIdentifiers() {
  static const std::set<std::string, std::less<>> identifiers{
      "com.anthropic.claudefordesktop",
      "com.todesktop.230313mzl4w4u92",
      "com.openai.codex",
      "com.openai.chat",
  };
  return identifiers;
}

namespace detail {

// An app whose policy isn't regular is judged by its executable path, like a process with no app
// record. Only the branch that sets walkBundle_ leaves result_ empty, which is what isWalking
// tests.
OriginClassification::OriginClassification(const ProcessSnapshot& process) {
  if (process.runningApp && isRegular(*process.runningApp)) {
    if (auto identifier = agentHostIdentifier(*process.runningApp)) {
      settle(Origin::nonGUI(NonGUIReason::agentHost(std::move(*identifier))));
    } else {
      settle(Origin::gui(GUIRule::regularApp(process.runningApp->bundle)));
    }
  } else if (!process.executablePath) {
    propose(Origin::nonGUI(NonGUIReason::unidentified()));
  } else if (auto bundle = AppBundle::containing(*process.executablePath)) {
    walkBundle_ = std::move(bundle);
  } else {
    propose(Origin::nonGUI(NonGUIReason::outsideApp(*process.executablePath)));
  }
}

// Must be called only while walking, as walkBundle_ is read unchecked. The depth counts from 1 for
// the parent.
bool OriginClassification::examine(const ProcessSnapshot& ancestor) {
  const AppBundle& bundle = *walkBundle_;
  const std::int64_t depth = ++examined_;
  if (ancestor.runningApp && isRegular(*ancestor.runningApp)) {
    // A regular ancestor is judged by the bundle it reports, never by its executable.
    const RunningApp& app = *ancestor.runningApp;
    // An ancestor that reports no bundle also differs here, so it ends the walk.
    if (app.bundle != bundle) {
      propose(Origin::nonGUI(NonGUIReason::walkLeftApp(bundle, depth, ancestor)));
    } else if (auto identifier = agentHostIdentifier(app)) {
      settle(Origin::nonGUI(NonGUIReason::agentHost(std::move(*identifier))));
    } else {
      settle(Origin::gui(GUIRule::insideRegularApp(bundle, depth)));
    }
  } else {
    const auto ancestorBundle =
        ancestor.executablePath ? AppBundle::containing(*ancestor.executablePath) : std::nullopt;
    // A missing path or one outside any bundle also counts as leaving. An ancestor in the same
    // bundle decides nothing: result_ stays empty and the walk goes on.
    if (ancestorBundle != bundle) {
      propose(Origin::nonGUI(NonGUIReason::walkLeftApp(bundle, depth, ancestor)));
    }
  }
  return isWalking();
}

void OriginClassification::endLineage() {
  // classify calls this after every walk, so a result that examine has reached must be kept. With
  // no ancestors at all, the depth recorded is 0.
  if (isWalking()) {
    propose(Origin::nonGUI(NonGUIReason::lineageEnded(*walkBundle_, examined_)));
  }
}

// Marks the result final, so classify skips the WebKit test.
void OriginClassification::settle(Origin origin) {
  result_ = std::move(origin);
  settled_ = true;
}

// Ends the walk as settle does, but leaves settled_ false so that classify still runs the WebKit
// test.
void OriginClassification::propose(Origin candidate) { result_ = std::move(candidate); }

}  // namespace detail
}  // namespace vantry
