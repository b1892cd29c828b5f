/*
 * Turns a signal number into its name with the "SIG" prefix, by sigabbrev_np where the build has
 * it and otherwise by searching a constant table. Either way an unknown number gives an empty
 * string.
 */
#include "platform/signal_name.hpp"

#include <signal.h>

#include <cstring>

#include "platform/config.hpp"
#include "platform/posix/fallback.hpp"

namespace platform {

namespace fallback {
namespace {

// The number comes from the system's own macro, since signal numbers differ between platforms.
struct NamedSignal {
  int number;
  const char* name;
};

// The signals of POSIX and those most systems add. Where two names share a
// number the first one here wins, as in the GNU C library.
constexpr NamedSignal standard_signals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
    {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},   {SIGVTALRM, "SIGVTALRM"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGWINCH
    {SIGWINCH, "SIGWINCH"},
#endif
#ifdef SIGPOLL
    {SIGPOLL, "SIGPOLL"},
#endif
#ifdef SIGIO
    {SIGIO, "SIGIO"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
};

}  // namespace

std::string signal_name(int signal) {
  // The table's order decides between aliases: on Linux SIGPOLL and SIGIO are both 29, and SIGPOLL
  // is returned because it is listed first.
  for (const NamedSignal& known : standard_signals) {
    if (known.number == signal) return known.name;
  }
  return {};
}

}  // namespace fallback

std::string signal_name(int signal) {
#if VESK_HAVE_SIGABBREV_NP
  // The abbreviation lacks the prefix, "TERM" for SIGTERM, and is null for an unknown number.
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : std::string();
#else
  return fallback::signal_name(signal);
#endif
}

}  // namespace platform
