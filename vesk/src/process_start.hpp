// What vesk does first, before any of its own work: the steps every program
// that acts as vesk (the stand-in and the test double) starts with.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// Takes the standard streams (a closed one gets the null device, so no later
// open takes its number), makes them binary on Windows, ignores the signals
// that would end a run half way at a failed write (SIGPIPE, SIGXFSZ), and
// returns the arguments in UTF-8.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> texts);
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_, then a null pointer, as main's argv
};

Arguments start_process(int argc, char** argv);

}  // namespace vesk
