#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// A fresh private directory under the system's temporary directory.
namespace testkit {

// The variables that choose the folder a TempDir is made in: a parent sets
// each of them to point its child's temporary folders elsewhere.
#ifdef _WIN32
inline constexpr std::array<std::string_view, 2> temp_folder_variables{"TMP", "TEMP"};
#else
inline constexpr std::array<std::string_view, 1> temp_folder_variables{"TMPDIR"};
#endif

class TempDir {
 public:
  // Named "<prefix>-XXXXXX". Throws std::system_error naming the pattern.
  explicit TempDir(std::string_view prefix = "testkit");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // remove(), errors ignored: what cannot be removed stays behind.
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return root_; }

  // Removes the directory with everything in it, through descriptors: the
  // root is opened without following links and must still be the directory
  // made here (device and inode); each folder is entered with
  // O_NOFOLLOW|O_DIRECTORY, its identity checked, opened up with fchmod, and
  // emptied relative to its descriptor. A link is removed, never followed,
  // and a mount point is never entered (mount id where the system has one,
  // else device), so nothing outside is touched; a link in the root's place
  // is removed, anything else there is left alone, and a root moved away is
  // left where it went. The walk is iterative and holds a bounded number of
  // descriptors, so no depth exhausts the stack or the descriptor table;
  // folders that fill again while emptied get a few more rounds, counted
  // for the whole tree. Returns "" when everything went, otherwise what was
  // left and why. Later calls do nothing. On Windows the same through
  // handles: each entry is opened relative to its folder's handle as itself
  // (never through a link or junction; its name tells a Unix link that Wine
  // opens only through, which stays), must still be what the listing showed
  // (file index), and is deleted through its own handle, read-only
  // or not; the root must still be the folder made here (volume and file
  // index). An entry held open without delete sharing gets those rounds
  // too, each a little longer, a few seconds in all, then stays with a note.
  std::string remove() noexcept;

 private:
  // The note for a root no longer at its path, on every system.
  static std::string moved_away(std::string_view root);

  std::filesystem::path root_;
  // What the folder made here is, to tell it from one put in its place:
  // device and inode, or on Windows volume serial and file index.
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace testkit
