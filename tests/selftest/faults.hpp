#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

// Every fault the product double knows, by the name VESK_DOUBLE_FAULT gives
// it: the one list of their names. The double and the matrix name a fault
// only as a Name, checked against this list when they are compiled; the
// double refuses any other name when it runs, and the matrix's list test
// wants one row for each.
namespace faults {

// The variable that picks the double's fault; empty or unset: none.
inline constexpr std::string_view FAULT_VARIABLE = "VESK_DOUBLE_FAULT";

// Sized by its list, so adding a name touches no count.
inline constexpr auto ALL = std::to_array<std::string_view>({
    // Valid variations: the suite must pass all sixteen.
    "whitespace_stdout",
    "invalid_utf8_stderr",
    "sentinel_extra_members",
    "extra_spool_rows",
    "plain_more_done_in_veskery",
    "flood_before_stdin",
    "quiet_grandchild",
    "writing_grandchild",
    "unicode_whitespace_stdout",
    // What vesk leaves behind or does to the suite.
    "child_holds_output",
    "signal_own_group",
    "ctrl_c_to_own_console",
    "start_under_the_suite",
    "interrupt_suite_while_hung",
    "terminate_suite",
    "signal_suite_usr1",
    "signal_suite_quit",
    "hop_pids_with_setsid",
    "sandbox_swapped_for_link",
    "late_notice_on_sigterm",
    "late_notice_after_exit",
    // What the suite reads from the sandbox.
    "fifo_sentinel",
    "endless_sentinel",
    "huge_sentinel",
    "huge_spool_body",
    "locked_notice_on_equal",
    "notice_in_non_utf8_perch",
    "notice_in_linked_perch",
    "notice_in_non_ascii_perch",
    "journal_names_outside_file",
    "journal_names_fifo",
    "notice_in_aliased_perch",
    // Hook runs in general.
    "abort_in_hook",
    "unhandled_exception_in_hook",
    "exit_1_after_queue",
    "stdout_on_mismatch",
    "flood_stdout_on_mismatch",
    "gigabyte_stdout",
    "notice_to_stdout_transport",
    // The notice and its spool row.
    "no_step_floor",
    "unfloored_count_leaks",
    "off_by_one_steps",
    "step_count_includes_old",
    "old_new_swapped",
    "old_version_blank",
    "new_version_prefixed",
    "kov_block_missing",
    "two_rows",
    "blob_body",
    "other_table_shape",
    "endless_messages_view",
    "missing_closing_tag",
    "expanded_plugin_root",
    "unquoted_options",
    "unfilled_old_date",
    "init_signoff_envelope",
    "init_signoff_envelope_upper",
    // Equal versions and early returns.
    "notice_on_equal",
    "endless_view_on_equal",
    "equal_rewrites_layout",
    "chatty_early_return",
    "sentinel_removed_on_early_return",
    // First install and malformed sentinels.
    "notice_on_first_install",
    "first_install_stdout",
    "first_install_no_sentinel",
    "first_install_empty_sentinel",
    "notice_on_malformed",
    "malformed_sentinel_deleted",
    "malformed_keeps_garbage",
    "abort_on_non_json_sentinel",
    "echo_non_json_sentinel",
    "notice_on_non_json_sentinel",
    "non_json_sentinel_deleted",
    "non_json_left_alone",
    // Guards.
    "no_perch_stdout",
    "notice_without_perch",
    "sentinel_rewritten_without_perch",
    "stop_hook_ignored",
    "stop_hook_stdout",
    "stop_hook_sentinel_write",
    "echo_guard_ignored",
    "echo_guard_stdout",
    "echo_guard_after_sentinel",
    // The sentinel rewrite and the echo commune on the mismatch path.
    "sentinel_not_rewritten",
    "sentinel_deleted",
    "longer_sentinel_version",
    "torn_sentinel",
    "echo_commune_after_notice",
    "more_done_in_live",
    "more_done_behind_alias",
    "notice_in_psyche",
    // version-remind.
    "remind_exit_0_without_arg",
    "remind_silent_missing_arg",
    "remind_non_semver_exit_2",
    "remind_vague_error",
    "remind_writes_before_validating",
    "remind_refuses_rollback",
    "remind_spaced_json",
    "remind_deletes_sentinel",
    // Wrong only for values the scenarios never use: the properties catch them.
    "rollback_unannounced",
    "step_count_stops_at_five",
    "equal_rewrites_compactly",
    "version_type_left_alone",
    "sentinel_rewritten_for_unknown_session",
    "remind_refuses_build_metadata",
    "notice_retold_at_next_stop",
});

// The stray perch folder of notice_in_non_ascii_perch, as UTF-8: a name the
// ANSI code page cannot hold.
inline constexpr std::string_view NON_ASCII_PERCH = "v\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC";

constexpr bool all_distinct() {
  for (std::size_t i = 0; i < ALL.size(); ++i) {
    for (std::size_t j = i + 1; j < ALL.size(); ++j) {
      if (ALL[i] == ALL[j]) return false;
    }
  }
  return true;
}
static_assert(all_distinct(), "a fault is listed twice");

constexpr bool known(std::string_view name) { return std::find(ALL.begin(), ALL.end(), name) != ALL.end(); }

// A fault of ALL, or "" for none: a name ALL lacks stops the build.
struct Name {
  consteval Name(const char* name) : text(name) {
    if (!text.empty() && !known(text)) throw "not a fault of tests/selftest/faults.hpp";
  }
  constexpr operator std::string_view() const { return text; }
  std::string_view text;
};

}  // namespace faults
