#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// What the host tells its Stop hook on stdin.
struct HookInput {
  std::optional<std::string> session_id;  // absent or empty: no perch can be resolved
  bool stop_hook_active = false;
  // Why the input was unusable; empty when it was fine. An unusable input
  // carries neither a session id nor stop_hook_active.
  std::string problem;
};

// The host sends a few hundred bytes; anything past this is not a hook input.
inline constexpr std::size_t max_hook_input_bytes = 1024 * 1024;

HookInput parse_hook_input(std::string_view text);

// Reads at most max_hook_input_bytes + 1 bytes, so an oversized input is
// recognised without swallowing an endless stream.
HookInput read_hook_input(std::istream& in);

// The same from a descriptor (stdin), waiting at most `patience` for its end:
// a host that never closes it must not keep the stop waiting.
HookInput read_hook_input(int fd, std::chrono::milliseconds patience);

}  // namespace vesk
