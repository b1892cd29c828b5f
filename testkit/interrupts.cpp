/*
 * Wraps the platform's lookup, putting the number into words when that returns an empty name.
 */
#include "testkit/interrupts.hpp"

#include <fmt/format.h>

#include "platform/signal_name.hpp"

namespace testkit {

std::string signal_name(int signal) {
  std::string name = platform::signal_name(signal);
  return name.empty() ? fmt::format("signal {}", signal) : name;
}

}  // namespace testkit
