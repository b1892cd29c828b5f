#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// What every version-change notice must hold, and must not, for the
// reference transition 1.10.9 -> 1.10.10 in one step.
namespace suite {

inline constexpr std::array<std::string_view, 12> REQUIRED_FRAGMENTS{
    "<kov-version-changelog>",
    "</kov-version-changelog>",
    "<old>1.10.9</old>",
    "<new>1.10.10</new>",
    "<step_count>1</step_count>",
    "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>",
    R"("Yes, full changelog")",
    R"("Yes, highlights only")",
    R"("Skip")",
    "read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md",
    "### BTS",
    "behind-the-scenes",
};
// Where REQUIRED_FRAGMENTS names the transition: the old and new versions and
// the step count. The others are the same in every notice.
inline constexpr std::array<std::size_t, 3> TRANSITION_FRAGMENTS{2, 3, 4};

// Any of these left in the notice is a template slot nobody filled.
inline constexpr std::array<std::string_view, 5> FORBIDDEN_PLACEHOLDERS{
    "{old}", "{new}", "{step_count}", "{old_date}", "{new_date}",
};

}  // namespace suite
