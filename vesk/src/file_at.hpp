#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>
#include <system_error>

#include "unique_fd.hpp"

// Files and folders below a directory vesk holds open. Names are opened
// relative to the held descriptor and never through a final symbolic link,
// so neither a link nor a folder swapped during the run can carry a write
// out of vesk's home. Opening never blocks: a FIFO or device is refused.
namespace vesk {

struct Opened {
  UniqueFd fd;
  int error = 0;        // errno of the failed open; 0 when opened or refused by type
  std::string problem;  // empty when fd is valid: why the name is unusable, naming `shown`
  struct stat st {};    // of the opened descriptor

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

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_LNK, DT_REG, ... as the entry itself is, never followed
};

struct DirListing {
  std::vector<DirEntry> entries;  // in listing order, without "." and ".."
  bool opened = false;            // false: the folder could not be read at all
  int error = 0;                  // errno of that failure, or of a listing that stopped early
};

// The entries of the held folder `dir`; `dir` itself stays open and unmoved.
DirListing list_dir(int dir);

// Identifies one version of a file: replaced by rename, it changes.
std::string file_identity(const struct stat& st);

}  // namespace vesk
