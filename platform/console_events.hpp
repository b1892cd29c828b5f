#pragma once

// Windows only: the console's events, which stand in for the signals that
// end a program elsewhere.

namespace platform {

// What Windows shows for a console program ended by Ctrl+C.
inline constexpr unsigned long ENDED_BY_INTERRUPT_CODE = 0xC000013A;

// Calls `handler` with the signal that stands in for each console event:
// SIGINT for Ctrl+C, SIGBREAK for Ctrl+Break, SIGTERM for the console
// closing, the user logging off or the system shutting down. It runs on a
// thread Windows starts for the event; no other handler sees the event.
// Throws std::system_error.
void handle_console_events(void (*handler)(int signal));

// Ends this process at once, with ENDED_BY_INTERRUPT_CODE. Not ExitProcess:
// that runs the runtime's exit handlers, which wait for locks other threads
// may hold as they are cut short.
[[noreturn]] void end_as_interrupted() noexcept;

}  // namespace platform
