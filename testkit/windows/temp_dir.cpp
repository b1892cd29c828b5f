#include "testkit/temp_dir.hpp"

#include <windows.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/path_text.hpp"
#include "platform/random_bytes.hpp"
#include "platform/unique_handle.hpp"
#include "platform/wide_text.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using platform::UniqueHandle;

// Rounds granted, for the whole tree and not per folder, to folders still
// not empty after a first round (a file held open, a writer we could not
// stop): rounds per level would multiply with the depth.
constexpr int refill_rounds = 8;

std::string error_at(const fs::path& where, DWORD error) {
  return fmt::format("{}: {}", platform::path_text(where), platform::win32_error_text(error));
}

struct Identity {
  DWORD attributes;
  std::uint64_t volume;
  std::uint64_t index;
};

// What stands at `path`, the entry itself: a link or junction is not
// followed. Its attributes come from the entry (Wine opens no link itself,
// even asked to with FILE_FLAG_OPEN_REPARSE_POINT); only a folder is opened
// for its volume and index.
std::optional<Identity> identity_of(const fs::path& path, DWORD& error) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = ::GetLastError();
    return std::nullopt;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Identity{attributes, 0, 0};
  }
  const UniqueHandle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!entry || !::GetFileInformationByHandle(entry.get(), &info)) {
    error = ::GetLastError();
    return std::nullopt;
  }
  return Identity{info.dwFileAttributes, info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

struct Entry {
  std::wstring name;
  DWORD attributes;
};

std::vector<Entry> entries_in(const fs::path& folder) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((folder / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") entries.push_back({found.cFileName, found.dwFileAttributes});
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return entries;
}

// Removes one entry that is not a folder to descend into: a file, or a link
// or junction (itself, never what it points to). Read-only is cleared first,
// as Windows refuses to delete a read-only entry.
bool remove_entry(const fs::path& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ::RemoveDirectoryW(path.c_str()) != 0;
  return ::DeleteFileW(path.c_str()) != 0;
}

// Empties `folder`; the first error is kept in `error`. Rounds after the
// first are taken from `rounds_left`, shared by the whole tree.
void empty_folder(const fs::path& folder, std::string& error, int& rounds_left) {
  for (bool first = true;; first = false) {
    const auto entries = entries_in(folder);
    if (entries.empty()) return;
    if (!first) {
      if (rounds_left == 0) break;
      --rounds_left;
    }
    for (const auto& entry : entries) {
      const fs::path path = folder / entry.name;
      const bool descend = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (descend) empty_folder(path, error, rounds_left);
      if (!remove_entry(path, entry.attributes)) {
        const DWORD remove_error = ::GetLastError();
        if (remove_error != ERROR_FILE_NOT_FOUND && error.empty()) error = error_at(path, remove_error);
      }
    }
  }
  if (error.empty() && !entries_in(folder).empty()) error = "entries kept appearing";
}

std::string random_suffix() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> bytes{};
  if (!platform::random_bytes(bytes.data(), bytes.size())) {
    throw std::system_error(errno, std::generic_category(), "no random bytes for a temporary folder's name");
  }
  std::string suffix;
  for (const unsigned char byte : bytes) suffix += letters[byte % (sizeof letters - 1)];
  return suffix;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::array<wchar_t, MAX_PATH + 1> buffer{};
  const DWORD size = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (size == 0 || size > buffer.size()) {
    const DWORD error = ::GetLastError();
    throw platform::win32_error(error, "cannot find the temporary folder");
  }
  const fs::path temp(std::wstring(buffer.data(), size));
  for (int attempt = 0;; ++attempt) {
    const fs::path candidate = temp / platform::to_wide(fmt::format("{}-{}", prefix, random_suffix()));
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      DWORD error = 0;
      const auto identity = identity_of(candidate, error);
      if (!identity) {
        ::RemoveDirectoryW(candidate.c_str());
        throw platform::win32_error(error, fmt::format("cannot read what was made at {}", platform::path_text(candidate)));
      }
      root_ = candidate;
      device_ = identity->volume;
      inode_ = identity->index;
      return;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS || attempt >= 100) {
      throw platform::win32_error(error, fmt::format("cannot create {}", platform::path_text(candidate)));
    }
  }
}

// Paths, not handles: an entry is checked (attributes from the listing) and
// then removed by name, so a folder swapped for a junction in between could
// be descended. Only our own private folder is walked.
std::string TempDir::remove() noexcept {
  if (root_.empty()) return "";
  try {
    const fs::path root = std::exchange(root_, {});
    DWORD error_code = 0;
    const auto identity = identity_of(root, error_code);
    if (!identity) {
      return error_code == ERROR_FILE_NOT_FOUND || error_code == ERROR_PATH_NOT_FOUND
                 ? moved_away(platform::path_text(root))
                 : error_at(root, error_code);
    }
    if ((identity->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Something put a link in our place: it goes, what it points to stays.
      if (!remove_entry(root, identity->attributes)) return error_at(root, ::GetLastError());
      return fmt::format("{}: a link stood in the place of the folder made there; the link was removed",
                         platform::path_text(root));
    }
    if ((identity->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || identity->volume != device_ ||
        identity->index != inode_) {
      return fmt::format("{}: no longer the folder made there; left alone", platform::path_text(root));
    }
    std::string error;
    int rounds_left = refill_rounds;
    empty_folder(root, error, rounds_left);
    if (!remove_entry(root, identity->attributes)) {
      const DWORD remove_error = ::GetLastError();
      if (remove_error != ERROR_FILE_NOT_FOUND && error.empty()) error = platform::win32_error_text(remove_error);
    }
    return error.empty() ? "" : fmt::format("{}: {}", platform::path_text(root), error);
  } catch (...) {
    return "out of memory while removing";
  }
}

}  // namespace testkit
