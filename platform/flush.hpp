#pragma once

namespace platform {

// Pushes what was written through `fd` (a file or a folder) to stable
// storage, past the drive's own cache where the system can ask for that.
// Returns 0, or -1 with errno set: EINVAL for what is not on a disk, a pipe say.
int flush_to_storage(int fd) noexcept;

}  // namespace platform
