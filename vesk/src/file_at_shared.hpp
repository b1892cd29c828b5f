#pragma once

#include <filesystem>
#include <string>

#include "file_at.hpp"

// What the POSIX and the Windows halves of file_at share.
namespace vesk::file_at_shared {

// "cannot open <shown>: <strerror(err)>".
std::string open_problem(int err, const std::filesystem::path& shown);

// A file opened to be written keeps its descriptor only when it has exactly
// one name, since through a hard link the write would land elsewhere; only
// then, with `truncate`, it is emptied. Otherwise `opened` is closed and
// says why.
void keep_for_writing(Opened& opened, const std::filesystem::path& shown, bool truncate);

}  // namespace vesk::file_at_shared
