#pragma once

#include <string_view>

#include "fixtures/home.hpp"

namespace suite {

// The version every hook run tells vesk it runs as.
inline constexpr std::string_view NEW_VERSION = fixtures::NEW_VERSION;
// The id of a scenario's own perch.
inline constexpr std::string_view PERCH_ID = "test-vesk";

}  // namespace suite
