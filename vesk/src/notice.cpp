/*
 * Fills one fixed text block with the versions, step count and dates of a version change. The old
 * and new versions appear both in the tags and in the instructions, all from the same arguments.
 */
#include "notice.hpp"

#include <fmt/format.h>

namespace vesk {
namespace {

// $CLAUDE_PLUGIN_ROOT stays literal: the host expands it in its own tools,
// and the install path is none of the notice's business.
constexpr char notice_template[] =
    R"(<kov-version-changelog>
<old>{old}</old>
<new>{new}</new>
<step_count>{step_count}</step_count>
<old_date>{old_date}</old_date>
<new_date>{new_date}</new_date>
<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>

vesk was updated from {old} to {new} ({step_count} {releases}). Before going on, tell the user in one short sentence, then ask whether they would like to hear what changed, offering exactly these answers:
- "Yes, full changelog"
- "Yes, highlights only"
- "Skip"

For "Yes, full changelog", read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and walk the user through every entry after {old} up to and including {new}, newest first.
For "Yes, highlights only", read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and pick from those same entries the few changes the user will notice in daily use, one line each.
For "Skip", do not bring the update up again and carry on with what the user was doing.

Sections headed `### BTS` are behind-the-scenes changes (refactoring, tests, build and release work) that change nothing the user sees: summarize them in one line at most, or leave them out.
</kov-version-changelog>)";

}  // namespace

// Each name in braces in the template needs its fmt::arg here, and a literal brace added there has
// to be doubled. The wording follows the count: 1 gives "(1 release)", 3 gives "(3 releases)". An
// empty date leaves its tag pair empty, and braces inside a value are not expanded again.
std::string render_version_notice(const VersionNotice& notice) {
  return fmt::format(notice_template, fmt::arg("old", notice.old_version),
                     fmt::arg("new", notice.new_version), fmt::arg("step_count", notice.step_count),
                     fmt::arg("releases", notice.step_count == 1 ? "release" : "releases"),
                     fmt::arg("old_date", notice.old_date), fmt::arg("new_date", notice.new_date));
}

}  // namespace vesk
