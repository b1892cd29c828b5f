#include "testkit/interrupts.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "testkit/process_tree.hpp"

namespace testkit {
namespace {

// Set once, under the lock on the running children; atomic because interrupting_signal reads it
// without that lock.
std::atomic<int> received{0};

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : ENDING_SIGNALS) sigaddset(&set, signal);
#ifdef SIGRTMIN
  // Real-time signals end a process by default too.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
  return set;
}

// The signals by which a user or a service manager asks a program to end:
// whoever sends them, they end the run.
bool asks_to_end(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

void end_running_children() {
  signal_running_children(SIGTERM);
  await_running_children();
  signal_running_children(SIGKILL);
}

[[noreturn]] void die_of(int signal) {
  // Death by a signal skips the flushing that a normal exit does.
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action ends the process
}

}  // namespace

void handle_interrupts(std::function<void(int signal)> before_dying) {
  const sigset_t set = interrupt_signals();
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "cannot block the signals that end a process");
  }
  std::thread([set, before_dying = std::move(before_dying)] {
    int signal = 0;
    while (true) {
      siginfo_t info{};
      signal = ::sigwaitinfo(&set, &info);
      if (signal < 0) continue;
      // One a child or what it started sent is a fault of that run, which
      // goes on; one from anywhere else, or a request to end, ends us.
      const bool sent = info.si_code == SI_USER || info.si_code == SI_QUEUE;
      if (sent && !asks_to_end(signal) && credit_signal_to_child(info.si_pid, signal)) continue;
      break;
    }
    {
      // Under the lock a child is started with, so that none starts unseen.
      const auto lock = lock_running_children();
      received = signal;
    }
    end_running_children();
    try {
      before_dying(signal);
    } catch (...) {
      // Dying of the signal matters more than whatever failed here.
    }
    die_of(signal);
  }).detach();
}

int interrupting_signal() noexcept { return received; }

void take_relayed_signal(pid_t child, int signal) noexcept {
  // Where our waiting thread would have had it, it is credited as that
  // thread credits it; else it is raised here, to do what it would have done.
  sigset_t blocked;
  const bool waited_for = ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && ::sigismember(&blocked, signal) == 1;
  if (waited_for && !asks_to_end(signal) && credit_signal_to_child(child, signal)) return;
  ::kill(::getpid(), signal);
}

}  // namespace testkit
