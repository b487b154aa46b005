/*
 * Checks how a process is classed as GUI or not, which decides whether its flow is dropped.
 * classify judges the process itself first, then walks its ancestors while they stay inside the
 * same outermost app bundle, and runs the WebKit test last, when neither has settled the origin.
 * One table of cases goes through both ways of passing ancestors, a range and a generator.
 * Counters check that no ancestor is read and no test is run beyond what the verdict needs.
 */
#include "VantryCore/Origin.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantry {
namespace {

TEST(AppBundle, PathIsNormalised) {
  // A normalised path has one leading slash, single slashes between components and none at the
  // end. Text without any component becomes "/", which alone keeps its slash.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"Applications//Example.app/", "/Applications/Example.app"},
      {"/Applications/Example.app", "/Applications/Example.app"},
      {"///A////B.app///", "/A/B.app"},
      {"", "/"},
      {"///", "/"},
  };
  for (const auto& [text, path] : rows) {
    EXPECT_EQ(AppBundle(text).path(), path) << text;
    EXPECT_EQ(AppBundle(text).description(), path) << text;
  }
  EXPECT_EQ(AppBundle("A//B.app/"), AppBundle("/A/B.app"));
  // Equality and hash both have to use the normalised path, or the set would hold the two
  // spellings as two bundles.
  const std::unordered_set<AppBundle> bundles{AppBundle("A//B.app/"), AppBundle("/A/B.app")};
  EXPECT_EQ(bundles.size(), 1u);
}

