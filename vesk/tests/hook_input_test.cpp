/*
 * Feeds one table of hook inputs to both the string parser and the stream reader and expects the
 * same session id, stop flag and verdict from each. Refused input yields no session id and a false
 * flag, even when one of its fields was good by itself.
 */
#include "hook_input.hpp"

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct InputCase {
  std::string name;
  std::string text;
  std::optional<std::string> session_id;
  bool stop_hook_active;
  // Says whether `problem` stays empty. Usable input may still carry no session id, as with {} or
  // an empty session_id.
  bool usable;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class HookInputTest : public testing::TestWithParam<InputCase> {};

TEST_P(HookInputTest, Parses) {
  const InputCase& c = GetParam();
  // Through a stream as well, so the bounded read sees the same cases.
  std::istringstream stream(c.text);
  for (const vesk::HookInput& input : {vesk::parse_hook_input(c.text), vesk::read_hook_input(stream)}) {
    EXPECT_EQ(input.session_id, c.session_id);
    EXPECT_EQ(input.stop_hook_active, c.stop_hook_active);
    EXPECT_EQ(input.problem.empty(), c.usable) << input.problem;
  }
}

// The padding alone fills the limit, so the surrounding JSON pushes the text past it. The JSON is
// valid, which leaves size as the only ground for refusal.
const std::string oversized =
    R"({"session_id":"test-session","pad":")" + std::string(vesk::max_hook_input_bytes, 'x') + "\"}";

// A valid input of exactly `size` bytes.
std::string input_of_size(std::size_t size) {
  const std::string head = R"({"session_id":"s","pad":")";
  const std::string tail = "\"}";
  // `size` must be at least 27, the 25 bytes of head plus 2 of tail; anything smaller would wrap
  // the unsigned subtraction. A size of 30 gets 3 bytes of padding.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The last two rows pin the limit as inclusive: exactly max_hook_input_bytes is accepted, one byte
// more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, HookInputTest,
    testing::Values(
        InputCase{"session", R"({"session_id":"test-session"})", "test-session", false, true},
        InputCase{"active", R"({"session_id":"s","stop_hook_active":true})", "s", true, true},
        InputCase{"inactive_with_extras", R"( {"stop_hook_active":false,"cwd":"/x","session_id":"s"} )",
                  "s", false, true},
        InputCase{"empty_object", "{}", std::nullopt, false, true},
        InputCase{"empty_session", R"({"session_id":""})", std::nullopt, false, true},
        InputCase{"empty", "", std::nullopt, false, false},
        InputCase{"whitespace", " \n\t ", std::nullopt, false, false},
        InputCase{"not_json", "not-json-at-all", std::nullopt, false, false},
        InputCase{"truncated", R"({"session_id":"s")", std::nullopt, false, false},
        InputCase{"array", R"([{"session_id":"s"}])", std::nullopt, false, false},
        InputCase{"string", R"("s")", std::nullopt, false, false},
        InputCase{"session_not_string", R"({"session_id":42,"stop_hook_active":true})",
                  std::nullopt, false, false},
        InputCase{"active_not_bool", R"({"session_id":"s","stop_hook_active":"true"})",
                  std::nullopt, false, false},
        InputCase{"invalid_utf8", "{\"session_id\":\"\xff\"}", std::nullopt, false, false},
        InputCase{"oversized", oversized, std::nullopt, false, false},
        InputCase{"at_size_bound", input_of_size(vesk::max_hook_input_bytes), "s", false, true},
        InputCase{"one_past_size_bound", input_of_size(vesk::max_hook_input_bytes + 1),
                  std::nullopt, false, false}));

}  // namespace
