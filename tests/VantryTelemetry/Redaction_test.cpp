/*
 * Compares redacted() with exact expected texts and redactEverything() with a whole expected JSON
 * tree. The exact comparison catches a name left in place as well as text removed beyond the name.
 * The tree is changed in place and compared as a whole, so an altered number, boolean, null or key
 * fails too.
 */
#include "VantryTelemetry/Redaction.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// A user name is the whole path component after the home prefix, whatever it holds.
TEST(Redaction, ReplacesEveryUserNameInHomePaths) {
  struct Row {
    std::string_view text;
    std::string_view expected;
  };
  // Only a slash or the end of the text ends a name; quotes, spaces and tabs belong to it. In the
  // row with quotes the first name is q'uoted" up to the next slash, where a second prefix starts
  // whose name d" runs to the end. An empty name stays empty: in /Users//Users/x only the x is
  // replaced.
  const Row rows[] = {
      {"/Users/someone/Library/x", "/Users/<redacted>/Library/x"},
      {"/Users/first second/x", "/Users/<redacted>/x"},
      {"/home/Ann Smith/.local/bin/vantrykey", "/home/<redacted>/.local/bin/vantrykey"},
      {"/home/O'Brien/src", "/home/<redacted>/src"},
      {"/Users/Anna Lena/Library", "/Users/<redacted>/Library"},
      {"ends in /Users/", "ends in /Users/"},
      {"/Users/a/x and /Users/b/y", "/Users/<redacted>/x and /Users/<redacted>/y"},
      {"/Users/someone", "/Users/<redacted>"},
      {"'/Users/q'uoted\"/Users/d\"", "'/Users/<redacted>/Users/<redacted>"},
      {"/Users//Users/x", "/Users//Users/<redacted>"},
      {"/Users/\u00e9l\u00e8ve\u00a0next/x", "/Users/<redacted>/x"},
      {"/Users/\xffname/x", "/Users/<redacted>/x"},
      {"at /Users/name\tline 3", "at /Users/<redacted>"},
      {"/users/lower/Users", "/users/lower/Users"},
      {"/home/alice/.cache/x", "/home/<redacted>/.cache/x"},
      {"/home/", "/home/"},
      {"/Users/<redacted>/x", "/Users/<redacted>/x"},
      {"no paths here", "no paths here"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(redacted(row.text), row.expected) << row.text;
}

TEST(Redaction, WalksDictionariesAndListsAndLeavesOtherValues) {
  auto value = nlohmann::json::parse(R"({
    "/Users/key": "/Users/v/a",
    "list": ["/home/h/b", 3, true, null, {"deep": ["/Users/x"]}],
    "number": 1.5
  })");
  redactEverything(value);
  EXPECT_EQ(value, nlohmann::json::parse(R"({
    "/Users/key": "/Users/<redacted>/a",
    "list": ["/home/<redacted>/b", 3, true, null, {"deep": ["/Users/<redacted>"]}],
    "number": 1.5
  })"));
}

}  // namespace
}  // namespace vantry
