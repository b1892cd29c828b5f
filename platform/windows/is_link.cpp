#include "platform/is_link.hpp"

#include "platform/unique_handle.hpp"

namespace platform {

bool is_link_open(HANDLE entry, DWORD attributes) noexcept {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return is_link_entry(attributes, tag.ReparseTag);
}

bool is_link(const std::filesystem::path& path) noexcept {
  // The attributes of the name itself: a reparse point is not followed.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  const UniqueHandle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
  // An entry that cannot be opened as itself counts as a link: it is never gone through.
  return !entry || is_link_open(entry.get(), attributes);
}

}  // namespace platform
