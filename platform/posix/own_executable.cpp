/*
 * Finds the running program's file in the way the build selects: a /proc link, the macOS loader
 * call or argv[0]. Only the last relies on stored state: note_argv0 resolves the path once and
 * keeps it, or the error, in a function-local static that own_executable later copies out. It must
 * therefore run before own_executable, and before the working folder or PATH changes.
 */
#include "platform/own_executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/config.hpp"
#include "platform/posix/fallback.hpp"

#if VESK_HAVE_NS_GET_EXECUTABLE_PATH
#include <mach-o/dyld.h>
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

// What note_argv0 found at start; read only after main has begun.
struct NotedExecutable {
  fs::path path;
  std::error_code error = std::make_error_code(std::errc::invalid_argument);  // not noted
};

NotedExecutable& noted() {
  static NotedExecutable executable;
  return executable;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // access alone would also accept a folder, where X_OK means permission to search it.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

namespace fallback {

fs::path executable_from_argv0(std::string_view argv0, const fs::path& start_dir, std::string_view search_path,
                               std::error_code& ec) {
  ec.clear();
  std::optional<fs::path> found;
  if (argv0.find('/') != std::string_view::npos) {
    found = start_dir / fs::path(argv0);  // an absolute argv0 replaces start_dir
  } else if (!argv0.empty()) {
    // As execvp searches: in order, an empty entry meaning the working folder.
    while (!found) {
      const std::size_t colon = search_path.find(':');
      const std::string_view entry = search_path.substr(0, colon);
      // An absolute entry replaces start_dir. With PATH "/bin::tools", start folder /home and name
      // x, the candidates are /bin/x, /home/x and /home/tools/x.
      const fs::path candidate = (entry.empty() ? start_dir : start_dir / fs::path(entry)) / fs::path(argv0);
      if (is_executable_file(candidate)) found = candidate;
      // Checked after the candidate, so the last entry is tried too; an empty PATH counts as one
      // empty entry.
      if (colon == std::string_view::npos) break;
      search_path.remove_prefix(colon + 1);
    }
  }
  // A name with a slash has not been checked until here.
  if (!found || !is_executable_file(*found)) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  fs::path resolved = fs::canonical(*found, ec);
  return ec ? fs::path() : resolved;
}

}  // namespace fallback

void note_argv0(const char* argv0) {
  NotedExecutable& executable = noted();
  std::error_code ec;
  const fs::path start_dir = fs::current_path(ec);
  if (ec || argv0 == nullptr) {
    executable.error = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return;
  }
  const char* search_path = std::getenv("PATH");
  executable.path = fallback::executable_from_argv0(argv0, start_dir, search_path ? search_path : "", ec);
  executable.error = ec;
}

std::string_view own_executable_source() noexcept {
#if VESK_HAVE_PROC_SELF_EXE
  return "/proc/self/exe";
#elif VESK_HAVE_NS_GET_EXECUTABLE_PATH
  return "_NSGetExecutablePath";
#else
  return "argv[0]";
#endif
}

std::error_code executable_problem(const fs::path& path) {
  if (::access(path.c_str(), X_OK) == 0) return {};
  return {errno, std::generic_category()};
}

fs::path own_executable(std::error_code& ec) {
  ec.clear();
#if VESK_HAVE_PROC_SELF_EXE
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
#elif VESK_HAVE_NS_GET_EXECUTABLE_PATH
  // It may name a link or hold "..": canonical resolves both.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  // The call with a null buffer and size 0 only stored the needed length in size.
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    ec = std::make_error_code(std::errc::filename_too_long);
    return {};
  }
  fs::path self = fs::canonical(buffer.data(), ec);
  return ec ? fs::path() : self;
#else
  const NotedExecutable& executable = noted();
  ec = executable.error;
  return executable.path;
#endif
}

}  // namespace platform
