#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

// A version-change notice on its way: recorded and flushed beside the
// sentinel before the notice is queued, removed once the sentinel names the
// new version. Whatever stop of whatever session finds one finishes it, so a
// change is told once however a run ends.
struct PendingNotice {
  std::string from;   // the sentinel's version when the change was seen
  std::string to;     // the version announced
  std::string perch;  // the id of the perch whose spool is told
  std::string token;  // queued with the notice, so its spool shows whether it arrived
  bool told = false;  // known to be queued: never queue it again

  bool operator==(const PendingNotice&) const = default;
};

struct PendingRead {
  enum class Kind {
    absent,      // nothing on its way
    valid,
    malformed,   // not written by us: nothing can be learned from it
    unreadable,  // exists but could not be read (permissions, a FIFO, a link)
  };
  Kind kind = Kind::absent;
  PendingNotice notice;  // when valid
  std::string problem;   // when malformed or unreadable, naming the file
};

inline constexpr const char* pending_notice_name = ".last-seen-version.pending";
std::filesystem::path pending_notice_path(const std::filesystem::path& home);

std::string pending_notice_text(const PendingNotice& notice);
// `shown` names the file in the problem of a malformed text.
PendingRead parse_pending_notice(std::string_view text, const std::filesystem::path& shown);

// `home_fd` holds `home` open. Reading and writing only under the sentinel's lock.
PendingRead read_pending_notice(int home_fd, const std::filesystem::path& home);
// Atomically and durably, as the sentinel is written. Throws std::system_error.
void write_pending_notice(int home_fd, const std::filesystem::path& home, const PendingNotice& notice);
// Durably; absent is fine. Throws std::system_error.
void remove_pending_notice(int home_fd, const std::filesystem::path& home);

}  // namespace vesk
