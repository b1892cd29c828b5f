#include "testkit/temp_dir.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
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

#include "platform/entry_at.hpp"
#include "platform/list_dir.hpp"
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

std::string error_at(const fs::path& where, DWORD error) {
  return fmt::format("{}: {}", platform::path_text(where), platform::win32_error_text(error));
}

using platform::DirEntry;
using platform::EntryStatus;

// Opens an entry of a folder for removal.
DWORD open_entry(HANDLE parent, std::wstring_view name, UniqueHandle& entry) {
  return platform::open_entry_at(parent, name, platform::remove_entry, entry);
}

// One folder on the way down from the root.
struct Frame {
  std::wstring name;  // in the folder of the frame below
  std::wstring full_name;  // the system's, from the volume's root
  EntryStatus status;
  UniqueHandle handle;  // closed when far below the top, reopened on the way back up
  std::vector<DirEntry> subfolders{};  // listed, not yet entered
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
  Removal(UniqueHandle root, std::wstring full_name, const EntryStatus& status) {
    frames_.push_back(Frame{L"", std::move(full_name), status, std::move(root)});
  }

  // What stayed and why, "" when everything went.
  std::string run() {
    removal::walk(
        frames_, [this](std::size_t top) { list(top); },
        [this](std::size_t top, DirEntry& entry) { take(top, entry, true); },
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
    platform::DirListing listing = platform::list_dir(frame.handle.get());
    if (!listing.opened || listing.error != 0) {
      note(path_of(top), removal::cannot_be_listed(platform::win32_error_text(listing.win32_error)));
      frame.keeps = true;
    }
    for (DirEntry& entry : listing.entries) {
      if (kept_.contains(entry.file_index)) {
        frames_[top].keeps = true;
      } else if (entry.type == platform::EntryKind::folder) {
        frames_[top].subfolders.push_back(std::move(entry));
      } else {
        take(top, entry, false);
      }
    }
  }

  // Opens the entry of folder `top` as itself and deletes it, or, a folder,
  // enters it when `enter` (else it waits in the listed folders).
  void take(std::size_t top, DirEntry& entry, bool enter) {
    const std::wstring& name = entry.native_name;
    UniqueHandle handle;
    if (const DWORD error = open_entry(frames_[top].handle.get(), name, handle); error != 0) {
      if (error == ERROR_FILE_NOT_FOUND) return;
      if (error == ERROR_SHARING_VIOLATION && rounds_left_ > 0) {
        frames_[top].busy = true;  // held by another for now: tried again in the next round
        return;
      }
      note(path_of(top, name), platform::win32_error_text(error));
      keep(top, entry.file_index);
      return;
    }
    EntryStatus status;
    if (const DWORD error = platform::entry_status(handle.get(), status); error != 0) {
      note(path_of(top, name), platform::win32_error_text(error));
      keep(top, entry.file_index);
      return;
    }
    if (status.identity.index != entry.file_index) {
      note(path_of(top, name), removal::replaced_while_removed);
      keep(top, entry.file_index);
      return;
    }
    if (kept_.contains(status.identity.index)) {
      frames_[top].keeps = true;
      return;
    }
    std::wstring full_name;
    if (const DWORD error = platform::entry_full_name(handle.get(), full_name); error != 0) {
      note(path_of(top, name), platform::win32_error_text(error));
      keep(top, entry.file_index);
      return;
    }
    if (!platform::full_name_is(full_name, frames_[top].full_name, name)) {
      note(path_of(top, name), "a link this system opens only through to what it points to; left in place");
      keep(top, entry.file_index);
      return;
    }
    if (status.folder) {
      if (!enter) {
        frames_[top].subfolders.push_back(std::move(entry));
      } else {
        frames_.push_back(Frame{std::move(entry.native_name), std::move(full_name), status, std::move(handle)});
        while (frames_.size() - lowest_held_ > held_folders) frames_[lowest_held_++].handle.reset();
      }
      return;
    }
    // A file, or a link or junction: it goes as itself.
    if (const DWORD error = platform::delete_entry(handle.get(), status.attributes); error != 0) {
      note(path_of(top, name), platform::win32_error_text(error));
      keep(top, entry.file_index);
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
    DWORD error = frame.keeps ? ERROR_DIR_NOT_EMPTY : platform::delete_entry(frame.handle.get(), frame.status.attributes);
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
      EntryStatus status;
      if (open_entry(from, names, next) != 0 || platform::entry_status(next.get(), status) != 0 || !status.folder ||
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
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) throw std::system_error(ec, "cannot find the temporary folder");
  for (int attempt = 0;; ++attempt) {
    const fs::path candidate = temp / platform::to_wide(fmt::format("{}-{}", prefix, random_suffix()));
    if (fs::create_directory(candidate, ec)) {
      UniqueHandle made;
      EntryStatus status;
      DWORD error = platform::open_folder(candidate, platform::inspect_entry, /*as_itself=*/true, made);
      if (error == 0) error = platform::entry_status(made.get(), status);
      if (error != 0) {
        made.reset();
        fs::remove(candidate, ec);
        throw platform::win32_error(error, fmt::format("cannot read what was made at {}", platform::path_text(candidate)));
      }
      root_ = candidate;
      device_ = status.identity.device;
      inode_ = status.identity.index;
      return;
    }
    // Nothing made and no error: the name was taken.
    if ((ec && ec != std::errc::file_exists) || attempt >= 100) {
      throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists),
                              fmt::format("cannot create {}", platform::path_text(candidate)));
    }
  }
}

std::string TempDir::remove() noexcept {
  if (root_.empty()) return "";
  try {
    const fs::path root = std::exchange(root_, {});
    const std::string shown = platform::path_text(root);
    // Only a place to open the root from: no right to change it is asked.
    UniqueHandle parent;
    if (const DWORD error = platform::open_folder(root.parent_path(), FILE_TRAVERSE | SYNCHRONIZE, false, parent);
        error != 0) {
      return error_at(root.parent_path(), error);
    }
    UniqueHandle folder;
    if (const DWORD error = open_entry(parent.get(), root.filename().native(), folder); error != 0) {
      return error == ERROR_FILE_NOT_FOUND ? moved_away(shown) : error_at(root, error);
    }
    EntryStatus status;
    if (const DWORD error = platform::entry_status(folder.get(), status); error != 0) return error_at(root, error);
    std::wstring parent_name;
    std::wstring full_name;
    if (const DWORD error = platform::entry_full_name(parent.get(), parent_name); error != 0) {
      return error_at(root.parent_path(), error);
    }
    if (const DWORD error = platform::entry_full_name(folder.get(), full_name); error != 0) return error_at(root, error);
    if (!platform::full_name_is(full_name, parent_name, root.filename().native())) {
      // Opened through a link that took our place: neither followed nor removed.
      return fmt::format("{}: {}", shown, removal::not_the_folder_made);
    }
    if (status.link) {
      // Something put a link in our place: it goes, what it points to stays.
      if (const DWORD error = platform::delete_entry(folder.get(), status.attributes); error != 0) {
        return error_at(root, error);
      }
      return fmt::format("{}: {}", shown, removal::link_in_the_folders_place);
    }
    if (!status.folder || status.identity != platform::EntryIdentity{device_, inode_}) {
      return fmt::format("{}: {}", shown, removal::not_the_folder_made);
    }
    const std::string left = Removal(std::move(folder), std::move(full_name), status).run();
    return left.empty() ? "" : fmt::format("{}: {}", shown, left);
  } catch (...) {
    return "out of memory while removing";
  }
}

}  // namespace testkit
