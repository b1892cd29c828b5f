/*
 * Drops an empty marker file into the folder of a live perch's partner, reaching both from
 * descriptors already held; the joined paths are passed along to name the place in messages.
 */
#include "echo_commune.hpp"

#include <fcntl.h>

#include <string>

#include <fmt/format.h>

#include "file_at.hpp"
#include "hook_note.hpp"

namespace vesk {

void run_echo_commune(const Perch& live, std::ostream& err) {
  if (live.mode != "live") return;
  const std::string partner_id = live.id + "-psyche";
  const auto partner_dir = live.dir.parent_path() / partner_id;
  const Opened partner = open_dir_at(live.registry_fd.get(), partner_id.c_str(), partner_dir, /*path_only=*/true);
  if (!partner.fd) {
    if (!partner.absent()) hook_note(err, fmt::format("no echo commune: {}", partner.problem));
    return;
  }
  // Creating the file is the whole signal: no bytes are written, and a marker left from before is
  // emptied and reused.
  const Opened marker = open_file_at(partner.fd.get(), more_done_marker.data(), partner_dir / more_done_marker,
                                     O_WRONLY | O_CREAT | O_TRUNC);
  if (!marker.fd) hook_note(err, fmt::format("no echo commune: {}", marker.problem));
}

}  // namespace vesk
