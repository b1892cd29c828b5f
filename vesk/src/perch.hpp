#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/process_id.hpp"
#include "unique_fd.hpp"

namespace vesk {

// A running vesk instance bound to one host session: a directory in veskery.
struct Perch {
  std::string id;  // the directory's name
  std::filesystem::path dir;
  std::string mode;  // "listen", "live", "psyche", ...
  std::string session_id;
  platform::process_id pid = 0;
  // Held open from resolution on: whatever is moved or swapped in veskery
  // meanwhile, writes go to the folder that was judged.
  UniqueFd dir_fd;
  UniqueFd registry_fd;  // veskery itself, for the perch's partners
};

// The registry of perches inside vesk's home.
std::filesystem::path veskery_dir(const std::filesystem::path& home);

// A perch announces itself complete by creating this empty file last.
inline constexpr std::string_view ready_marker = "ready";
inline constexpr std::string_view perch_info_file = "info.json";

// The members of info.json that resolution relies on; `problem` says why the
// record is unusable, and is empty when it is fine.
struct PerchRecord {
  std::string mode;
  std::string session_id;
  platform::process_id pid = 0;
  std::string problem;
};

PerchRecord parse_perch_record(std::string_view text);

// True when `pid` names a process that exists, ours to signal or not.
bool process_is_alive(platform::process_id pid);

// The perch whose record carries `session_id` and whose process is alive.
// Unusable entries are skipped with one line on `err` each; with several
// matches the first by name wins, so the choice does not depend on listing order.
// Nothing in veskery is followed through a link: a linked registry or perch
// is skipped with a note.
std::optional<Perch> resolve_perch(int home_fd, const std::filesystem::path& home, std::string_view session_id,
                                   std::ostream& err);
std::optional<Perch> resolve_perch(const std::filesystem::path& home, std::string_view session_id,
                                   std::ostream& err);

}  // namespace vesk
