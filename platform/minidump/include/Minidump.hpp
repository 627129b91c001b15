// Crash-dump writer in the minidump format, standing in for the Breakpad
// client that the camera's build links and the PC lacks. Once installed, a
// crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP) writes one
// dump into the given open file and then lets the signal end the process as
// it would have. The handler runs on an alternate stack of its own and
// allocates nothing.
//
// The dump holds: the crashing thread with its registers and up to 32 KiB of
// its stack, the exception (signal number, code, address), the system
// information, the memory list of that stack, the process's memory maps
// (stream 0x47670009, as Breakpad writes it) and the label as a comment
// stream (type 10).
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace ZulMinidump {

inline constexpr uint32_t Signature = 0x504d444d;   // "MDMP"
inline constexpr uint32_t Version = 0xa793;
inline constexpr uint32_t ThreadListStream = 3;
inline constexpr uint32_t MemoryListStream = 5;
inline constexpr uint32_t ExceptionStream = 6;
inline constexpr uint32_t SystemInfoStream = 7;
inline constexpr uint32_t CommentStreamA = 10;
inline constexpr uint32_t LinuxMapsStream = 0x47670009;

// Installs the handler writing into fd (kept open by the caller); the label
// (at most 255 characters kept) goes into the dump. False when a handler is
// installed already or the signals cannot be taken.
bool Install(int fd, const char* label);

// Restores the previous signal handlers; the descriptor stays the caller's.
void Uninstall();

bool IsInstalled();

// Writes one dump for the signal at the current offset 0 of fd; what the
// handler runs. Async-signal-safe. False when a write failed.
bool WriteDump(int fd, int signal, const siginfo_t* info, const ucontext_t* context, const char* label);

}  // namespace ZulMinidump
