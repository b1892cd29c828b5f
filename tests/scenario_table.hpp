#pragma once

// The suite's scenarios, sorted by name, each with whether it is ignored and
// whether it is expected to fail. The suite registers its scenarios from this
// table and the fault matrix takes their names from it, so each name is
// written once; ROW(name, ignored, expected_to_fail) is called for each.
#define VESK_SCENARIO_TABLE(ROW)                                             \
  ROW(block_reason_matches_reference_invariants, false, false)               \
  ROW(echo_commune_does_not_spawn_when_version_block_fires, false, false)    \
  ROW(first_install_silent_writes_sentinel, false, false)                    \
  ROW(malformed_sentinel_treated_as_first_install, false, false)             \
  ROW(multi_step_mismatch_emits_block_with_step_count, false, false)         \
  ROW(no_perch_skips_emission, false, false)                                 \
  ROW(sentinel_equal_no_emit, false, false)                                  \
  ROW(single_step_mismatch_emits_block, false, false)                        \
  ROW(step_count_floors_to_one_when_changelog_missing_new_entry, false, false) \
  ROW(stop_hook_active_skips_emission, false, false)                         \
  ROW(stop_hook_produces_no_stdout_on_mismatch, false, false)                \
  ROW(version_remind_missing_arg_exits_nonzero, false, false)                \
  ROW(version_remind_non_semver_exits_1, false, false)                       \
  ROW(version_remind_rollback_round_trip, false, false)                      \
  ROW(vesk_echo_commune_guard_skips_emission, false, false)                  \
  ROW(vesk_message_lands_on_self_perch_spool, false, false)
