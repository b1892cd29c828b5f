/*
 * Reads whole small inputs into a string under a size cap, from a stream, from a descriptor with a
 * deadline, or from a file opened through open_file_at. The loops share one scheme: they take
 * chunks of up to 4096 bytes and stop at the end of input or once max_bytes + 1 bytes are held.
 * The extra byte is how an oversized input is told from one that fits exactly. The read_bounded
 * functions hand that longer text back for the caller to judge, while read_text_file_at turns it
 * into a problem message.
 */
#include "text_file.hpp"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "file_at.hpp"
#include "platform/poll_until.hpp"

namespace vesk {
namespace {

#ifdef _WIN32
// How often a pipe with nothing in it is asked again: input is usually
// there at once, or follows soon.
constexpr platform::PollInterval pipe_look_interval = platform::every(std::chrono::milliseconds(1));

long long read_some(int fd, char* buffer, std::size_t size) {
  // The narrowing loses nothing here, as the caller asks for at most 4096 bytes.
  return ::_read(fd, buffer, static_cast<unsigned>(size));
}
#else
long long read_some(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }
#endif

}  // namespace

std::optional<std::string> read_bounded(std::istream& in, std::size_t max_bytes) {
  std::string text;
  char chunk[4096];
  while (text.size() <= max_bytes) {
    // With max_bytes 5000 the requests are 4096 and then 905, so the text stops at 5001 bytes.
    const std::size_t want = std::min(sizeof chunk, max_bytes + 1 - text.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    // Tests bad() rather than fail(), because a short last read sets failbit too and its bytes
    // still count.
    if (in.bad()) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  return text;
}

#ifdef _WIN32
BoundedRead read_bounded(int fd, std::size_t max_bytes, std::chrono::milliseconds patience) {
  // A pipe has no poll(): ask how much waits in it, and read only that much,
  // so a writer that never closes costs the patience and no more.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return {};
  const bool pipe = ::GetFileType(handle) == FILE_TYPE_PIPE;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string text;
  char chunk[4096];
  while (text.size() <= max_bytes) {
    DWORD want = static_cast<DWORD>(std::min(sizeof chunk, max_bytes + 1 - text.size()));
    if (pipe) {
      DWORD waiting = 0;
      DWORD error = 0;
      const bool ready = platform::poll_until(deadline, pipe_look_interval, [&] {
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr)) error = ::GetLastError();
        return error != 0 || waiting != 0;
      });
      if (error == ERROR_BROKEN_PIPE) break;  // the writer closed: the end
      if (error != 0) return {};
      // Whatever arrived before the deadline is dropped, so a caller never mistakes a partial text
      // for a whole one.
      if (!ready) return {std::nullopt, true};
      // Asking for no more than is waiting keeps ReadFile from blocking on the pipe.
      want = std::min(want, waiting);
    }
    DWORD got = 0;
    if (!::ReadFile(handle, chunk, want, &got, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return {};
    }
    if (got == 0) break;
    text.append(chunk, got);
  }
  return {std::move(text), false};
}
#else
BoundedRead read_bounded(int fd, std::size_t max_bytes, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string text;
  char chunk[4096];
  while (text.size() <= max_bytes) {
    // One deadline for the whole read, so a trickle of bytes cannot stretch it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // poll waits forever on a negative timeout, so a passed deadline becomes 0: bytes already
    // there are still read, and otherwise the call times out.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (ready == 0) return {std::nullopt, true};
    const std::size_t want = std::min(sizeof chunk, max_bytes + 1 - text.size());
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0) {
      // Going round again polls with only the time that is left, so retries do not renew the
      // patience.
      if (errno == EINTR || errno == EAGAIN) continue;
      return {};
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return {std::move(text), false};
}
#endif

FileText read_text_file_at(int dir, const char* name, const std::filesystem::path& shown,
                           std::size_t max_bytes) {
  Opened file = open_file_at(dir, name, shown, O_RDONLY);
  if (!file.fd) return {std::nullopt, std::move(file.problem), file.absent(), false, {}};
  const auto too_large = [&] {
    return FileText{std::nullopt, fmt::format("{} is larger than {} bytes", path_text(shown), max_bytes), false,
                    true, {}};
  };
  // Refuses by the recorded size before reading anything.
  if (static_cast<std::size_t>(file.st.st_size) > max_bytes) return too_large();
  std::string text;
  char chunk[4096];
  while (text.size() <= max_bytes) {
    const auto got = read_some(file.fd.get(), chunk, std::min(sizeof chunk, max_bytes + 1 - text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, fmt::format("cannot read {}: {}", path_text(shown), std::strerror(errno)), false,
              false, {}};
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  // The file can grow after its size was taken, so the bytes actually read are checked as well.
  if (text.size() > max_bytes) return too_large();
  return {std::move(text), {}, false, false, file_identity(file.st)};
}

FileText read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_text_file_at(working_folder, path_text(path).c_str(), path, max_bytes);
}

}  // namespace vesk
