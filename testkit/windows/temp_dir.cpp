#include "testkit/temp_dir.hpp"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/is_link.hpp"
#include "platform/path_text.hpp"
#include "platform/random_bytes.hpp"
#include "platform/unique_handle.hpp"
#include "platform/wide_text.hpp"
#include "testkit/removal_walk.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using platform::UniqueHandle;

// Folders held open at once below the root: a tree of any depth must not
// run the process out of handles.
constexpr std::size_t held_folders = 16;
// Each retry round waits a little longer than the one before, some 2.5 s in
// all: long enough for a holder that is about to let go.
constexpr std::chrono::milliseconds first_pause{10};
// What one relative open may name, in characters: a UNICODE_STRING's bound.
constexpr std::size_t longest_name = 32000;

// Both opens and deletes of an entry: deleted through its own handle, its
// read-only attribute cleared there, a folder listed through it.
constexpr ACCESS_MASK entry_access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;
constexpr ULONG entry_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The entry itself, never what a link or junction points to.
constexpr ULONG entry_options = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;

constexpr NTSTATUS status_invalid_parameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS status_delete_pending = static_cast<NTSTATUS>(0xC0000056L);
// FileDispositionInfoEx, which MinGW declares only for newer targets.
constexpr auto disposition_ex_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

std::string error_at(const fs::path& where, DWORD error) {
  return fmt::format("{}: {}", platform::path_text(where), platform::win32_error_text(error));
}

// Volume serial and file index: what tells one folder from another put in
// its place.
struct Identity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  auto operator<=>(const Identity&) const = default;
};

struct Status {
  DWORD attributes = 0;
  Identity identity;
  bool link = false;
  bool is_folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link; }
  bool is_link() const { return link; }
};

// What the handle is open on; 0, or the Win32 error.
DWORD status_of(HANDLE handle, Status& status) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return ::GetLastError();
  status.attributes = info.dwFileAttributes;
  status.link = platform::is_link_open(handle, info.dwFileAttributes);
  status.identity = {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return 0;
}

// Opens `name` (one name, or names joined by '\') relative to the folder
// `parent`, the entry itself. OBJ_DONT_REPARSE also refuses a reparse point
// on the way; a Windows older than 10 1709 rejects the flag, and the open goes
// without it (the identity checked afterwards still tells a wrong folder).
// Returns the Win32 error, 0 when opened, ERROR_FILE_NOT_FOUND for an entry
// gone or going.
DWORD open_entry(HANDLE parent, std::wstring_view name, UniqueHandle& entry) {
  static std::atomic<ULONG> dont_reparse = OBJ_DONT_REPARSE;
  UNICODE_STRING text{};
  text.Buffer = const_cast<wchar_t*>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  for (;;) {
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = parent;
    attributes.ObjectName = &text;
    attributes.Attributes = OBJ_CASE_INSENSITIVE | dont_reparse;
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    const NTSTATUS status = ::NtOpenFile(&opened, entry_access, &attributes, &io, entry_sharing, entry_options);
    if (status >= 0) {
      entry.reset(opened);
      return 0;
    }
    if (status == status_invalid_parameter && dont_reparse.exchange(0) != 0) {
      continue;
    }
    if (status == status_delete_pending) return ERROR_FILE_NOT_FOUND;
    const DWORD error = ::RtlNtStatusToDosError(status);
    return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  }
}

// Deletes what the handle is open on: with POSIX semantics where the system
// has them (the name goes at once, even while another holds it open), else
// at the handle's close. Windows refuses to delete a read-only entry without
// them, so its attribute is cleared first. Returns 0 or the Win32 error.
DWORD delete_by_handle(HANDLE handle, DWORD attributes) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (::SetFileInformationByHandle(handle, disposition_ex_class, &posix, sizeof posix)) return 0;
  DWORD error = ::GetLastError();
  // Before Windows 10 1809, on FAT, and under Wine (8) the class or a flag is refused.
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
    return error;
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  if (::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return 0;
  error = ::GetLastError();
  if (error != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return error;
  FILE_BASIC_INFO basic{};  // times left at 0: unchanged
  basic.FileAttributes = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                                                          FILE_ATTRIBUTE_REPARSE_POINT);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) return ::GetLastError();
  if (::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return 0;
  return ::GetLastError();
}