// The first component from the root that ends in ".app" is the bundle, so a helper app nested
// inside another belongs to the outer one. The ending is matched by exact case and needs a name
// before it: ".app", "Example.APP" and "Example.apps" do not count. The path may also end at the
// bundle itself.
TEST(AppBundle, ContainingIsTheOutermostBundle) {
  const std::pair<std::string_view, std::optional<std::string_view>> rows[] = {
      {"/Applications/Example.app/Contents/MacOS/worker", "/Applications/Example.app"},
      {"/Applications/Outer.app/Contents/Library/Inner.app/Contents/MacOS/x",
       "/Applications/Outer.app"},
      {"Applications//Example.app//Contents/MacOS/", "/Applications/Example.app"},
      {"/x.app", "/x.app"},
      {"/Example.app", "/Example.app"},
      {"/Volumes/.app/Contents/MacOS/x", std::nullopt},
      {"/Applications/Example.APP/Contents/MacOS/x", std::nullopt},
      {"/Applications/Example.App/Contents/MacOS/x", std::nullopt},
      {"/Applications/Example.apps/x", std::nullopt},
      {"/usr/bin/curl", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [executable, bundle] : rows) {
    const auto found = AppBundle::containing(executable);
    EXPECT_EQ(found.has_value(), bundle.has_value()) << executable;
    // A failed EXPECT lets the test go on, so both optionals are checked before they are
    // dereferenced.
    if (found && bundle) {
      EXPECT_EQ(found->path(), *bundle) << executable;
    }
  }
}

TEST(AgentHostBundleIdentifiers, AreTheFourExactIdentifiers) {
  const auto& identifiers = agentHostBundleIdentifiers();
  // The size and the four lookups together show that the set holds nothing else. Lookups go by the
  // exact text, so another case, a trailing space or a mere prefix finds nothing.
  EXPECT_EQ(identifiers.size(), 4u);
  for (const auto* identifier : {"com.anthropic.claudefordesktop", "com.todesktop.230313mzl4w4u92",
                                 "com.openai.codex", "com.openai.chat"}) {
    EXPECT_TRUE(identifiers.contains(identifier)) << identifier;
  }
  EXPECT_FALSE(identifiers.contains("com.openai.Chat"));
  EXPECT_FALSE(identifiers.contains("com.openai.chat "));
  EXPECT_FALSE(identifiers.contains("com.openai"));
}

// The next constant is built from this one during start-up, so this one must be defined first.
const std::string exampleApp = "/Applications/Example.app";
const std::string exampleWorker = exampleApp + "/Contents/MacOS/worker";

ProcessSnapshot regular(std::optional<std::string> bundle,
                        std::optional<std::string> identifier = std::nullopt,
                        std::optional<std::string> executable = std::nullopt) {
  std::optional<AppBundle> appBundle;
  if (bundle) {
    appBundle = AppBundle(*bundle);
  }
  return {std::move(executable), RunningApp{ActivationPolicy::regular, appBundle, identifier}};
}

// There is no running app at all here, which the descriptions show as ancestorPolicy=none.
ProcessSnapshot background(std::optional<std::string> executable) {
  return {std::move(executable), std::nullopt};
}

// A running app that reports neither bundle nor identifier, so its place inside an app can only be
// told from the executable's path.
ProcessSnapshot background(std::optional<std::string> executable, ActivationPolicy policy) {
  return {std::move(executable), RunningApp{policy, std::nullopt, std::nullopt}};
}

struct Row {
  std::string name;
  ProcessSnapshot process;
  // Nearest first: the parent is depth=1 in the descriptions and the grandparent depth=2.
  std::vector<ProcessSnapshot> ancestors;
  bool isWebKit;
  std::string description;
  // Exact counts, not upper limits: a walk that reads on after its verdict fails the case.
  int ancestorsRead;
  int testCalls;
};

// A regular process is settled at once, as an agent host or by rule 1. Any other needs an
// executable inside an app bundle before its ancestors are read. A regular ancestor with that same
// bundle settles it, as an agent host or by rule 2; an ancestor elsewhere, or the end of the
// lineage, stops the walk. Processes still unsettled get rule 3 if the WebKit test holds, and
// otherwise the nonGUI reason found on the way.
std::vector<Row> classificationRows() {
  // Inside the example app but not regular, so the ancestors decide.
  const auto worker = background(exampleWorker, ActivationPolicy::accessory);
  // Its executable lies outside the bundle, so a match with the example app can only come from the
  // bundle it reports.
  const auto exampleRegular = regular(exampleApp, "com.example.app", "/bin/elsewhere");
  // Placed behind the deciding ancestor, it raises the read count if the walk goes too far.
  const auto launchd = background("/sbin/launchd");
  // In parentIsAnotherApp the parent's executable lies in Example.app, but it is a regular app
  // that reports Other.app: the reported bundle counts, and the walk stops at depth 1. In
  // accessoryAncestorInAnotherBundle the first ancestor stays inside and the second leaves, so the
  // walk stops at depth 2 and the third, which would have matched, is not read.
  return {
      {"agentHostRegularApp",
       regular(exampleApp, "com.openai.chat"),
       {launchd},
       false,
       "origin=nonGUI why=agentHost id=com.openai.chat",
       0,
       0},
      {"regularAppWithoutBundle",
       regular(std::nullopt),
       {launchd},
       true,
       "origin=gui rule=1 app=nil",
       0,
       0},
      {"regularApp",
       regular("Applications//Example.app/", "com.example.app"),
       {launchd},
       false,
       "origin=gui rule=1 app=/Applications/Example.app",
       0,
       0},
      {"unidentified",
       background(std::nullopt),
       {launchd},
       false,
       "origin=nonGUI why=unidentified",
       0,
       1},
      {"unidentifiedWebKit",
       background(std::nullopt, ActivationPolicy::prohibited),
       {launchd},
       true,
       "origin=gui rule=3",
       0,
       1},
      {"outsideApp",
       background("/usr/bin/curl"),
       {launchd},
       false,
       "origin=nonGUI why=outsideApp exe=/usr/bin/curl",
       0,
       1},
      {"outsideAppWebKit", background("/usr/bin/curl"), {launchd}, true, "origin=gui rule=3", 0, 1},
      {"parentIsTheRegularApp",
       worker,
       {exampleRegular, launchd, launchd},
       false,
       "origin=gui rule=2 depth=1 app=/Applications/Example.app",
       1,
       0},
      {"grandparentIsTheRegularApp",
       worker,
       {background(exampleApp + "/Contents/Helpers/relay", ActivationPolicy::prohibited),
        exampleRegular, launchd},
       true,
       "origin=gui rule=2 depth=2 app=/Applications/Example.app",
       2,
       0},
      {"nestedBundleJudgedByTheOuter",
       background("/Applications/Example.app/Contents/Library/Inner.app/Contents/MacOS/x"),
       {regular("/Applications//Example.app"), launchd},
       false,
       "origin=gui rule=2 depth=1 app=/Applications/Example.app",
       1,
       0},
      {"agentHostAncestor",
       worker,
       {regular(exampleApp, "com.openai.codex"), launchd},
       true,
       "origin=nonGUI why=agentHost id=com.openai.codex",
       1,
       0},
      {"parentIsAnotherApp",
       worker,
       {regular("/Applications/Other.app", std::nullopt, exampleWorker), launchd},
       false,
       "origin=nonGUI why=walkLeftApp depth=1 app=/Applications/Example.app "
       "ancestorPolicy=regular ancestorBundle=/Applications/Other.app ancestorExe=" +
           exampleWorker,
       1,
       1},
      {"parentIsAnotherAppWebKit",
       worker,
       {regular("/Applications/Other.app"), launchd},
       true,
       "origin=gui rule=3",
       1,
       1},
      {"regularParentWithoutBundle",
       worker,
       {regular(std::nullopt), launchd},
       false,
       "origin=nonGUI why=walkLeftApp depth=1 app=/Applications/Example.app "
       "ancestorPolicy=regular ancestorBundle=nil ancestorExe=nil",
       1,
       1},
      {"parentOutsideEveryBundle",
       worker,
       {launchd, launchd},
       false,
       "origin=nonGUI why=walkLeftApp depth=1 app=/Applications/Example.app "
       "ancestorPolicy=none ancestorBundle=nil ancestorExe=/sbin/launchd",
       1,
       1},
      {"accessoryAncestorInAnotherBundle",
       worker,
       {background(exampleWorker, ActivationPolicy::accessory),
        background("/Applications/Other.app/Contents/MacOS/o", ActivationPolicy::accessory),
        exampleRegular},
       false,
       "origin=nonGUI why=walkLeftApp depth=2 app=/Applications/Example.app "
       "ancestorPolicy=accessory ancestorBundle=nil "
       "ancestorExe=/Applications/Other.app/Contents/MacOS/o",
       2,
       1},
      {"ancestorWithoutExecutable",
       worker,
       {background(std::nullopt), launchd},
       false,
       "origin=nonGUI why=walkLeftApp depth=1 app=/Applications/Example.app "
       "ancestorPolicy=none ancestorBundle=nil ancestorExe=nil",
       1,
       1},
      {"noAncestors",
       worker,
       {},
       false,
       "origin=nonGUI why=lineageEnded depth=0 app=/Applications/Example.app",
       0,
       1},
      {"everyAncestorInTheBundle",
       worker,
       {background(exampleWorker),
        background(exampleApp + "/Contents/MacOS/a", ActivationPolicy::prohibited), worker},
       false,
       "origin=nonGUI why=lineageEnded depth=3 app=/Applications/Example.app",
       3,
       1},
      {"lineageEndedWebKit", worker, {}, true, "origin=gui rule=3", 0, 1},
  };
}

class Classify : public testing::TestWithParam<Row> {};

// The ancestors as a lazy range: each snapshot is made only when the walk dereferences it.
TEST_P(Classify, ReadsAncestorsLazilyFromARange) {
  const Row& row = GetParam();
  int produced = 0;
  int testCalls = 0;
  auto ancestors = std::views::iota(std::size_t{0}, row.ancestors.size()) |
                   std::views::transform([&](std::size_t index) {
                     // The transform runs on each dereference and keeps no result, so reading the
                     // same position twice would count twice and fail the case.
                     ++produced;
                     return row.ancestors[index];
                   });
  const Origin origin = classify(
      row.process,
      [&] {
        ++testCalls;
        return row.isWebKit;
      },
      ancestors);
  EXPECT_EQ(origin.description(), row.description);
  EXPECT_EQ(produced, row.ancestorsRead);
  EXPECT_EQ(testCalls, row.testCalls);
}

// The ancestors from a generator that gives nothing once the lineage ends.
TEST_P(Classify, ReadsAncestorsLazilyFromAGenerator) {
  const Row& row = GetParam();
  std::size_t next = 0;
  int produced = 0;
  int testCalls = 0;
  const Origin origin = classify(
      row.process,
      [&] {
        ++testCalls;
        return row.isWebKit;
      },
      [&]() -> std::optional<ProcessSnapshot> {
        // The end is not counted: in everyAncestorInTheBundle the generator is asked a fourth time
        // to learn that the lineage is over, yet ancestorsRead is 3.
        if (next == row.ancestors.size()) {
          return std::nullopt;
        }
        ++produced;
        return row.ancestors[next++];
      });
  EXPECT_EQ(origin.description(), row.description);
  EXPECT_EQ(produced, row.ancestorsRead);
  EXPECT_EQ(testCalls, row.testCalls);
}

// GoogleTest builds the test names from this text, so each Row::name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Classify, testing::ValuesIn(classificationRows()),
                         [](const auto& info) { return info.param.name; });

