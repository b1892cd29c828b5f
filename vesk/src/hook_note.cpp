/*
 * Writes the message as is behind a fixed prefix, so a line break inside it would split the note.
 */
#include "hook_note.hpp"

namespace vesk {

void hook_note(std::ostream& err, std::string_view message) {
  err << "vesk hook-idle: " << message << '\n';
}

}  // namespace vesk
