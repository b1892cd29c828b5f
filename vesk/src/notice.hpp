#pragma once

#include <string>

namespace vesk {

// What the version-change notice tells the host assistant.
struct VersionNotice {
  std::string old_version;
  std::string new_version;
  int step_count = 1;
  std::string old_date;  // may be empty
  std::string new_date;  // may be empty
};

// The <kov-version-changelog> block queued for the host assistant.
std::string render_version_notice(const VersionNotice& notice);

}  // namespace vesk
