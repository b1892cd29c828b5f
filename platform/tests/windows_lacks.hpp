#pragma once

// Why a case of the platform layer's tests skips on Windows: one reason for
// each thing Windows lacks, so that every case needing it says the same.
// The cases stay in the Windows build and skip there with these words
// (platform_tests.exe, one CTest test: ctest --preset windows -L platform).
namespace windows_lacks {

inline constexpr const char* fork = "Windows has no fork: a process starts from a program file (CreateProcessW)";
inline constexpr const char* posix_spawn =
    "Windows has no posix_spawn: testkit starts a child with CreateProcessW, tested in testkit_tests";
inline constexpr const char* signals =
    "Windows has no POSIX signals, only the C runtime's few (SIGINT, SIGTERM, ...), named in the table here";
inline constexpr const char* pidfd = "Windows has no pidfd: a process handle is itself what a wait waits on";
inline constexpr const char* cloexec_gap =
    "Windows makes a pipe uninheritable in the call that makes it: there is no two-step fallback to test";
inline constexpr const char* dev_urandom = "Windows has no /dev/urandom: its random bytes come from BCryptGenRandom";
inline constexpr const char* file_modes = "Windows has no permission bits and no root, only a read-only attribute";
inline constexpr const char* o_path = "Windows holds a folder by a handle (the stand-in's file layer), not by open()";
inline constexpr const char* stat_times =
    "Windows keeps file times in 100 ns ticks, read from a handle by the stand-in's file layer, not by stat()";
inline constexpr const char* argv0_search =
    "Windows names a program's own file (GetModuleFileNameW): nothing falls back to argv[0]";

}  // namespace windows_lacks
