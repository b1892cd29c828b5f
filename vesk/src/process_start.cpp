#include "process_start.hpp"

#include <utility>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/wide_text.hpp"
#else
#include <unistd.h>

#include <csignal>
#endif

namespace vesk {
namespace {

// Started with a standard stream closed, our first open would take its
// number, and a note meant for stderr would land in that file.
#ifdef _WIN32
void keep_standard_streams_taken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) == -1) ::_open("NUL", _O_RDWR | _O_BINARY);
  }
}

// Bytes in and out as they are: text mode would write "\r\n" for "\n" and
// take a Ctrl-Z in the hook input for its end.
void use_binary_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) ::_setmode(fd, _O_BINARY);
}

void ignore_write_signals() {}

// main's argv holds the arguments in the ANSI code page, which loses what
// that page lacks.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(platform::to_utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}
#else
void keep_standard_streams_taken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
}

void use_binary_standard_streams() {}

// A reader gone from stderr, or a file size limit, fails that one write
// instead of ending vesk half way.
void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }
#endif

}  // namespace

Arguments::Arguments(std::vector<std::string> texts) : texts_(std::move(texts)) {
  for (auto& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

Arguments start_process(int argc, char** argv) {
  keep_standard_streams_taken();
  use_binary_standard_streams();
  ignore_write_signals();
  return Arguments(utf8_arguments(argc, argv));
}

}  // namespace vesk
