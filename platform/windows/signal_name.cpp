#include "platform/signal_name.hpp"

#include <csignal>

namespace platform {

// The C runtime's few signals; Windows itself has none.
std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGTERM: return "SIGTERM";
#ifdef SIGBREAK
    case SIGBREAK: return "SIGBREAK";
#endif
    case SIGABRT: return "SIGABRT";
    default: return "";
  }
}

}  // namespace platform
