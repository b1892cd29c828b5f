#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace vesk {

// Writes `version` back into the sentinel so that the change from it to the
// running version is announced again. Returns the process exit code.
int version_remind(const std::filesystem::path& home, const std::string& version, std::ostream& err);

}  // namespace vesk
