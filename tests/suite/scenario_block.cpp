#include "suite/scenario_block.hpp"

#include "suite/env_lock.hpp"

namespace suite {

ScenarioBlock::ScenarioBlock(std::optional<std::string_view> version)
    : lock_(acquire_env_lock()), sandbox_(), guard_(EnvGuard::set(sandbox_.path(), sandbox_.path(), version)) {}

}  // namespace suite
