#pragma once

// What a sandbox's removal does alike on every system: the walk down the
// tree and the notes on what stayed. How an entry is opened, checked and
// removed is each system's own (posix/temp_dir.cpp, windows/temp_dir.cpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace testkit::removal {

// Rounds granted, for the whole tree and not per folder, to folders still not
// empty after a first round (refilled by a writer we could not stop, or on
// Windows an entry held open): rounds per level would multiply with the depth.
inline constexpr int retry_rounds = 8;

// What a removal says of what it left, alike on every system.
inline constexpr std::string_view not_the_folder_made = "no longer the folder made there; left alone";
inline constexpr std::string_view link_in_the_folders_place =
    "a link stood in the place of the folder made there; the link was removed";
inline constexpr std::string_view moved_while_removed = "moved while being removed; left where it went";
inline constexpr std::string_view replaced_while_removed = "replaced while being removed";
inline constexpr std::string_view kept_refilling = "entries kept appearing";
inline std::string cannot_be_listed(std::string_view why) { return fmt::format("cannot be listed: {}", why); }

// What stayed and why, the first few in full, the rest counted.
class Notes {
 public:
  void add(const std::string& path, std::string_view what) {
    if (notes_.size() == shown_) {
      ++hidden_;
      return;
    }
    notes_.push_back(path.empty() ? std::string(what) : fmt::format("{}: {}", path, what));
  }

  // "" when nothing stayed.
  std::string report() const {
    std::string report;
    for (const std::string& note : notes_) report += (report.empty() ? "" : "; ") + note;
    if (hidden_ > 0) report += fmt::format("; and {} more", hidden_);
    return report;
  }

 private:
  static constexpr std::size_t shown_ = 8;
  std::vector<std::string> notes_;
  std::size_t hidden_ = 0;
};

// Depth first without recursion: `frames` is the way down from the root.
// The top frame is listed once (`list`), its folders are entered one at a
// time (`enter`, which may push a frame), and with none left it is left
// (`leave`, which pops it or has it listed again).
template <class Frame, class List, class Enter, class Leave>
void walk(std::vector<Frame>& frames, List list, Enter enter, Leave leave) {
  while (!frames.empty()) {
    const std::size_t top = frames.size() - 1;
    if (!frames[top].listed) list(top);
    if (!frames[top].subfolders.empty()) {
      auto entry = std::move(frames[top].subfolders.back());
      frames[top].subfolders.pop_back();
      enter(top, entry);
    } else {
      leave(top);
    }
  }
}

}  // namespace testkit::removal
