#include "suite/sandbox.hpp"

namespace suite {

Sandbox::Sandbox() : root_("vesk-suite"), seeded_(root_.path()) {}

}  // namespace suite
