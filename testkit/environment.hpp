#pragma once

#include <optional>
#include <string>
#include <vector>

// Our own process environment, and edits of it for a child.
namespace testkit {

// A value sets the variable, nothing removes it.
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;
};
using EnvEdits = std::vector<EnvEdit>;

// Our environment at this moment with `edits` applied in order; for each
// variable the last edit wins, spelled as that edit spells it. Names are
// compared as the system does (regardless of case on Windows), so an
// inherited name that differs only in case is replaced or removed with it.
// Entries keep our order, new ones follow. An edit whose name is not valid
// (platform::valid_variable_name) or whose value holds a NUL is refused:
// std::system_error (EINVAL) naming the variable.
std::vector<std::string> environment_with(const EnvEdits& edits);

std::optional<std::string> get_env(const std::string& name);
// Sets or removes a variable of our environment. Throws std::system_error
// naming the variable (and the value, when setting).
void set_env(const std::string& name, const std::optional<std::string>& value);

// Sets or removes variables of our environment and, on destruction, puts
// back exactly what each held before its first change here (absent stays
// absent), newest first. The destructor never throws.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(ScopedEnv&& other) noexcept = default;
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Saved before the change, so a failed set is still undone.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<EnvEdit> saved_;
};

}  // namespace testkit
