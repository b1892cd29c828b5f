// Any bytes on stdin: parse_hook_input never fails, and an unusable input
// carries nothing a run could act on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hook_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vesk::HookInput input = vesk::parse_hook_input(text);
  if (!input.problem.empty() && (input.session_id || input.stop_hook_active)) __builtin_trap();
  if (input.session_id && input.session_id->empty()) __builtin_trap();
  return 0;
}
