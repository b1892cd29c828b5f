#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#include "platform/list_dir.hpp"
#include "platform/path_text.hpp"
#include "unique_fd.hpp"

// Files and folders below a directory vesk holds open. Names are opened
// relative to the held descriptor and never through a final symbolic link,
// so neither a link nor a folder swapped during the run can carry a write
// out of vesk's home. Opening never blocks: a FIFO or device is refused.
namespace vesk {

// What vesk reads of an opened file: on POSIX its stat, on Windows the same
// members from the handle's information.
#ifdef _WIN32
struct FileStatus {
  std::uint64_t st_size = 0;
  std::uint64_t st_nlink = 0;
  bool folder = false;
  std::uint32_t volume = 0;
  std::uint64_t file_index = 0;
  std::uint64_t write_time = 0;  // 100 ns ticks
};
// The folder names are taken from when no held folder is given: the name is a path.
inline constexpr int working_folder = -100;
// A new file's mode, which Windows does not use; MSVC's headers have no mode_t.
using mode_t = int;
#else
using FileStatus = struct stat;
inline constexpr int working_folder = AT_FDCWD;
#endif

struct Opened {
  UniqueFd fd;
  int error = 0;        // errno of the failed open; 0 when opened or refused by type
  std::string problem;  // empty when fd is valid: why the name is unusable, naming `shown`
  FileStatus st {};     // of the opened descriptor

  bool absent() const { return error == ENOENT; }
};

// Failure to open: what() is the problem text alone, code() the errno (EINVAL
// for a refusal by kind).
class FileError : public std::system_error {
 public:
  explicit FileError(const Opened& failed);
  const char* what() const noexcept override { return problem_.c_str(); }

 private:
  std::string problem_;
};

// A path as the names below take it.
using platform::path_from_text;
using platform::path_text;

// A folder given by the user (the home): links on its path are the user's choice.
Opened open_dir(const std::filesystem::path& path);

// The folder `name` inside `dir`; a link or anything but a folder is refused.
// `path_only` opens it for use as a base of further opens only, which
// where the system has O_PATH needs no read permission on it.
Opened open_dir_at(int dir, const char* name, const std::filesystem::path& shown, bool path_only = false);

// The regular file `name` inside `dir`, opened with `flags` (O_RDONLY,
// O_WRONLY | O_CREAT | O_TRUNC, ...); new files get 0666 less the umask
// unless `mode` says otherwise. Anything but a regular file is refused.
// A file opened to be written or created (or with `written_later`, when
// another layer writes it) must have exactly one name: through a hard link
// a write would land in a file elsewhere. O_TRUNC is applied only after
// that check.
Opened open_file_at(int dir, const char* name, const std::filesystem::path& shown, int flags,
                    mode_t mode = 0666, bool written_later = false);

// The project's one listing helper.
using platform::DirEntry;
using platform::DirListing;
using platform::EntryKind;

// The entries of the held folder `dir`, read through it; `dir` itself stays
// open and unmoved.
#ifdef _WIN32
DirListing list_dir(int dir);
#else
using platform::list_dir;
#endif

// What the name `name` in the held folder `dir` is, without following it;
// nothing, with `error` set to the errno, when it cannot be told (ENOENT: absent).
struct EntryAt {
  int error = 0;
  EntryKind kind = EntryKind::other;
};
EntryAt entry_at(int dir, const char* name);

// Removes the file `name` from, or renames `from` to `to` (replacing it)
// within, the held folder `dir`. 0, or -1 with errno set.
int remove_at(int dir, const char* name);
int rename_at(int dir, const char* from, const char* to);

#ifdef _WIN32
// The full path, in UTF-8, of `name` in the held folder `dir`, for layers
// that open files by name only; empty with errno set when the folder's own
// path cannot be had.
std::string full_path_at(int dir, const char* name);
#endif

// Identifies one version of a file: replaced by rename, it changes.
std::string file_identity(const FileStatus& st);

}  // namespace vesk
