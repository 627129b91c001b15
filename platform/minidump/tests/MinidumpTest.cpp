// A crashing child process leaves a dump whose header, directory, exception,
// thread and comment streams parse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "Minidump.hpp"

namespace {

// A directory entry without its type, which is the key in the map.
struct Stream {
    uint32_t size = 0;
    uint32_t rva = 0;
};

// Reads a value at a byte offset. Past the end it gives zero, so a truncated dump fails a
// comparison instead of reading outside the string; memcpy allows offsets that are not aligned.
template <class T>
T at(const std::string& bytes, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
}

// The streams by type; fails the test when the header or directory is bad.
std::map<uint32_t, Stream> parseDirectory(const std::string& bytes) {
    // The checks here are EXPECT, because ASSERT returns without a value and this function must
    // return the map.
    std::map<uint32_t, Stream> streams;
    EXPECT_GE(bytes.size(), 32u);
    EXPECT_EQ(at<uint32_t>(bytes, 0), 0x504d444du);
    EXPECT_EQ(at<uint32_t>(bytes, 4) & 0xffff, 0xa793u);
    const uint32_t count = at<uint32_t>(bytes, 8);
    const uint32_t directory = at<uint32_t>(bytes, 12);
    // 12ull makes the sum 64 bits wide, so a wild count cannot wrap around and pass.
    EXPECT_LE(directory + 12ull * count, bytes.size());
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = directory + 12ull * i;
        // An entry is 12 bytes: type at 0, size at 4, offset at 8. A type listed twice would keep
        // only its last entry.
        Stream stream{at<uint32_t>(bytes, entry + 4), at<uint32_t>(bytes, entry + 8)};
        EXPECT_LE(uint64_t{stream.rva} + stream.size, bytes.size()) << "stream " << at<uint32_t>(bytes, entry);
        streams[at<uint32_t>(bytes, entry)] = stream;
    }
    return streams;
}

