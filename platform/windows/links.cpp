/*
 * Tells links from ordinary entries and makes folder links as mount points (junctions). A name or
 * handle is first tested for the reparse attribute, and just an entry that has it is asked for its
 * tag, which is_link_entry then judges. Where the tag cannot be had, the answer is "link", so
 * callers err towards not going through it. Making a link works the other way: the reparse data is
 * built first, then an empty folder is created and turned into the link.
 */
#include "platform/links.hpp"

#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/unique_handle.hpp"
#include "platform/wide_text.hpp"

namespace platform {

bool is_link_open(HANDLE entry, DWORD attributes) noexcept {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // A failed query counts as a link, since the attributes already say this is a reparse point of
  // some kind.
  if (!::GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return is_link_entry(attributes, tag.ReparseTag);
}

bool is_link(const std::filesystem::path& path) noexcept {
  // The attributes of the name itself: a reparse point is not followed.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A name that is missing or whose attributes cannot be read is reported as no link.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  const UniqueHandle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
  // An entry that cannot be opened as itself counts as a link: it is never gone through.
  return !entry || is_link_open(entry.get(), attributes);
}

std::error_code make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) noexcept {
  // A mount point's reparse data: the NT name (\??\C:\...) and the name shown,
  // each ending in a NUL.
  std::error_code absolute_error;
  // A mount point stores a full path, so a relative target is fixed against the current directory
  // now.
  const std::wstring shown = std::filesystem::absolute(target, absolute_error).native();
  if (absolute_error) return absolute_error;
  const std::wstring nt_name = L"\\??\\" + shown;
  const std::size_t names = (nt_name.size() + 1 + shown.size() + 1) * sizeof(wchar_t);
  // Keeps the data under the 16 KB a reparse point may hold, and each size within put16's 16 bits.
  if (names > 16000) return std::make_error_code(std::errc::filename_too_long);
  std::vector<unsigned char> data(8 + 8 + names);
  const auto put16 = [&](std::size_t at, std::size_t value) {
    const auto word = static_cast<std::uint16_t>(value);
    std::memcpy(data.data() + at, &word, 2);
  };
  const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, 4);
  // The length leaves out the 8-byte header. For C:\a the names take (9 + 5) * 2 = 28 bytes, the
  // buffer 44, and 36 is stored.
  put16(4, data.size() - 8);
  put16(8, 0);                                              // the NT name's offset
  put16(10, nt_name.size() * sizeof(wchar_t));              // its length
  put16(12, (nt_name.size() + 1) * sizeof(wchar_t));        // the shown name's offset
  put16(14, shown.size() * sizeof(wchar_t));                // its length
  std::memcpy(data.data() + 16, nt_name.c_str(), (nt_name.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (nt_name.size() + 1) * sizeof(wchar_t), shown.c_str(),
              (shown.size() + 1) * sizeof(wchar_t));

  // An existing name fails here, before the clean-up below could remove a folder that was not made
  // by this call.
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return win32_error_code(::GetLastError());
  DWORD error = 0;
  {
    // Opened with no sharing, so the handle must close with this block before RemoveDirectoryW can
    // succeed.
    UniqueHandle folder(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD returned = 0;
    if (!folder) {
      error = ::GetLastError();
    } else if (!::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                  nullptr, 0, &returned, nullptr)) {
      error = ::GetLastError();
    }
  }
  if (error == 0) return {};
  ::RemoveDirectoryW(link.c_str());
  // The error was saved earlier, so a failing removal cannot replace it.
  return win32_error_code(error);
}

}  // namespace platform