// The name the system gives what the handle is open on, from its volume's
// root; 0 or the Win32 error.
DWORD name_of(HANDLE handle, std::wstring& name) {
  std::vector<std::uint64_t> buffer((sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t)) / sizeof(std::uint64_t));
  for (;;) {
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (::GetFileInformationByHandleEx(handle, FileNameInfo, info, bytes)) {
      name.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
      return 0;
    }
    const DWORD error = ::GetLastError();
    // Past 32,767 characters, reached by relative opens: the length is told.
    if (error != ERROR_MORE_DATA || info->FileNameLength + sizeof(FILE_NAME_INFO) <= bytes) return error;
    buffer.resize((info->FileNameLength + sizeof(FILE_NAME_INFO)) / sizeof(std::uint64_t) + 1);
  }
}

// Whether a handle named `opened` is open on `name` in the folder named
// `folder`, and not on what a link there points to. Wine (8) opens a Unix
// symbolic link only through it, whatever the flags, and a delete through
// that handle removes what it points to; its name is the target's.
bool opened_as(std::wstring_view opened, std::wstring_view folder, std::wstring_view name) {
  std::wstring expected(folder);
  if (expected.empty() || expected.back() != L'\\') expected += L'\\';
  expected += name;
  return ::CompareStringOrdinal(opened.data(), static_cast<int>(opened.size()), expected.data(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

struct Listed {
  std::wstring name;
  DWORD attributes;
  std::uint64_t index;
  DWORD reparse_tag;
};

// The entries of the folder open on `folder`, read through its handle; 0 or
// the Win32 error.
DWORD list_folder(HANDLE folder, std::vector<Listed>& entries) {
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // aligned for the records
  for (auto info_class = FileIdBothDirectoryRestartInfo;; info_class = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(folder, info_class, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      const DWORD error = ::GetLastError();
      return error == ERROR_NO_MORE_FILES ? 0 : error;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t at = 0;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      const std::wstring_view name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // A reparse point's tag is given in place of its extended attributes' size.
        entries.push_back({std::wstring(name), record->FileAttributes, static_cast<std::uint64_t>(record->FileId.QuadPart),
                           record->EaSize});
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
  }
}

// One folder on the way down from the root.
struct Frame {
  std::wstring name;  // in the folder of the frame below
  std::wstring full_name;  // the system's, from the volume's root
  Status status;
  UniqueHandle handle;  // closed when far below the top, reopened on the way back up
  std::vector<Listed> subfolders{};  // listed, not yet entered
  bool listed = false;
  bool keeps = false;  // something inside stays, so this folder stays too
  bool busy = false;   // something inside was held by another: worth another round
};

// Depth first without recursion, every entry opened as itself relative to its
// folder's handle, checked against its listing and deleted through its own
// handle: a folder swapped for a junction after it was listed is never
// entered, and only folders near the top of the way down are held open.
class Removal {
 public:
  Removal(UniqueHandle root, std::wstring full_name, const Status& status) {
    frames_.push_back(Frame{L"", std::move(full_name), status, std::move(root)});
  }

  // What stayed and why, "" when everything went.
  std::string run() {
    removal::walk(
        frames_, [this](std::size_t top) { list(top); },
        [this](std::size_t top, Listed& entry) { take(top, entry, true); },
        [this](std::size_t top) { leave(top); });
    return notes_.report();
  }

 private:
  std::string path_of(std::size_t frame, std::wstring_view name = {}) const {
    std::wstring path;
    for (std::size_t i = 1; i <= frame; ++i) path += (path.empty() ? L"" : L"\\") + frames_[i].name;
    if (!name.empty()) path += (path.empty() ? L"" : L"\\") + std::wstring(name);
    return platform::to_utf8(path);
  }

  void note(const std::string& path, std::string_view what) { notes_.add(path, what); }

  // Something in `frame` stays: it is not tried again, and the folder keeps it.
  void keep(std::size_t frame, std::uint64_t index) {
    kept_.insert(index);
    frames_[frame].keeps = true;
  }

  // Removes every entry of the folder but its folders, which are entered later.
  void list(std::size_t top) {
    Frame& frame = frames_[top];
    frame.listed = true;
    frame.busy = false;
    std::vector<Listed> entries;
    if (const DWORD error = list_folder(frame.handle.get(), entries); error != 0) {
      note(path_of(top), removal::cannot_be_listed(platform::win32_error_text(error)));
      frame.keeps = true;
    }
    for (Listed& entry : entries) {
      if (kept_.contains(entry.index)) {
        frames_[top].keeps = true;
      } else if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                 !platform::is_link_entry(entry.attributes, entry.reparse_tag)) {
        frames_[top].subfolders.push_back(std::move(entry));
      } else {
        take(top, entry, false);
      }
    }
  }

  // Opens the entry of folder `top` as itself and deletes it, or, a folder,
  // enters it when `enter` (else it waits in the listed folders).
  void take(std::size_t top, Listed& entry, bool enter) {
    UniqueHandle handle;
    if (const DWORD error = open_entry(frames_[top].handle.get(), entry.name, handle); error != 0) {
      if (error == ERROR_FILE_NOT_FOUND) return;
      if (error == ERROR_SHARING_VIOLATION && rounds_left_ > 0) {
        frames_[top].busy = true;  // held by another for now: tried again in the next round
        return;
      }
      note(path_of(top, entry.name), platform::win32_error_text(error));
      keep(top, entry.index);
      return;
    }
    Status status;
    if (const DWORD error = status_of(handle.get(), status); error != 0) {
      note(path_of(top, entry.name), platform::win32_error_text(error));
      keep(top, entry.index);
      return;
    }
    if (status.identity.index != entry.index) {
      note(path_of(top, entry.name), removal::replaced_while_removed);
      keep(top, entry.index);
      return;
    }
    if (kept_.contains(status.identity.index)) {
      frames_[top].keeps = true;
      return;
    }
    std::wstring full_name;
    if (const DWORD error = name_of(handle.get(), full_name); error != 0) {
      note(path_of(top, entry.name), platform::win32_error_text(error));
      keep(top, entry.index);
      return;
    }
    if (!opened_as(full_name, frames_[top].full_name, entry.name)) {
      note(path_of(top, entry.name), "a link this system opens only through to what it points to; left in place");
      keep(top, entry.index);
      return;
    }
    entry.attributes = status.attributes;
    if (status.is_folder()) {
      if (!enter) {
        frames_[top].subfolders.push_back(std::move(entry));
      } else {
        frames_.push_back(Frame{std::move(entry.name), std::move(full_name), status, std::move(handle)});
        while (frames_.size() - lowest_held_ > held_folders) frames_[lowest_held_++].handle.reset();
      }
      return;
    }
    // A file, or a link or junction: it goes as itself.
    if (const DWORD error = delete_by_handle(handle.get(), status.attributes); error != 0) {
      note(path_of(top, entry.name), platform::win32_error_text(error));
      keep(top, entry.index);
    }
  }

  // Removes the emptied folder `top` through its handle, or lists it again
  // when something in it was held or it filled meanwhile.
  void leave(std::size_t top) {
    Frame& frame = frames_[top];
    if (frame.busy) {
      // With no round left, one more listing notes what is still held.
      if (rounds_left_ > 0) pause();
      frame.listed = false;
      return;
    }
    DWORD error = frame.keeps ? ERROR_DIR_NOT_EMPTY : delete_by_handle(frame.handle.get(), frame.status.attributes);
    if (error == ERROR_DIR_NOT_EMPTY && !frame.keeps && rounds_left_ > 0) {
      pause();
      frame.listed = false;
      return;
    }
    if (error != 0) {
      if (!frame.keeps) {
        note(path_of(top), error == ERROR_DIR_NOT_EMPTY ? removal::kept_refilling : platform::win32_error_text(error));
      }
      kept_.insert(frame.status.identity.index);
      if (top > 0) frames_[top - 1].keeps = true;
    }
    frames_.pop_back();  // closing the handle completes a delete without POSIX semantics
    if (frames_.empty()) return;
    lowest_held_ = std::clamp<std::size_t>(lowest_held_, 1, frames_.size());
    if (!hold(top - 1)) {
      note(path_of(top - 1), removal::moved_while_removed);
      frames_.clear();
    }
  }

  // One retry round from the tree's budget, each waiting longer.
  void pause() {
    std::this_thread::sleep_for(first_pause * (1 << (removal::retry_rounds - rounds_left_)));
    --rounds_left_;
  }

  // Holds frame `i` open again, and the frames just below it, reached from
  // the nearest held folder below by names joined into as few opens as fit;
  // each folder held must still be the one entered there.
  bool hold(std::size_t i) {
    if (frames_[i].handle) return true;
    std::size_t held = i;
    while (!frames_[held].handle) --held;  // the root stays held
    const std::size_t first = std::max(held + 1, i + 1 - std::min(i, held_folders));
    HANDLE from = frames_[held].handle.get();
    UniqueHandle cursor;
    for (std::size_t k = held; k < i;) {
      // From frame k, the names down to frame `first` at once, then one by one.
      std::wstring names = frames_[++k].name;
      while (k < first && names.size() + 1 + frames_[k + 1].name.size() <= longest_name) {
        names += L'\\';
        names += frames_[++k].name;
      }
      UniqueHandle next;
      Status status;
      if (open_entry(from, names, next) != 0 || status_of(next.get(), status) != 0 || !status.is_folder() ||
          status.identity != frames_[k].status.identity) {
        return false;
      }
      if (k >= first) {
        frames_[k].handle = std::move(next);
        from = frames_[k].handle.get();
      } else {
        cursor = std::move(next);
        from = cursor.get();
      }
    }
    lowest_held_ = first;
    return true;
  }

  std::vector<Frame> frames_;
  std::size_t lowest_held_ = 1;  // frames between the root and this one are not held
  std::set<std::uint64_t> kept_;
  int rounds_left_ = removal::retry_rounds;
  removal::Notes notes_;
};

UniqueHandle open_folder_by_path(const fs::path& path, DWORD access, DWORD flags) {
  return UniqueHandle(::CreateFileW(path.c_str(), access, entry_sharing, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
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
      const UniqueHandle made = open_folder_by_path(candidate, FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
      Status status;
      const DWORD error = made ? status_of(made.get(), status) : ::GetLastError();
      if (error != 0) {
        ::RemoveDirectoryW(candidate.c_str());
        throw platform::win32_error(error, fmt::format("cannot read what was made at {}", platform::path_text(candidate)));
      }
      root_ = candidate;
      device_ = status.identity.volume;
      inode_ = status.identity.index;
      return;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS || attempt >= 100) {
      throw platform::win32_error(error, fmt::format("cannot create {}", platform::path_text(candidate)));
    }
  }
}

std::string TempDir::remove() noexcept {
  if (root_.empty()) return "";
  try {
    const fs::path root = std::exchange(root_, {});
    const std::string shown = platform::path_text(root);
    // Only a place to open the root from: no right to change it is asked.
    const UniqueHandle parent = open_folder_by_path(root.parent_path(), FILE_TRAVERSE | SYNCHRONIZE, 0);
    if (!parent) return error_at(root.parent_path(), ::GetLastError());
    UniqueHandle folder;
    if (const DWORD error = open_entry(parent.get(), root.filename().native(), folder); error != 0) {
      return error == ERROR_FILE_NOT_FOUND ? moved_away(shown) : error_at(root, error);
    }
    Status status;
    if (const DWORD error = status_of(folder.get(), status); error != 0) return error_at(root, error);
    std::wstring parent_name;
    std::wstring full_name;
    if (const DWORD error = name_of(parent.get(), parent_name); error != 0) return error_at(root.parent_path(), error);
    if (const DWORD error = name_of(folder.get(), full_name); error != 0) return error_at(root, error);
    if (!opened_as(full_name, parent_name, root.filename().native())) {
      // Opened through a link that took our place: neither followed nor removed.
      return fmt::format("{}: {}", shown, removal::not_the_folder_made);
    }
    if (status.is_link()) {
      // Something put a link in our place: it goes, what it points to stays.
      if (const DWORD error = delete_by_handle(folder.get(), status.attributes); error != 0) {
        return error_at(root, error);
      }
      return fmt::format("{}: {}", shown, removal::link_in_the_folders_place);
    }
    if (!status.is_folder() || status.identity != Identity{device_, inode_}) {
      return fmt::format("{}: {}", shown, removal::not_the_folder_made);
    }
    const std::string left = Removal(std::move(folder), std::move(full_name), status).run();
    return left.empty() ? "" : fmt::format("{}: {}", shown, left);
  } catch (...) {
    return "out of memory while removing";
  }
}

}  // namespace testkit
