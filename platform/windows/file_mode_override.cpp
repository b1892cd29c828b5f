#include "platform/file_mode_override.hpp"

// Windows has no POSIX file modes for root to override; its read-only
// attribute binds everyone alike. Nothing to drop, and modes never bind.
namespace platform {

WithoutFileModeOverride::WithoutFileModeOverride() noexcept = default;

WithoutFileModeOverride::~WithoutFileModeOverride() = default;

bool drop_file_mode_override_at_exec() noexcept { return false; }

}  // namespace platform
