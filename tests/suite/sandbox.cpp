#include "suite/sandbox.hpp"

namespace suite {

Sandbox::Sandbox() : root_("vesk-suite") {}

}  // namespace suite
