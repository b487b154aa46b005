/*
 * Fills crash reports with personal data, passes them through the scrubber and inspects the JSON
 * that results. One fixed report is compared value by value, while 500 random ones go through the
 * same general checks in expectScrubbed. Those checks name the fields that must be gone, then walk
 * the whole tree for home paths that still carry a name. Separate tests cover where the user
 * identifier comes from and what happens when there is none.
 */
#include "VantryTelemetry/ReportScrubber.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Platform/CrashReporter/CrashReporter.hpp"

namespace vantry {
namespace {

using json = nlohmann::json;

// The path goes into each text field that should survive in redacted form. The source lines and
// variables are filled as well, because expectFramesScrubbed can only prove their removal if they
// were there before.
StackFrame hostileFrame(const std::string& path) {
  StackFrame frame;
  frame.instructionAddress = 0x1000;
  frame.package = path + "/libx.so";
  frame.filename = path + "/src/a.cpp";
  frame.module = path;
  frame.function = "f(" + path + ")";
  frame.contextLine = "secret();";
  frame.preContext = {"a"};
  frame.postContext = {"b"};
  frame.vars = {{"password", "hunter2"}};
  return frame;
}

// A report with something personal in every field the scrubber touches.
CrashReport hostileReport(const std::string& path) {
  CrashReport report;
  report.eventID = "0123456789abcdef0123456789abcdef";
  report.message = "opened " + path;
  report.error = {{"domain", path}, {"code", 3}};
  report.logger = "logger";
  report.serverName = "alices-mac";
  report.transaction = "tx " + path;
  report.extra = {{"x", path}};
  report.modules = {{"libfoo", "1.0"}};
  report.fingerprint = {"f"};
  report.breadcrumbs = {Breadcrumb{1, "nav", "info", path, nullptr}};
  report.request = {{"url", "https://x/" + path}};
  report.tags = {{"user", "alice"}};
  report.user = ReportUser{"alice", "10.0.0.1"};
  // The key "other" stands for one the scrubber does not know and has to drop, and infer_ip starts
  // as "auto" so that the change to "never" can be seen.
  report.sdk = {{"name", "sdk"},
                {"version", "1"},
                {"integrations", {path}},
                {"features", json::array()},
                {"packages", {{{"name", path}}}},
                {"settings", {{"infer_ip", "auto"}}},
                {"other", "x"}};
  // Eight contexts go in and the fixed report's test expects six to come out, so a context added
  // here may change that count.
  report.contexts = {
      {"os", {{"name", "Linux"}, {"build", path}}},
      {"device", {{"name", "alices-mac"}, {"arch", "x86_64"}, {"model", {path, 1}}}},
      {"app", {{"app_name", "x"}, {"executable", path + "/bin"}}},
      {"culture", {{"locale", "en"}}},
      {"runtime", {{"name", "glibc"}}},
      {"trace", {{"trace_id", "t"}}},
      {"user_defaults", {{"k", "v"}}},
      {"gpu", {{"name", "g"}}},
  };
  report.release = "r " + path;
  report.dist = path;
  report.environment = "production";
  ExceptionRecord exception;
  exception.type = path + "/Library/x";
  exception.value = "message " + path;
  exception.module = path;
  // The description, data and help link have to disappear, while the signal and exception details
  // stay and are redacted, so these carry the path.
  exception.mechanism = Mechanism{"signalhandler",          false,          "desc",
                                  json{{"d", 1}},           "https://help", json{{"name", path}},
                                  json{{"exception", path}}};
  exception.stacktrace = Stacktrace{{hostileFrame(path)}};
  report.exceptions = {exception};
  report.threads = {
      ThreadRecord{1, "worker " + path, true, true, Stacktrace{{hostileFrame(path)}}}};
  report.stacktrace = Stacktrace{{hostileFrame(path)}};
  report.debugImages = {DebugImage{"elf", path + "/lib.so", 0x1000, 0x10}};
  return report;
}

// Every home path left in a text is followed by "/", the end, or a redacted name and then "/" or
// the end.
bool onlyRedactedPaths(const std::string& text) {
  for (std::string_view prefix : {"/Users/", "/home/"}) {
    // The search resumes one character further on, not behind the whole match, so no later prefix
    // is skipped.
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      auto rest = std::string_view(text).substr(at + prefix.size());
      // The marker is 10 characters long. For "/Users/<redacted>/x" the rest becomes "/x" and
      // passes; for "/Users/alice/x" it stays "alice/x" and fails, and so does a marker followed
      // by anything but a slash.
      if (rest.substr(0, 10) == "<redacted>") rest.remove_prefix(10);
      if (!rest.empty() && rest[0] != '/') return false;
    }
  }
  return true;
}

// Recurses through objects and arrays and collects the route in where, so a failure names the
// place, such as /threads/values/0/name. Only string values are judged; keys serve as labels.
void expectOnlyRedactedPaths(const json& value, const std::string& where) {
  if (value.is_string()) {
    EXPECT_TRUE(onlyRedactedPaths(value.get<std::string>())) << where << ": " << value;
  } else if (value.is_structured()) {
    for (const auto& [key, element] : value.items()) {
      expectOnlyRedactedPaths(element, where + "/" + key);
    }
  }
}

void expectFramesScrubbed(const json& stacktrace) {
  // The JSON is const, so operator[] cannot add a missing key: the caller must pass a stack trace
  // that has "frames".
  for (const auto& frame : stacktrace["frames"]) {
    for (const char* gone : {"context_line", "pre_context", "post_context", "vars"}) {
      EXPECT_FALSE(frame.contains(gone)) << gone;
    }
  }
}

// Checks everything the scrubber promises of the report's wire form.
void expectScrubbed(const json& sent) {
  for (const char* gone : {"message", "error", "logger", "server_name", "transaction", "extra",
                           "modules", "fingerprint", "breadcrumbs", "request", "tags"}) {
    EXPECT_FALSE(sent.contains(gone)) << gone;
  }
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(sent["user"], (json{{"id", "install-1"}}));
  for (const auto& [key, value] : sent["sdk"].items()) {
    EXPECT_TRUE(key == "name" || key == "version" || key == "integrations" || key == "features" ||
                key == "packages" || key == "settings")
        << key;
  }
  EXPECT_EQ(sent["sdk"]["settings"], (json{{"infer_ip", "never"}}));
  // The permitted names come from the scrubber's own list, so this check follows a change to that
  // list. The fixed report's test pins the number of contexts separately.
  for (const auto& [name, context] : sent["contexts"].items()) {
    EXPECT_TRUE(keptContexts().count(name) != 0) << name;
  }
  // Looking up a missing key in const JSON is not allowed, hence the test for presence first.
  if (sent["contexts"].contains("device")) {
    EXPECT_FALSE(sent["contexts"]["device"].contains("name"));
  }
  for (const auto& exception : sent["exception"]["values"]) {
    EXPECT_FALSE(exception.contains("value"));
    for (const char* gone : {"description", "data", "help_link"}) {
      EXPECT_FALSE(exception["mechanism"].contains(gone)) << gone;
    }
    expectFramesScrubbed(exception["stacktrace"]);
  }
  for (const auto& thread : sent["threads"]["values"]) expectFramesScrubbed(thread["stacktrace"]);
  if (sent.contains("stacktrace")) expectFramesScrubbed(sent["stacktrace"]);
  // The sweep over the entire report comes last and also covers fields that no check above names.
  expectOnlyRedactedPaths(sent, "");
}

TEST(ReportScrubber, RemovesAndRedactsEverythingPersonal) {
  auto sent = scrubbedReport(hostileReport("/Users/alice"), "install-1").toJSON();
  expectScrubbed(sent);
  EXPECT_EQ(sent["exception"]["values"][0]["type"], "/Users/<redacted>/Library/x");
  EXPECT_EQ(sent["exception"]["values"][0]["mechanism"]["meta"]["signal"]["name"],
            "/Users/<redacted>");
  EXPECT_EQ(sent["contexts"]["device"],
            (json{{"arch", "x86_64"}, {"model", {"/Users/<redacted>", 1}}}));
  EXPECT_EQ(sent["contexts"]["os"], (json{{"name", "Linux"}, {"build", "/Users/<redacted>"}}));
  EXPECT_EQ(sent["contexts"].size(), 6u);
  EXPECT_EQ(sent["debug_meta"]["images"][0]["code_file"], "/Users/<redacted>/lib.so");
  EXPECT_EQ(sent["threads"]["values"][0]["name"], "worker /Users/<redacted>");
  const auto& frame = sent["stacktrace"]["frames"][0];
  // Comparing the whole object also proves that the frame holds no further keys.
  EXPECT_EQ(frame, (json{{"instruction_addr", "0x1000"},
                         {"package", "/Users/<redacted>/libx.so"},
                         {"filename", "/Users/<redacted>/src/a.cpp"},
                         {"module", "/Users/<redacted>"},
                         {"function", "f(/Users/<redacted>"}}));  // ")" belongs to the name
  EXPECT_EQ(sent["release"], "r /Users/<redacted>");
  EXPECT_EQ(sent["environment"], "production");
  EXPECT_EQ(sent["sdk"]["packages"], (json{{{"name", "/Users/<redacted>"}}}));
}

TEST(ReportScrubber, GivesNoUserWithoutAnInstallationIdentifier) {
  // The report arrives with a user of its own, so an empty result shows that the old user is
  // dropped and not kept as a fallback.
  EXPECT_FALSE(scrubbedReport(hostileReport("/home/bob"), std::nullopt).user);
}

TEST(ReportScrubber, HookTakesTheIdentifierFromTheOptionsWhileTheyLive) {
  // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vantry-scrub-XXXXXX";
  const std::filesystem::path cache = mkdtemp(pattern);
  auto options = std::make_shared<CrashReporterOptions>();
  options->cacheDirectoryPath = cache;
  auto hook = reportScrubber(options);
  auto withUser = hook(hostileReport("/Users/a"));
  // Stops here on failure, since the next lines dereference both optionals.
  ASSERT_TRUE(withUser && withUser->user);
  // This holds only if the identifier for a cache directory stays the same from one call to the
  // next.
  EXPECT_EQ(withUser->user->id, CrashReporter::installationID(cache));
  EXPECT_FALSE(withUser->user->ipAddress);
  // This releases the test's only reference. The hook must not keep the options alive itself, or
  // the second report would still get a user.
  options.reset();
  auto withoutUser = hook(hostileReport("/Users/a"));
  ASSERT_TRUE(withoutUser);
  EXPECT_FALSE(withoutUser->user);
  std::filesystem::remove_all(cache);
}

// Texts made of pieces that stress the redaction: home prefixes, names of every kind, and the
// characters that end a name.
class HostileTexts {
 public:
  explicit HostileTexts(std::uint32_t seed) : random_(seed) {}

