#include "testkit/child_process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/attach_guard.hpp"
#include "platform/child_exit.hpp"
#include "platform/containment.hpp"
#include "platform/path_text.hpp"
#include "platform/pipe.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_handle.hpp"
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
        if (thread) platform::cancel_blocked_read(thread.get());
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

// Reads to the end of the stream, or until `stop` (a read under way is
// cancelled), keeping at most `limit` bytes and counting all in `read`.
// Returns false, having stopped, once past the limit.
bool read_all(const UniqueHandle& pipe, std::string& sink, std::uint64_t& read, std::size_t limit, bool& failed,
              const std::atomic<bool>& stop) {
  std::array<char, 65536> buffer{};
  while (!stop) {
    const platform::PipeRead got = platform::read_pipe(pipe.get(), buffer.data(), buffer.size());
    if (got.bytes == 0) {
      failed = got.failed;
      return true;
    }
    read += got.bytes;
    sink.append(buffer.data(), std::min<std::size_t>(got.bytes, limit - sink.size()));
    if (read > limit) return false;
  }
  return true;
}

// Before the first child: no child may start processes under us, copy our
// handles or forge what we report (attach_guard.hpp), and none stops on an
// error dialog. Tried again by the next child if it failed.
void guard_this_process() {
  platform::no_error_dialogs();
  if (!platform::deny_inspection()) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot keep other processes from starting processes under this one");
  }
}

}  // namespace

ChildProcess::ChildProcess(const ChildCommand& command)
    : program_(platform::path_text(command.program)),
      time_limit_(command.time_limit),
      output_limit_(command.output_limit),
      at_exit_(command.at_exit),
      running_(std::make_unique<Running>()) {
  static std::once_flag guarded;
  std::call_once(guarded, guard_this_process);
  platform::ChildPipe in = platform::make_child_pipe(platform::ChildEnd::reads),
                      out = platform::make_child_pipe(platform::ChildEnd::writes),
                      err = platform::make_child_pipe(platform::ChildEnd::writes);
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
        r.reader_threads.push_back(platform::current_thread());
      }
      if (!read_all(pipe, sink, read, limit, failed, r.stop_reading)) {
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
    // Its write fails once the child and all that share its stdin are gone:
    // what it did not read is its business.
    r.feeder = std::thread(
        [pipe = std::move(in.ours), bytes = *command.stdin_bytes] { platform::write_pipe(pipe.get(), bytes); });
  }
}

ChildProcess::~ChildProcess() {
  if (!running_) return;
  if (!reaped_ && running_->process) {
    running_->job->end();
    try {
      platform::wait_for_exit(running_->process.get(), std::nullopt, program_);
    } catch (const std::system_error&) {
      // Its handle is closed below all the same; the job ended it.
    }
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
  if (running_ && !reaped_) platform::end_process(running_->process.get());
}

bool ChildProcess::try_reap(ExitStatus& status) {
  const std::optional<std::int32_t> code = platform::exit_code(running_->process.get(), program_);
  if (!code) return false;
  reaped_ = true;
  remove_running_child(pid_);
  status.code = *code;
  return true;
}

CapturedOutput ChildProcess::wait() {
  CapturedOutput captured;
  Running& r = *running_;
  while (!reaped_) {
    std::optional<std::chrono::milliseconds> bound;
    if (time_limit_ && !captured.timed_out) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(started_ + *time_limit_ - Clock::now());
      bound = std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), std::chrono::seconds(60));
    }
    platform::wait_for_exit(r.process.get(), bound, program_);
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
