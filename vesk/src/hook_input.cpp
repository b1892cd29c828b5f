/*
 * Turns the JSON the host sends into a HookInput, or into a reason why it is unusable. Both
 * readers fetch the bytes and hand them to parse_hook_input, which checks size, blankness, JSON
 * form and member types in that order. Bad text comes back in problem rather than as an exception.
 */
#include "hook_input.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text_file.hpp"

namespace vesk {
namespace {

HookInput unusable(std::string problem) { return {std::nullopt, false, std::move(problem)}; }

}  // namespace

HookInput parse_hook_input(std::string_view text) {
  if (text.size() > max_hook_input_bytes) {
    return unusable(fmt::format("hook input is larger than {} bytes", max_hook_input_bytes));
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return unusable("hook input is empty");
  }
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return unusable("hook input is not JSON");
  if (!json.is_object()) return unusable("hook input is not a JSON object");

  HookInput input;
  if (auto it = json.find("session_id"); it != json.end()) {
    if (!it->is_string()) return unusable("hook input member \"session_id\" is not a string");
    // An empty id leaves session_id unset, so {"session_id":""} reads the same as {}.
    if (auto id = it->get<std::string>(); !id.empty()) input.session_id = std::move(id);
  }
  // Absent means false. A null or the string "true" is refused rather than converted, and the
  // session id read above is dropped with it.
  if (auto it = json.find("stop_hook_active"); it != json.end()) {
    if (!it->is_boolean()) return unusable("hook input member \"stop_hook_active\" is not a boolean");
    input.stop_hook_active = it->get<bool>();
  }
  return input;
}

HookInput read_hook_input(std::istream& in) {
  std::optional<std::string> text = read_bounded(in, max_hook_input_bytes);
  if (!text) return unusable("cannot read the hook input");
  return parse_hook_input(*text);
}

HookInput read_hook_input(int fd, std::chrono::milliseconds patience) {
  const BoundedRead read = read_bounded(fd, max_hook_input_bytes, patience);
  // Tested before the text, so a timeout gets its own message.
  if (read.timed_out) {
    return unusable(fmt::format("hook input did not end within {} ms", patience.count()));
  }
  if (!read.text) return unusable("cannot read the hook input");
  return parse_hook_input(*read.text);
}

}  // namespace vesk