// A file that cannot be opened gives an empty string, which parseDirectory reports by its size
// check.
std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs the crash in a child that installed the writer; answers the signal
// that ended it (0 when it exited).
int runCrashingChild(const std::string& path, void (*crash)()) {
    // The handler is installed in the child only, so the test process keeps its own signal actions
    // and stays free for the installation test.
    const pid_t child = ::fork();
    if (child == 0) {
        // The signal's default action behind the writer, also where a
        // sanitizer's handler came first.
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
            // Install saves these as the previous actions, so after the dump the signal really
            // kills the child and waitpid can report it.
            std::signal(signal, SIG_DFL);
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Exit codes 3 (no setup) and 4 (the crash returned) both come back as 0, which no test
        // expects. _exit skips the exit handlers and buffers inherited from the parent.
        if (fd < 0 || !ZulMinidump::Install(fd, "Zul 1.5.0 on PCBA2716")) {
            ::_exit(3);
        }
        crash();
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void dereferenceBadAddress() {
    // volatile hides the constant from the compiler, which could otherwise replace the store with
    // a trap and so change the signal. 0x10 lies in the unmapped first page.
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
}

// abort() sends the signal to its own thread, so this takes the handler's path that raises the
// signal again, unlike the repeating fault above.
void abortNow() { std::abort(); }

class MinidumpTest : public ::testing::Test {
protected:
    // The process id keeps test programs running side by side apart. The path is made before the
    // fork, so parent and child agree on it.
    std::string path = ::testing::TempDir() + "minidump_" + std::to_string(::getpid()) + ".dmp";
    void TearDown() override { ::unlink(path.c_str()); }
};

TEST_F(MinidumpTest, SegmentationFaultLeavesAParsableDump) {
    ASSERT_EQ(runCrashingChild(path, dereferenceBadAddress), SIGSEGV);
    const std::string bytes = readAll(path);
    const auto streams = parseDirectory(bytes);
    for (uint32_t type : {ZulMinidump::ThreadListStream, ZulMinidump::ExceptionStream, ZulMinidump::SystemInfoStream,
                          ZulMinidump::MemoryListStream, ZulMinidump::CommentStreamA, ZulMinidump::LinuxMapsStream}) {
        EXPECT_EQ(streams.count(type), 1u) << "stream " << type;
    }

    // Exception: thread id, signal, code, faulting address, context location.
    const Stream exception = streams.at(ZulMinidump::ExceptionStream);
    // Offsets in this record: signal at 8, code at 12, address at 24, and the register block's
    // size and offset at 160 and 164.
    ASSERT_EQ(exception.size, 168u);
    const uint32_t threadId = at<uint32_t>(bytes, exception.rva);
    EXPECT_NE(threadId, 0u);
    EXPECT_EQ(at<uint32_t>(bytes, exception.rva + 8), static_cast<uint32_t>(SIGSEGV));
    // SEGV_MAPERR means that nothing is mapped at the address, as opposed to a mapping without
    // permission.
    EXPECT_EQ(at<uint32_t>(bytes, exception.rva + 12), static_cast<uint32_t>(SEGV_MAPERR));
    EXPECT_EQ(at<uint64_t>(bytes, exception.rva + 24), 0x10u);
    const uint32_t contextSize = at<uint32_t>(bytes, exception.rva + 160);
    const uint32_t contextRva = at<uint32_t>(bytes, exception.rva + 164);
    ASSERT_LE(uint64_t{contextRva} + contextSize, bytes.size());
#if defined(__x86_64__)
    ASSERT_EQ(contextSize, 1232u);
    EXPECT_EQ(at<uint32_t>(bytes, contextRva + 48) & 0xfff00000u, 0x00100000u);
    EXPECT_NE(at<uint64_t>(bytes, contextRva + 248), 0u) << "instruction pointer";
    const uint64_t stackPointer = at<uint64_t>(bytes, contextRva + 152);
#else
    ASSERT_EQ(contextSize, 912u);
    const uint64_t stackPointer = at<uint64_t>(bytes, contextRva + 8 + 31 * 8);
#endif

    // Thread list: the same thread, same context, with its stack around the stack pointer.
    const Stream threads = streams.at(ZulMinidump::ThreadListStream);
    ASSERT_EQ(at<uint32_t>(bytes, threads.rva), 1u);
    EXPECT_EQ(at<uint32_t>(bytes, threads.rva + 4), threadId);
    // The thread record follows the 4-byte count; inside it the stack's address is at 24, its size
    // at 32, and the register block's size and offset at 40 and 44.
    const uint64_t stackStart = at<uint64_t>(bytes, threads.rva + 4 + 24);
    const uint32_t stackSize = at<uint32_t>(bytes, threads.rva + 4 + 32);
    EXPECT_GT(stackSize, 0u);
    EXPECT_LE(stackStart, stackPointer);
    // The copy starts 128 bytes below the stack pointer, so it must be longer than that to hold
    // live stack.
    EXPECT_GT(stackStart + stackSize, stackPointer);
    EXPECT_EQ(at<uint32_t>(bytes, threads.rva + 4 + 40), contextSize);
    EXPECT_EQ(at<uint32_t>(bytes, threads.rva + 4 + 44), contextRva);

    const Stream system = streams.at(ZulMinidump::SystemInfoStream);
    EXPECT_EQ(at<uint32_t>(bytes, system.rva + 20), 0x8201u) << "Linux";

    const Stream comment = streams.at(ZulMinidump::CommentStreamA);
    // Built from a bare pointer, so the comparison also depends on the zero that ends the label.
    EXPECT_EQ(std::string(bytes.data() + comment.rva), "Zul 1.5.0 on PCBA2716");

    const Stream maps = streams.at(ZulMinidump::LinuxMapsStream);
    // The kernel marks the main thread's stack with this name, so finding it shows that real map
    // text was copied.
    EXPECT_NE(bytes.substr(maps.rva, maps.size).find("[stack]"), std::string::npos);
}

TEST_F(MinidumpTest, AbortLeavesADumpAndStillEndsTheProcessWithItsSignal) {
    ASSERT_EQ(runCrashingChild(path, abortNow), SIGABRT);
    const std::string bytes = readAll(path);
    const auto streams = parseDirectory(bytes);
    ASSERT_EQ(streams.count(ZulMinidump::ExceptionStream), 1u);
    EXPECT_EQ(at<uint32_t>(bytes, streams.at(ZulMinidump::ExceptionStream).rva + 8),
              static_cast<uint32_t>(SIGABRT));
}

// Runs in the test process itself. Nothing crashes, so the descriptor is only stored and /dev/null
// will do.
TEST(MinidumpInstall, OnlyOneHandlerAndUninstallRestoresTheSignals) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct sigaction before {};
    ::sigaction(SIGSEGV, nullptr, &before);
    ASSERT_TRUE(ZulMinidump::Install(fd, "label"));
    EXPECT_TRUE(ZulMinidump::IsInstalled());
    // Refused before any signal is touched; the actions saved by the first call stay intact for
    // Uninstall.
    EXPECT_FALSE(ZulMinidump::Install(fd, "second"));
    ZulMinidump::Uninstall();
    EXPECT_FALSE(ZulMinidump::IsInstalled());
    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    // Comparing sa_handler is enough for either kind of handler, as it shares its storage with
    // sa_sigaction on Linux.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_FALSE(ZulMinidump::Install(-1, "label"));
    ::close(fd);
}

}  // namespace
