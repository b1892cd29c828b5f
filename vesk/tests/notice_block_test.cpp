// The version-change notice: its text for the reference transition, and the
// printer that regenerates tests/fixtures/version_changelog_block_reference.txt.
#include <cctype>
#include <iostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "changelog.hpp"
#include "fixtures/notice_fragments.hpp"
#include "notice.hpp"
#include "test_support.hpp"

namespace {

// The reference transition: 1.10.9 to 1.10.10 over the six-entry changelog.
std::string canonical_block_reason() {
  const vesk::ChangelogStep step =
      vesk::changelog_step(vesk::test_support::SIX_ENTRY_CHANGELOG, "1.10.9", "1.10.10");
  return vesk::render_version_notice({"1.10.9", "1.10.10", step.step_count, step.old_date, step.new_date});
}

TEST(notice_block, canonical_block_holds_every_fragment_in_place) {
  const std::string body = canonical_block_reason();
  const auto holds = [&body](std::string_view fragment) {
    EXPECT_NE(body.find(fragment), std::string::npos) << fragment << "\nin:\n" << body;
  };
  // What the suite requires of every notice, then what the stand-in's own template adds.
  for (std::string_view fragment : fixtures::REQUIRED_FRAGMENTS) holds(fragment);
  for (std::string_view fragment : {"<old_date>2026-05-15</old_date>", "<new_date>2026-05-16</new_date>",
                                    "from 1.10.9 to 1.10.10 (1 release)"}) {
    holds(fragment);
  }
  EXPECT_TRUE(body.starts_with("<kov-version-changelog>")) << body;
  EXPECT_TRUE(body.ends_with("</kov-version-changelog>")) << body;
}

TEST(notice_block, every_placeholder_is_filled) {
  // Empty dates are the one value that could hide a missed placeholder.
  const std::string body = vesk::render_version_notice({"1.9.0", "2.0.0", 12, "", ""});
  EXPECT_EQ(body.find('{'), std::string::npos) << body;
  EXPECT_EQ(body.find('}'), std::string::npos) << body;
  EXPECT_NE(body.find("<old_date></old_date>"), std::string::npos) << body;
  EXPECT_NE(body.find("from 1.9.0 to 2.0.0 (12 releases)"), std::string::npos) << body;
}

TEST(notice_block, is_never_an_init_signoff_envelope) {
  std::string lowered = canonical_block_reason();
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lowered.find("<event"), std::string::npos) << lowered;
  EXPECT_EQ(lowered.find("init_signoff"), std::string::npos) << lowered;
}

// Skipped in normal runs. Prints the canonical block between two marker lines
// for copying into tests/fixtures/version_changelog_block_reference.txt:
//   cmake --build --preset default --target print_canonical_block_reason
TEST(notice_block, DISABLED_print_canonical_block_reason_for_reference) {
  std::cout << "----- BEGIN canonical block reason -----\n"
            << canonical_block_reason() << '\n'
            << "----- END canonical block reason -----\n"
            << std::flush;
}

}  // namespace
