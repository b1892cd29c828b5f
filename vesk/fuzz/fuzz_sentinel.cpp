// Any sentinel text: a valid one names a semantic version, and the compact
// form we write back reads as the same version.
#include <cstddef>
#include <cstdint>
#include <string>

#include "semver.hpp"
#include "sentinel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const vesk::SentinelState state = vesk::parse_sentinel(text);
  using Kind = vesk::SentinelState::Kind;
  if (state.kind == Kind::valid) {
    if (!vesk::is_semver(state.version) || !state.problem.empty()) __builtin_trap();
    const vesk::SentinelState again = vesk::parse_sentinel(R"({"version":")" + state.version + R"("})");
    if (again.kind != Kind::valid || again.version != state.version) __builtin_trap();
  } else if (state.kind != Kind::malformed || state.problem.empty()) {
    __builtin_trap();
  }
  return 0;
}
