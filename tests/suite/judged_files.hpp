#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// What the scenarios judge in a sandbox, as it stood at one moment: the
// sentinel, and in each perch folder the spool with its -wal and -journal and
// the .more-done marker. Taken at vesk's exit, with what it left stopped, and
// again once that is ended: whatever differs was changed by a leftover, after
// vesk had exited. Taking one only reads, never through a link.
namespace suite {

class JudgedFiles {
 public:
  static JudgedFiles take(const std::filesystem::path& sandbox_root);

  // The files, relative to the sandbox with '/' between names, that differ
  // in `later`: changed, appeared or gone. Empty when nothing judged changed.
  std::vector<std::string> changed_in(const JudgedFiles& later) const;

 private:
  // By relative name: the bytes, or what stood there when not a readable file.
  std::map<std::string, std::string> states_;
};

}  // namespace suite
