#include "testkit/child_process.hpp"

#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/containment.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_handle.hpp"
#include "platform/wide_text.hpp"
#include "testkit/interrupts.hpp"
#include "testkit/process_tree.hpp"
#include "testkit/windows/jobs.hpp"

namespace testkit {

using platform::UniqueHandle;

// How often a cancel is sent again to readers that have not finished.
constexpr std::chrono::milliseconds cancel_pause{10};

struct ChildProcess::Running {
  UniqueHandle process;
  std::unique_ptr<platform::Containment> job;
  // Each stream has a thread of its own, so no pipe can stall another.
  std::thread feeder, out_reader, err_reader;
  std::string stdout_bytes, stderr_bytes;
  std::uint64_t stdout_read = 0, stderr_read = 0;
  bool out_failed = false, err_failed = false;
  std::atomic<bool> over_limit = false;  // set by the reader that passed the limit
  std::atomic<bool> stop_reading = false;  // what still holds the pipes is out of our reach
  std::mutex mutex;
  std::condition_variable readers_changed;
  int readers_done = 0;  // guarded by mutex
  // The readers' own thread handles, for CancelSynchronousIo; guarded by mutex.
  std::vector<UniqueHandle> reader_threads;

  bool readers_finished() const { return readers_done == 2; }

  // Waits at most `bound` for both readers; then, should something beyond the
  // child's job still hold a pipe, stops them, cancelling the reads they are
  // in. Returns whether they had to be stopped.
  bool finish_reading(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    if (readers_changed.wait_for(lock, bound, [this] { return readers_finished(); })) return false;
    stop_reading = true;
    // A reader between two reads misses a cancel, so it is repeated until both are done.
    while (!readers_changed.wait_for(lock, cancel_pause, [this] { return readers_finished(); })) {
      for (const UniqueHandle& thread : reader_threads) {
        if (thread) ::CancelSynchronousIo(thread.get());
      }
    }
    return true;
  }

  void join() {
    for (std::thread* thread : {&feeder, &out_reader, &err_reader}) {
      if (thread->joinable()) thread->join();
    }
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// How long readers may take to drain pipes that nothing of the child's holds
// any more, before what holds them is taken for something out of our reach.
constexpr std::chrono::seconds catch_up_bound{10};

[[noreturn]] void throw_win32(DWORD error, const std::string& what) {
  throw platform::win32_error(error, what);
}

struct PipeEnds {
  UniqueHandle ours;
  UniqueHandle childs;  // inheritable
};

// `child_reads`: the child gets the read end (its stdin).
PipeEnds make_child_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) throw_win32(::GetLastError(), "cannot create a pipe");
  PipeEnds ends;
  ends.ours.reset(child_reads ? write : read);
  ends.childs.reset(child_reads ? read : write);
  if (!::SetHandleInformation(ends.ours.get(), HANDLE_FLAG_INHERIT, 0)) {
    throw_win32(::GetLastError(), "cannot keep a pipe's end from being inherited");
  }
  return ends;
}

// Reads to the end of the stream, or until `stop` (a read under way is
// cancelled), keeping at most `limit` bytes and counting all in `read`.
// Returns false, having stopped, once past the limit.
bool read_all(HANDLE pipe, std::string& sink, std::uint64_t& read, std::size_t limit, bool& failed,
              const std::atomic<bool>& stop) {
  std::array<char, 65536> buffer{};
  while (!stop) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      // The last writer closed its end: the end of the stream.
      const DWORD error = ::GetLastError();
      failed = error != ERROR_BROKEN_PIPE && error != ERROR_OPERATION_ABORTED;
      return true;
    }
    if (n == 0) return true;
    read += n;
    sink.append(buffer.data(), std::min<std::size_t>(n, limit - sink.size()));
    if (read > limit) return false;
  }
  return true;
}

// This thread's own handle, for another to cancel its reads with.
UniqueHandle own_thread() {
  HANDLE thread = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle();
  }
  return UniqueHandle(thread);
}

