#pragma once

// Where the system allows it, orphaned descendants (a daemon that
// double-forked or called setsid) are re-parented to us rather than to init,
// so that we can still find and end them.
namespace platform {

// Asks for that once; true when this process now adopts its orphans.
bool adopt_orphans() noexcept;

}  // namespace platform
