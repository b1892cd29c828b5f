#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::testing {

// Edits to the child's copy of our environment: a value sets, nothing removes.
using EnvEdits = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;
  bool exited_zero() const;
  bool killed() const;
};

// One program started with posix_spawn (never through a shell), its standard
// streams on pipes. The destructor kills and reaps a child left unfinished.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const EnvEdits& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `input` and closes stdin; a child that stops reading early
  // is fine. The child may not fill its output pipes before reading it all.
  void feed(std::string_view input);
  void kill(int signal);
  // Drains both outputs and reaps the child.
  ChildOutput finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

ChildOutput run_child(const std::vector<std::string>& argv, const EnvEdits& env, std::string_view input);

}  // namespace vesk::testing
