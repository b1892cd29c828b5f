#include "platform/resolve_beneath.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr int most_links = 40;  // as Linux's own bound on a path's links

}  // namespace

BeneathRoot resolve_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  if (relative.is_absolute()) return {std::nullopt, EXDEV};
  std::deque<std::string> left;  // names still to walk
  for (const auto& name : relative) left.push_back(name.native());
  std::vector<std::string> reached;  // folders below the root, no link among them
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // What was reached holds no link, so its parent is the one before it.
      if (reached.empty()) return {std::nullopt, EXDEV};
      reached.pop_back();
      continue;
    }
    std::filesystem::path at = root;
    for (const std::string& folder : reached) at /= folder;
    at /= name;
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) return {std::nullopt, errno};
    if (!S_ISLNK(status.st_mode)) {
      if (!left.empty() && !S_ISDIR(status.st_mode)) return {std::nullopt, ENOTDIR};
      reached.push_back(name);
      continue;
    }
    if (++links > most_links) return {std::nullopt, ELOOP};
    char target[PATH_MAX];
    const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
    if (length < 0) return {std::nullopt, errno};
    if (static_cast<std::size_t>(length) == sizeof target) return {std::nullopt, ENAMETOOLONG};
    const std::filesystem::path leads_to(std::string(target, static_cast<std::size_t>(length)));
    if (leads_to.is_absolute()) return {std::nullopt, EXDEV};
    // The link's own names are walked next, from the folder that holds it.
    std::vector<std::string> names;
    for (const auto& part : leads_to) names.push_back(part.native());
    left.insert(left.begin(), names.begin(), names.end());
  }
  std::filesystem::path path = root;
  for (const std::string& folder : reached) path /= folder;
  return {path, 0};
}

}  // namespace platform
