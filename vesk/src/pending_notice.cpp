/*
 * Keeps the record of a notice on its way as a small JSON file in home. Writing goes through
 * pending_notice_text and a PreparedFile; reading goes through a size-capped read and
 * parse_pending_notice, which accepts a record when all five members are present and well formed.
 * Readers get the outcome as a PendingRead kind, while writing and removing report failure by
 * throwing.
 */
#include "pending_notice.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "atomic_file.hpp"
#include "file_at.hpp"
#include "text_file.hpp"

namespace vesk {
namespace {

constexpr std::size_t max_pending_notice_bytes = 256 * 1024;

// A perch id names one folder inside veskery, nothing above or below it.
bool is_folder_name(const std::string& name) {
  // JSON can carry a NUL inside a string, and a C call given such a name would stop there and
  // reach a different folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::filesystem::path pending_notice_path(const std::filesystem::path& home) { return home / pending_notice_name; }

// ordered_json keeps the members in the order written here, where plain json would sort them by
// key. The parser looks them up by name, so the order matters to human readers alone.
std::string pending_notice_text(const PendingNotice& notice) {
  return nlohmann::ordered_json{{"from", notice.from},
                                {"to", notice.to},
                                {"perch", notice.perch},
                                {"token", notice.token},
                                {"told", notice.told}}
      .dump();
}

PendingRead parse_pending_notice(std::string_view text, const std::filesystem::path& shown) {
  const auto malformed = [&](std::string_view why) {
    return PendingRead{PendingRead::Kind::malformed, {}, fmt::format("{} is unusable: {}", path_text(shown), why)};
  };
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return malformed("not a JSON object");
  PendingRead read{PendingRead::Kind::valid, {}, {}};
  PendingNotice& notice = read.notice;
  for (auto [key, target] : {std::pair{"from", &notice.from}, {"to", &notice.to}, {"perch", &notice.perch},
                             {"token", &notice.token}}) {
    const auto it = json.find(key);
    // Members not named here are ignored, so an extra one does not make a record malformed.
    if (it == json.end() || !it->is_string()) return malformed(fmt::format("no string member \"{}\"", key));
    *target = it->get<std::string>();
  }
  const auto told = json.find("told");
  if (told == json.end() || !told->is_boolean()) return malformed("no boolean member \"told\"");
  notice.told = told->get<bool>();
  if (!is_folder_name(notice.perch)) return malformed("\"perch\" is no perch folder name");
  // The token is what shows whether the notice reached the spool; an empty one could not tell one
  // notice from another.
  if (notice.token.empty()) return malformed("\"token\" is empty");
  return read;
}

PendingRead read_pending_notice(int home_fd, const std::filesystem::path& home) {
  const std::filesystem::path shown = pending_notice_path(home);
  FileText text = read_text_file_at(home_fd, pending_notice_name, shown, max_pending_notice_bytes);
  // A default PendingRead has the kind absent and no problem.
  if (text.absent) return {};
  if (!text.text) {
    // A file over the cap cannot be a record of ours, so it counts as malformed; other read
    // failures stay unreadable, since the record behind them may be good.
    return {text.too_large ? PendingRead::Kind::malformed : PendingRead::Kind::unreadable, {},
            std::move(text.problem)};
  }
  return parse_pending_notice(*text.text, shown);
}

void write_pending_notice(int home_fd, const std::filesystem::path& home, const PendingNotice& notice) {
  PreparedFile(home_fd, pending_notice_name, pending_notice_path(home), pending_notice_text(notice)).commit();
}

void remove_pending_notice(int home_fd, const std::filesystem::path& home) {
  remove_file_at(home_fd, pending_notice_name, pending_notice_path(home));
}

}  // namespace vesk