// Keeps what our children start from starting processes under us, where they
// would join our job rather than theirs (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS
// puts a process in the job of the parent it names) and escape the sweep, or
// from copying our handles: our process grants our own user, directly and
// through OWNER RIGHTS (which takes the place of an owner's implicit rights to
// change it), only to wait for it, query it and end it; other users get
// nothing, as by default. Also sets the error mode our children inherit: no
// dialog for a crash or a missing disk. The same list keeps a debugger that
// is not run elevated from attaching to us; an administrator with
// SeDebugPrivilege enabled still can start a process under us or copy our
// handles. Wine grants an owner its implicit right to change a process's
// access list despite OWNER RIGHTS, so under Wine a child could still undo
// this list first; Windows refuses that.
void guard_this_process() {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  const auto sid_of = [](WELL_KNOWN_SID_TYPE type, std::array<BYTE, SECURITY_MAX_SID_SIZE>& sid) {
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
      throw_win32(::GetLastError(), "cannot make a well-known security identifier");
    }
    return static_cast<PSID>(sid.data());
  };
  // Our user, as our token names it.
  alignas(TOKEN_USER) std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user_bytes{};
  {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      throw_win32(::GetLastError(), "cannot read this process's token");
    }
    const UniqueHandle owned_token(token);
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, user_bytes.data(), static_cast<DWORD>(user_bytes.size()), &size)) {
      throw_win32(::GetLastError(), "cannot read this process's user");
    }
  }
  const PSID user = reinterpret_cast<const TOKEN_USER*>(user_bytes.data())->User.Sid;
  std::array<BYTE, SECURITY_MAX_SID_SIZE> owner_rights{}, system{};
  constexpr DWORD others_may = SYNCHRONIZE | READ_CONTROL | PROCESS_QUERY_INFORMATION |
                               PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
  std::array<BYTE, 512> acl_bytes{};
  const auto acl = reinterpret_cast<PACL>(acl_bytes.data());
  if (!::InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, others_may, user) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, others_may, sid_of(WinCreatorOwnerRightsSid, owner_rights)) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, PROCESS_ALL_ACCESS, sid_of(WinLocalSystemSid, system))) {
    throw_win32(::GetLastError(), "cannot make the access list of this process");
  }
  if (const DWORD error = ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, acl, nullptr);
      error != ERROR_SUCCESS) {
    throw_win32(error, "cannot keep other processes from starting processes under this one");
  }
}

void write_all(HANDLE pipe, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1 << 20));
    DWORD n = 0;
    // Fails once the child and all that share its stdin are gone: what it did
    // not read is its business.
    if (!::WriteFile(pipe, bytes.data() + written, chunk, &n, nullptr)) return;
    written += n;
  }
}

}  // namespace

ChildProcess::ChildProcess(const ChildCommand& command)
    : program_(platform::path_text(command.program)),
      time_limit_(command.time_limit),
      output_limit_(command.output_limit),
      at_exit_(command.at_exit),
      running_(std::make_unique<Running>()) {
  // Before the first child; tried again by the next one if it failed.
  static std::once_flag guarded;
  std::call_once(guarded, guard_this_process);
  PipeEnds in = make_child_pipe(true), out = make_child_pipe(false), err = make_child_pipe(false);
  running_->job = std::make_unique<platform::Containment>();

  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  const std::wstring working_dir = command.working_dir ? command.working_dir->wstring() : std::wstring();
  {
    const auto lock = lock_running_children();
    // Checked under the lock the interrupt handler takes to end the running
    // children: a child is either refused here or ended there.
    if (const int signal = interrupting_signal(); signal != 0) {
      throw std::system_error(EINTR, std::generic_category(),
                              fmt::format("not starting {}: ending by {}", program_, signal_name(signal)));
    }
    platform::SpawnedChild started =
        platform::spawn(command.program.wstring(), argv, environment_with(command.env_edits), working_dir,
                        {in.childs.get(), out.childs.get(), err.childs.get()}, running_->job->job(), program_);
    running_->process = std::move(started.process);
    pid_ = started.pid;
    add_running_child(pid_);
    // In the same hold, so that an interrupt finds the job of every child it sees.
    jobs::add(pid_, running_->job.get());
  }
  started_ = Clock::now();

  // Our copies of the child's ends must go, or we never see end-of-file.
  in.childs.reset();
  out.childs.reset();
  err.childs.reset();
  Running& r = *running_;
  const auto reader = [&r, limit = output_limit_](UniqueHandle pipe, std::string& sink, std::uint64_t& read,
                                                  bool& failed) {
    return std::thread([&r, limit, pipe = std::move(pipe), &sink, &read, &failed] {
      {
        const std::lock_guard lock(r.mutex);
        r.reader_threads.push_back(own_thread());
      }
      if (!read_all(pipe.get(), sink, read, limit, failed, r.stop_reading)) {
        // What it writes from here on is not kept; ending the job closes its
        // ends of both pipes, so the other reader finishes too.
        r.over_limit = true;
        r.job->end();
      }
      const std::lock_guard lock(r.mutex);
      ++r.readers_done;
      r.readers_changed.notify_all();
    });
  };
  r.out_reader = reader(std::move(out.ours), r.stdout_bytes, r.stdout_read, r.out_failed);
  r.err_reader = reader(std::move(err.ours), r.stderr_bytes, r.stderr_read, r.err_failed);
  // No stdin, or an empty one: the child sees its end at once.
  if (command.stdin_bytes && !command.stdin_bytes->empty()) {
    r.feeder = std::thread([pipe = std::move(in.ours), bytes = *command.stdin_bytes] { write_all(pipe.get(), bytes); });
  }
}