TEST(Classify, WalkLeftAppCarriesTheAncestorItStoppedAt) {
  const auto parent = regular("/Applications/Other.app", "com.other", "/opt/other");
  const auto origin = classify(
      background(exampleWorker), [] { return false; }, std::vector<ProcessSnapshot>{parent});
  // The reason keeps the bundle, the depth and the whole snapshot of the ancestor. The lines below
  // change the depth alone, then the kind of reason, and each must make the origins differ.
  EXPECT_EQ(origin, Origin::nonGUI(NonGUIReason::walkLeftApp(AppBundle(exampleApp), 1, parent)));
  EXPECT_NE(origin, Origin::nonGUI(NonGUIReason::walkLeftApp(AppBundle(exampleApp), 2, parent)));
  EXPECT_NE(origin, Origin::nonGUI(NonGUIReason::lineageEnded(AppBundle(exampleApp), 1)));
}

// The verdict depends on which side an origin is on, not on its rule or reason, so even an
// unidentified process is allowed.
TEST(Origin, VerdictDropsExactlyTheGUIOrigins) {
  const AppBundle bundle(exampleApp);
  for (const auto& rule :
       {GUIRule::regularApp(bundle), GUIRule::regularApp(std::nullopt),
        GUIRule::insideRegularApp(bundle, 3), GUIRule::appleWebKitNetworking()}) {
    EXPECT_EQ(Origin::gui(rule).verdict(), Verdict::drop);
  }
  for (const auto& reason :
       {NonGUIReason::agentHost("com.openai.chat"), NonGUIReason::outsideApp("/usr/bin/curl"),
        NonGUIReason::walkLeftApp(bundle, 1, ProcessSnapshot{}),
        NonGUIReason::lineageEnded(bundle, 0), NonGUIReason::unidentified()}) {
    EXPECT_EQ(Origin::nonGUI(reason).verdict(), Verdict::allow);
  }
}

TEST(ActivationPolicy, TextIsTheName) {
  EXPECT_EQ(to_string(ActivationPolicy::regular), "regular");
  EXPECT_EQ(to_string(ActivationPolicy::accessory), "accessory");
  EXPECT_EQ(to_string(ActivationPolicy::prohibited), "prohibited");
}

}  // namespace
}  // namespace vantry
