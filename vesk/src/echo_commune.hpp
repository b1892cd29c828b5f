#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "perch.hpp"

namespace vesk {

// Left in the psyche perch's directory: the live perch has asked it for more.
inline constexpr std::string_view more_done_marker = ".more-done";

// A live perch pairs with the perch "<id>-psyche" beside it, when there is one.
std::optional<std::filesystem::path> psyche_partner_dir(const std::filesystem::path& home,
                                                        const Perch& perch);

// At an idle stop the live perch asks its psyche partner for more, which the
// partner picks up from the marker. Throws std::system_error on failure.
void run_echo_commune(const std::filesystem::path& psyche_dir);

}  // namespace vesk
