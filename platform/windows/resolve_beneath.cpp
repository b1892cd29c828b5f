#include "platform/resolve_beneath.hpp"

#include <windows.h>

#include <cerrno>

#include "platform/wide_text.hpp"

namespace platform {

// Junctions and symbolic links are not followed here: a name that is one
// is refused, so a check that must look behind it fails rather than pass.
BeneathRoot resolve_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  if (relative.has_root_name() || relative.has_root_directory()) return {std::nullopt, EXDEV};
  std::filesystem::path at = root;
  for (const auto& name : relative) {
    if (name.empty() || name == ".") continue;
    if (name == "..") return {std::nullopt, ENOTSUP};
    at /= name;
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {std::nullopt, errno_from_win32(::GetLastError())};
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {std::nullopt, ENOTSUP};
  }
  return {at, 0};
}

}  // namespace platform
