# Warnings for our own code only: targets link project_warnings PRIVATE, and
# third-party headers come in as SYSTEM includes, so theirs stay quiet.
# Errors only when asked for: a compiler or build type we have not tried may
# warn where ours do not, and that should not stop someone building the tree.
option(VESK_WARNINGS_AS_ERRORS "Turn warnings in the project's own code into errors" OFF)

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2
  $<$<BOOL:${VESK_WARNINGS_AS_ERRORS}>:-Werror>)
