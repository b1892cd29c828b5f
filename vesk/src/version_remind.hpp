#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace vesk {

// Writes `version` back into the sentinel so that the change from it to the
// running version is announced again. Refuses what the hook could not read
// back. Returns the process exit code.
int version_remind(const std::filesystem::path& home, const std::string& version, std::ostream& err);
// Without a home there is nowhere to write: exit code 1.
int version_remind(const std::optional<std::filesystem::path>& home, const std::string& version,
                   std::ostream& err);

}  // namespace vesk
