// The Windows command line written from an argv vector.
#include "platform/command_line.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/wide_text.hpp"
#endif

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks how arguments become one Windows command line. Each table row holds an argument, the text
// it must turn into and a quoting mode. One test compares windows_quoted_argument() with the row;
// on Windows a second gives the row's expected text to the system's own parser and must get the
// argument back, so the table itself is held to the real rules. A last test joins several
// arguments into a whole line.
struct QuotingCase {
  const char* description;
  std::string argument;
  std::string quoted;
  platform::Quoting quoting = platform::Quoting::when_needed;
};

void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.description; }

class WindowsQuotingTest : public testing::TestWithParam<QuotingCase> {};

TEST_P(WindowsQuotingTest, QuotesOnlyWhatNeedsItAndEscapesByTheRuntimesRules) {
  EXPECT_EQ(platform::windows_quoted_argument(GetParam().argument, GetParam().quoting), GetParam().quoted);
}

#ifdef _WIN32
// What the C runtime's rules make of it again.
TEST_P(WindowsQuotingTest, ParsesBackToTheSameArgument) {
  const std::wstring line = platform::to_wide("program " + GetParam().quoted);
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // A space left unquoted would split the argument: a b would give a count of 3. The count must
  // hold before parsed[1] is read.
  ASSERT_EQ(count, 2) << GetParam().quoted;
  EXPECT_EQ(platform::to_utf8(parsed[1]), GetParam().argument);
  ::LocalFree(parsed);
}
#endif

// Backslashes are doubled only before a quote, the closing one included. In a\"b the one backslash
// becomes two and the quote adds its own, three in all.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsQuotingTest,
    testing::Values(QuotingCase{"plain", "plain", "plain"},
                    QuotingCase{"empty", "", R"("")"},
                    QuotingCase{"a space", "a b", R"("a b")"},
                    QuotingCase{"a tab", "a\tb", "\"a\tb\""},
                    QuotingCase{"a quote", R"(a"b)", R"("a\"b")"},
                    QuotingCase{"only a quote", R"(")", R"("\"")"},
                    QuotingCase{"backslashes kept as they are", R"(C:\dir\file)", R"(C:\dir\file)"},
                    QuotingCase{"a trailing backslash, quoted", R"(C:\my dir\)", R"("C:\my dir\\")"},
                    QuotingCase{"backslashes before a quote", R"(a\"b)", R"("a\\\"b")"},
                    QuotingCase{"two trailing backslashes", R"(x y\\)", R"("x y\\\\")"},
                    QuotingCase{"non-ASCII kept", "gr\u00fc\u00dfe \u65e5\u672c", "\"gr\u00fc\u00dfe \u65e5\u672c\""},
                    QuotingCase{"always: plain", "plain", R"("plain")", platform::Quoting::always},
                    QuotingCase{"always: backslashes kept", R"(C:\dir\file)", R"("C:\dir\file")", platform::Quoting::always},
                    QuotingCase{"always: a trailing backslash", R"(C:\dir\)", R"("C:\dir\\")", platform::Quoting::always},
                    QuotingCase{"always: a quote", R"(a"b)", R"("a\"b")", platform::Quoting::always}),
    [](const testing::TestParamInfo<QuotingCase>& c) {
      std::string name = c.param.description;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(WindowsCommandLine, JoinsTheQuotedArgumentsWithSpaces) {
  // The empty argument has to show as "", or it would vanish from the child's argv and shift those
  // after it.
  EXPECT_EQ(platform::windows_command_line({"C:\\bin\\vesk.exe", "version", "", "a b"}),
            R"(C:\bin\vesk.exe version "" "a b")");
}

}  // namespace
