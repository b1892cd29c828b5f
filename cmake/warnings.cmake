# Warnings for our own code only: targets link project_warnings PRIVATE, and
# third-party headers come in as SYSTEM includes, so theirs stay quiet.
# Errors only when asked for: a compiler or build type we have not tried may
# warn where ours do not, and that should not stop someone building the tree.
option(VESK_WARNINGS_AS_ERRORS "Turn warnings in the project's own code into errors" OFF)

set(vesk_msvc "$<CXX_COMPILER_ID:MSVC>")
set(vesk_as_errors "$<BOOL:${VESK_WARNINGS_AS_ERRORS}>")

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  # GCC and Clang (MinGW-w64 too).
  "$<$<NOT:${vesk_msvc}>:-Wall;-Wextra;-Wpedantic;-Wshadow;-Wnon-virtual-dtor;-Wold-style-cast>"
  "$<$<NOT:${vesk_msvc}>:-Wcast-align;-Woverloaded-virtual;-Wformat=2>"
  "$<$<AND:$<NOT:${vesk_msvc}>,${vesk_as_errors}>:-Werror>"
  # MSVC: standard C++ rules, and sources read as UTF-8 (messages hold
  # non-ASCII text), not in the machine's code page.
  "$<${vesk_msvc}:/W4;/permissive-;/utf-8>"
  "$<$<AND:${vesk_msvc},${vesk_as_errors}>:/WX>")
# MSVC calls strerror, getenv and the like unsafe and offers _s forms only it
# has; the portable calls are meant here.
target_compile_definitions(project_warnings INTERFACE "$<${vesk_msvc}:_CRT_SECURE_NO_WARNINGS>")
