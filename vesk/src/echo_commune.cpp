#include "echo_commune.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vesk {

std::optional<std::filesystem::path> psyche_partner_dir(const std::filesystem::path& home,
                                                        const Perch& perch) {
  if (perch.mode != "live") return std::nullopt;
  auto dir = veskery_dir(home) / (perch.id + "-psyche");
  // Like perches themselves, a partner reached through a link is none.
  if (std::error_code ec; !std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
    return std::nullopt;
  }
  return dir;
}

void run_echo_commune(const std::filesystem::path& psyche_dir) {
  const auto marker = psyche_dir / more_done_marker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::close(fd) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot leave " + marker.string());
  }
}

}  // namespace vesk