  std::string next() {
    // "/Users/" is listed twice to be drawn more often. Other pieces form a prefix only when
    // joined, as "/Users" followed by "/", and "\xff" is a byte that is not valid UTF-8.
    static const std::vector<std::string> pieces{
        "/Users/",    "/home/", "/Users/", "alice",  "b\u00f6b", "x y",  " ",
        "\t",         "\u00a0", "\n",      "/",      "\"",       "'",    "Library",
        "<redacted>", "/Users", "Users/",  "\u2028", ".",        "\xff", "a/Users/"};
    std::uniform_int_distribution<std::size_t> count(1, 12);
    // Both bounds are inclusive, so the upper one is the last index and not the size.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string text;
    for (std::size_t i = count(random_); i > 0; --i) text += pieces[pick(random_)];
    return text;
  }

  // Returned by reference so that all draws advance one engine; a copy would repeat numbers that
  // next() is about to use.
  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
};

// Starts from the full hostile report, so each field that must vanish is present, then varies the
// parts that are kept and adds a second exception, thread and image.
CrashReport randomReport(HostileTexts& texts) {
  auto report = hostileReport(texts.next());
  std::uniform_int_distribution<int> depth(0, 3);
  // A std::function is used because the lambda calls itself. Level 0 is a plain text; level 1 is
  // an object with a list of two texts and the number 7, plus a "text"; each further level
  // replaces the second list entry with such an object.
  std::function<json(int)> nested = [&](int levels) -> json {
    if (levels == 0) return texts.next();
    return json{{"list", {texts.next(), nested(levels - 1), 7}}, {"text", texts.next()}};
  };
  report.sdk["integrations"] = nested(depth(texts.random()));
  report.sdk["packages"] = json::array({nested(depth(texts.random()))});
  report.contexts["app"]["nested"] = nested(depth(texts.random()));
  report.contexts["device"]["name"] = texts.next();
  report.contexts["runtime"]["raw"] = nested(depth(texts.random()));
  // Copying the first exception gives the second one a mechanism, which the lines below
  // dereference.
  report.exceptions.push_back(report.exceptions[0]);
  report.exceptions[1].type = texts.next();
  report.exceptions[1].module = texts.next();
  report.exceptions[1].mechanism->signal = nested(depth(texts.random()));
  report.exceptions[1].mechanism->machException = nested(depth(texts.random()));
  report.exceptions[1].stacktrace =
      Stacktrace{{hostileFrame(texts.next()), hostileFrame(texts.next())}};
  report.threads.push_back(
      ThreadRecord{2, texts.next(), false, false, Stacktrace{{hostileFrame(texts.next())}}});
  report.release = texts.next();
  report.dist = texts.next();
  report.debugImages.push_back(DebugImage{"elf", texts.next(), 0, 0});
  return report;
}

TEST(ReportScrubber, RandomHostileReportsComeOutClean) {
  // The fixed seed makes a failure repeatable with the same standard library.
  HostileTexts texts(20240607);
  for (int i = 0; i < 500; ++i) {
    SCOPED_TRACE(i);
    expectScrubbed(scrubbedReport(randomReport(texts), "install-1").toJSON());
    // Ends at the first bad report, whose index the trace gives, instead of repeating similar
    // failures up to 500 times.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vantry
