// Linked into the stand-in's main: a real reference to the library, so that
// the program does not start where the library cannot be found.
#include "library.hpp"

namespace {
[[maybe_unused]] const int loaded = beside_library_loaded();
}  // namespace
