/*
 * Gives programs one exported function to link against, which returns 1.
 */
#include "library.hpp"

int beside_library_loaded() { return 1; }
