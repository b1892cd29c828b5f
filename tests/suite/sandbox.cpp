/*
 * Creates the directory first, since the seed log needs its path, and on destruction reports a
 * non-empty removal result on stderr.
 */
#include "suite/sandbox.hpp"

#include <iostream>

#include "suite/text.hpp"
#include "suite/vesk_run.hpp"

namespace suite {

Sandbox::Sandbox() : root_("vesk-suite"), seeded_(root_.path()) {}

Sandbox::~Sandbox() {
  const std::string left = root_.remove();
  if (left.empty()) return;
  std::cerr << "NOTE: " << current_scenario() << ": the sandbox was not removed completely: "
            << decode_lossy_utf8(left) << "\n" << std::flush;
}

}  // namespace suite
