/*
 * Lists an open folder in batches, turning each record into a name in UTF-8 and UTF-16, a kind and
 * a file id. Each round of the outer loop refills one buffer and the inner loop walks its records,
 * until the system reports no more files or another error.
 */
#include "platform/list_dir.hpp"

#include <cstddef>
#include <string_view>

#include "platform/links.hpp"
#include "platform/wide_text.hpp"

namespace platform {

// The link test comes first because a junction also carries the directory attribute and would
// otherwise pass for a folder.
EntryKind entry_kind(DWORD attributes, bool link) noexcept {
  if (link) return EntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
  return EntryKind::file;
}

DirListing list_dir(HANDLE dir) {
  DirListing listing;
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // aligned for the records
  // The restart class reads from the folder's start, whatever was read before.
  for (auto info_class = FileIdBothDirectoryRestartInfo;; info_class = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(dir, info_class, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) {
        listing.opened = true;
      } else {
        // After a good batch, opened stays true and the entries read so far are kept beside the
        // error.
        listing.win32_error = error;
        listing.error = errno_from_win32(error);
      }
      return listing;
    }
    listing.opened = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t at = 0;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      // The name has no NUL and its length is in bytes: 10 bytes make 5 characters.
      const std::wstring_view name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // A reparse point's tag is given in place of its extended attributes' size.
        const bool link = is_link_entry(record->FileAttributes, record->EaSize);
        listing.entries.push_back({to_utf8(name), entry_kind(record->FileAttributes, link), std::wstring(name),
                                   static_cast<std::uint64_t>(record->FileId.QuadPart)});
      }
      if (record->NextEntryOffset == 0) break;
      // The offset counts from the current record, not from the buffer's start.
      at += record->NextEntryOffset;
    }
  }
}

}  // namespace platform
