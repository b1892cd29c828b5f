#pragma once

// A program that judges another must not be rewritten by it: a process of the
// same user may otherwise write our memory (/proc/<pid>/mem, ptrace) or our
// descriptors (/proc/<pid>/fd/1) and forge what we report or how we exit.
namespace platform {

// Denies that to other processes from now on: on Linux we become
// non-dumpable, which also turns off core dumps of this process (a core of
// ours would be ours to read anyway, and an attacher's way in); on macOS
// PT_DENY_ATTACH; on Windows an access list on our process that lets our own
// user only wait for it, query it and end it. Call before the first child
// starts. True where done; else false, with errno set where the system said why.
bool deny_inspection() noexcept;

// Undoes deny_inspection where it can: for a test's control case only.
bool allow_inspection() noexcept;
// Whether deny_inspection holds here now, as far as the system can say.
bool inspection_denied() noexcept;

// Takes from this process the power to inspect others regardless of that
// (Linux's CAP_SYS_PTRACE), so that root is held to it as any user is. True
// when this process has no such power now.
bool drop_inspection_override() noexcept;

}  // namespace platform