ChildProcess::~ChildProcess() {
  if (!running_) return;
  if (!reaped_ && running_->process) {
    running_->job->end();
    ::WaitForSingleObject(running_->process.get(), INFINITE);
    remove_running_child(pid_);
  }
  // The job's end closed every other end of the pipes the threads wait on,
  // unless a handle left the job.
  running_->job->end_and_wait();
  running_->finish_reading(OUTPUT_GRACE);
  running_->join();
  jobs::remove(pid_);
}

void ChildProcess::kill(int) noexcept {
  if (running_ && !reaped_) ::TerminateProcess(running_->process.get(), platform::ENDED_EXIT_CODE);
}

bool ChildProcess::try_reap(ExitStatus& status) {
  DWORD code = 0;
  if (::WaitForSingleObject(running_->process.get(), 0) != WAIT_OBJECT_0) return false;
  if (!::GetExitCodeProcess(running_->process.get(), &code)) {
    throw_win32(::GetLastError(), fmt::format("cannot read the exit code of {}", program_));
  }
  reaped_ = true;
  remove_running_child(pid_);
  // Exit codes are 32 bits, and an NTSTATUS such as 0xC0000005 reads negative.
  status.code = static_cast<std::int32_t>(code);
  return true;
}

CapturedOutput ChildProcess::wait() {
  CapturedOutput captured;
  Running& r = *running_;
  while (!reaped_) {
    DWORD timeout = INFINITE;
    if (time_limit_ && !captured.timed_out) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(started_ + *time_limit_ - Clock::now()).count();
      timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
    }
    const DWORD waited = ::WaitForSingleObject(r.process.get(), timeout);
    if (waited == WAIT_FAILED) throw_win32(::GetLastError(), fmt::format("cannot wait for {}", program_));
    if (try_reap(captured.status)) {
      look_at_exit();
      break;
    }
    if (time_limit_ && !captured.timed_out && Clock::now() >= started_ + *time_limit_) {
      captured.timed_out = true;
      r.job->end();
    }
  }
  {
    // The output may still be on its way, or held by what the child started.
    // Past the grace it is held only while a process of its job lives;
    // otherwise the pipes are closed and the readers merely behind.
    std::unique_lock lock(r.mutex);
    const auto both_done = [&r] { return r.readers_finished(); };
    bool done = r.readers_changed.wait_for(lock, OUTPUT_GRACE, both_done);
    if (!done && r.job->count() == 0) done = r.readers_changed.wait_for(lock, catch_up_bound, both_done);
    captured.output_held_open = !done;
  }
  // The exit and the grace are over: what it left would otherwise write into
  // what is judged next, hold its locks, or outlive us. Ending it closes the
  // pipes it held, which lets the threads finish; a pipe held beyond the job
  // is given up.
  captured.left_running = end_leftovers(pid_);
  if (r.finish_reading(OUTPUT_GRACE)) captured.output_held_open = true;
  r.join();
  captured.stdout_bytes = std::move(r.stdout_bytes);
  captured.stderr_bytes = std::move(r.stderr_bytes);
  captured.stdout_read = r.stdout_read;
  captured.stderr_read = r.stderr_read;
  captured.output_over_limit = r.over_limit;
  if (r.out_failed) captured.stdout_bytes.clear();
  if (r.err_failed) captured.stderr_bytes.clear();
  return captured;
}

}  // namespace testkit
