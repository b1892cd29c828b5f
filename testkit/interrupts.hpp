#pragma once

#include <array>
#include <functional>
#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

// Every signal that would end a program that runs children (Ctrl-C, SIGTERM,
// a stray SIGUSR1 from a child): end them and what they started, let the
// program put its own things back, then die of the same signal so that the
// caller sees the right status.
namespace testkit {

#ifndef _WIN32
// The catchable signals whose default action ends the process, besides the
// real-time ones. SIGPIPE is not among them: testkit ignores it, so that a
// child that does not read its stdin gives EPIPE rather than ending us.
inline constexpr std::array ENDING_SIGNALS{SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                           SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
#endif

// Blocks ENDING_SIGNALS and the real-time signals in the calling thread, which must be the only one
// (threads started later inherit the block), and waits for them on a thread
// of its own. When one arrives: sends SIGTERM to the process group of every
// running child, and SIGKILL to those still running after
// TERMINATION_GRACE (their owners reap them and end what they left); then
// calls `before_dying` with the signal, and ends the process by that signal.
// From then on no child starts (ChildProcess throws). Call once.
// On Windows the console's events stand in for the signals (Ctrl+C is
// SIGINT, Ctrl+Break SIGBREAK, closing or logging off SIGTERM); children are
// ended with their jobs, and the process exits with 0xC000013A.
void handle_interrupts(std::function<void(int signal)> before_dying);

// The signal being handled, or 0.
int interrupting_signal() noexcept;

// When a signal is being handled, never returns: the handler ends the
// process once the program's things are put back. For a thread that would
// otherwise go on, or exit with a status of its own, meanwhile.
void await_interrupt_handler() noexcept;

// "SIGINT" for 2; "signal 99" for a number without a name.
std::string signal_name(int signal);

}  // namespace testkit
