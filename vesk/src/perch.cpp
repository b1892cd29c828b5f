#include "perch.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hook_note.hpp"
#include "text_file.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t max_perch_info_bytes = 64 * 1024;

PerchRecord bad_record(std::string problem) { return {{}, {}, 0, std::move(problem)}; }

std::vector<fs::path> perch_candidates(const fs::path& veskery, std::ostream& err) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(veskery, ec);
  if (ec) {
    // No registry yet is the ordinary state of a fresh install.
    if (ec != std::errc::no_such_file_or_directory) {
      hook_note(err, fmt::format("cannot list {}: {}", veskery.string(), ec.message()));
    }
    return dirs;
  }
  // Incremented by hand: the range-for form throws when reading the listing fails.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) {
      // A perch is a directory vesk made; a link could point our writes anywhere.
      hook_note(err, fmt::format("skipped perch {}: a symbolic link, not a directory",
                                 it->path().filename().string()));
    } else if (it->is_directory(type_ec)) {
      dirs.push_back(it->path());
    }
  }
  if (ec) hook_note(err, fmt::format("listing {} stopped early: {}", veskery.string(), ec.message()));
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

}  // namespace

fs::path veskery_dir(const fs::path& home) { return home / "veskery"; }

PerchRecord parse_perch_record(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return bad_record("not JSON");
  if (!json.is_object()) return bad_record("not a JSON object");

  PerchRecord record;
  for (auto [key, target] : {std::pair{"mode", &record.mode}, {"session_id", &record.session_id}}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
      return bad_record(fmt::format("no string member \"{}\"", key));
    }
    *target = it->get<std::string>();
  }
  auto pid = json.find("pid");
  // pid 0 or a negative one would make kill() signal a whole process group.
  if (pid == json.end() || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 ||
      pid->get<std::int64_t>() > std::numeric_limits<pid_t>::max()) {
    return bad_record("member \"pid\" is not a process id");
  }
  record.pid = static_cast<pid_t>(pid->get<std::int64_t>());
  return record;
}

bool process_is_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::optional<Perch> resolve_perch(const fs::path& home, std::string_view session_id,
                                   std::ostream& err) {
  for (const fs::path& dir : perch_candidates(veskery_dir(home), err)) {
    const std::string id = dir.filename().string();
    // A perch still starting up has no marker yet and is not ours to judge.
    std::error_code ready_ec;
    if (!fs::exists(dir / ready_marker, ready_ec)) {
      if (ready_ec) {
        hook_note(err, fmt::format("skipped perch {}: cannot look for {}: {}", id, ready_marker,
                                   ready_ec.message()));
      }
      continue;
    }

    FileText info = read_text_file(dir / perch_info_file, max_perch_info_bytes);
    if (!info.text) {
      hook_note(err, fmt::format("skipped perch {}: {}", id, info.problem));
      continue;
    }
    PerchRecord record = parse_perch_record(*info.text);
    if (!record.problem.empty()) {
      hook_note(err, fmt::format("skipped perch {}: {} is unusable: {}", id, perch_info_file,
                                 record.problem));
      continue;
    }
    if (record.session_id != session_id) continue;
    if (!process_is_alive(record.pid)) {
      hook_note(err, fmt::format("skipped perch {}: its process {} is not running", id, record.pid));
      continue;
    }
    return Perch{id, dir, std::move(record.mode), std::move(record.session_id), record.pid};
  }
  return std::nullopt;
}

}  // namespace vesk
