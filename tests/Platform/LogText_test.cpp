/*
 * Checks two ways of keeping outside text from forging log lines: quoting with escapes, and
 * flattening a message.
 */
#include "Platform/Log/LogText.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(LogText, AValueFromOutsideIsQuotedWithEverythingThatCouldEndOrSplitItEscaped) {
  // The explicit length 9 keeps the embedded NUL; without it the string would end after "nul".
  const struct {
    std::string value;
    std::string logged;
  } cases[] = {
      {"alice", R"("alice")"},
      {"", R"("")"},
      {"a\nfilter=off uid=0", R"("a\nfilter=off uid=0")"},
      {"a\r\tb", R"("a\r\tb")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {std::string("nul\0bell\a", 9), R"("nul\x00bell\x07")"},
      {"\x7f\xc3\xa9", R"("\x7f\xc3\xa9")"},
  };
  for (const auto& [value, logged] : cases) {
    EXPECT_EQ(quotedForLog(value), logged);
  }
}

TEST(LogText, AMessageIsKeptToOneLine) {
  // Each control character becomes one space, so \r\x1b leaves two.
  EXPECT_EQ(oneLogLine("refused\nfilter=off\r\x1b[2K"), "refused filter=off  [2K");
}

}  // namespace
}  // namespace vantry
