// Log print, board clock and contract check.
#include "LogPrint.h"
#include "TimerBio.h"
#include "GosTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace log_print_test {

using gostest::CapturedStdout;

namespace {

// Clears the board clock's base time again after a test that set it.
struct BaseTimeGuard {
    uint64_t saved = TIMERBIO_GetBaseTimeNs();
    ~BaseTimeGuard() { TIMERBIO_SetBaseTimeNs(saved); }
};

} // namespace

TEST(LogPrint, PrefixBeforeAndAfterBaseTime)
{
    BaseTimeGuard guard;
    TIMERBIO_SetBaseTimeNs(0);
    EXPECT_EQ(0u, TIMERBIO_GetTimeUs());
    int length = 0;
    std::string out = CapturedStdout([&] { length = LogPrint("value %d", 7); });
    EXPECT_EQ("[                   0] value 7\n", out);
    EXPECT_EQ(7, length);

    TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs() - 3000000000ull);
    EXPECT_GE(TIMERBIO_GetTimeUs(), 3000000u);
    EXPECT_LT(TIMERBIO_GetTimeUs(), 3000000u + 600000000u);
    out = CapturedStdout([] { LogPrint("x"); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[ {13}\d{7}\] x\n)"))) << out;
}

// The monotonic reading is the standard library's steady clock in
// microseconds, and a step of the board clock's base time leaves it alone.
TEST(BoardClock, MonotonicTimeIgnoresTheBaseTime)
{
    BaseTimeGuard guard;
    auto steadyUs = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    const uint64_t hourNs = 3600ull * 1000000000ull;
    const uint64_t realNs = TIMERBIO_GetRealTimeNs();
    TIMERBIO_SetBaseTimeNs(realNs - 2 * hourNs);
    const uint64_t before = steadyUs();
    const uint64_t first = TIMERBIO_GetMonotonicUs();
    const uint64_t boardFirst = TIMERBIO_GetTimeUs();
    EXPECT_GE(first, before);
    // The wall clock as board time steps an hour forward, then two back.
    TIMERBIO_SetBaseTimeNs(realNs - 3 * hourNs);
    const uint64_t second = TIMERBIO_GetMonotonicUs();
    EXPECT_GE(TIMERBIO_GetTimeUs(), boardFirst + 3600ull * 1000000u);
    TIMERBIO_SetBaseTimeNs(realNs - hourNs);
    const uint64_t third = TIMERBIO_GetMonotonicUs();
    EXPECT_LT(TIMERBIO_GetTimeUs(), boardFirst);
    const uint64_t after = steadyUs();
    EXPECT_LE(first, second);
    EXPECT_LE(second, third);
    EXPECT_LE(third, after);
}

// The difference of the two clocks stays put while the board clock runs
// (the readings are taken close together) and moves by exactly a step.
TEST(BoardClock, MonotonicMinusBoardMovesOnlyWithAStep)
{
    BaseTimeGuard guard;
    const int64_t hourUs = 3600ll * 1000000ll;
    const uint64_t base = TIMERBIO_GetRealTimeNs() - 2ull * hourUs * 1000u;
    TIMERBIO_SetBaseTimeNs(base);
    const int64_t before = TIMERBIO_GetMonotonicMinusBoardUs();
    const int64_t read = static_cast<int64_t>(TIMERBIO_GetMonotonicUs()) - static_cast<int64_t>(TIMERBIO_GetTimeUs());
    // Apart by no more than the time between the readings (generous under load).
    EXPECT_LT(std::llabs(read - before), 100000);
    // Within a few microseconds, more under emulation.
    constexpr int64_t closeUs = 50;
    for (int i = 0; i < 100; ++i) {
        EXPECT_LE(std::llabs(TIMERBIO_GetMonotonicMinusBoardUs() - before), closeUs) << "reading " << i;
    }
    TIMERBIO_SetBaseTimeNs(base - static_cast<uint64_t>(hourUs) * 1000u);
    EXPECT_LE(std::llabs(TIMERBIO_GetMonotonicMinusBoardUs() - (before - hourUs)), closeUs);
    TIMERBIO_SetBaseTimeNs(base + static_cast<uint64_t>(hourUs) * 1000u);
    EXPECT_LE(std::llabs(TIMERBIO_GetMonotonicMinusBoardUs() - (before + hourUs)), closeUs);
}

TEST(LogPrint, LongMessageIsCutToOneBuffer)
{
    std::string message(10000, 'a');
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>('a' + i % 26);
    }
    int length = 0;
    std::string out = CapturedStdout([&] { length = LogPrint("%s", message.c_str()); });
    EXPECT_EQ(10000, length);
    ASSERT_EQ(8192u, out.size());
    EXPECT_EQ(']', out[21]);
    EXPECT_EQ(message.substr(0, 8168), out.substr(23, 8168));
    EXPECT_EQ('\n', out.back());

    std::string exact(8168, 'e');
    out = CapturedStdout([&] { LogPrint("%s", exact.c_str()); });
    EXPECT_EQ(8192u, out.size());
    EXPECT_EQ(exact + "\n", out.substr(23));
}

// Text another part of the program left in the stream's buffer is written before the line,
// and text printed after it comes after it.
TEST(LogPrint, TextBufferedInTheStreamKeepsItsPlace)
{
    BaseTimeGuard guard;
    TIMERBIO_SetBaseTimeNs(0);
    std::string out = CapturedStdout([] {
        std::fputs("before ", stdout);
        LogPrint("line");
        std::fputs("after", stdout);
        std::fflush(stdout);
    });
    EXPECT_EQ("before [                   0] line\nafter", out);
}

TEST(LogPrint, FormatterErrorWritesBarePrefix)
{
    int length = 0;
    // A lone surrogate cannot be converted to a multibyte character: the formatter fails.
    std::string out = CapturedStdout([&] { length = LogPrint("%lc", static_cast<wint_t>(0xD800)); });
    EXPECT_LT(length, 0);
    EXPECT_EQ(23u, out.size());
    EXPECT_EQ('\n', out.back());
}

TEST(ContractCheckDeathTest, LogsAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto violate = [] {
        dup2(STDERR_FILENO, STDOUT_FILENO); // the log line goes to standard output
        RaiseConditionViolation("objPtr_ != nullptr", "references/VivedOzuzoveDezezazud/sources/Object", 42);
    };
    EXPECT_DEATH(violate(), "Condition <objPtr_ != nullptr> violed in "
                            "<references/VivedOzuzoveDezezazud/sources/Object> module and <42> line");
    auto violateNull = [] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        RaiseConditionViolation(nullptr, "m", 1);
    };
    EXPECT_DEATH(violateNull(), "Condition <\\(null\\)> violed in <m> module and <1> line");
}


namespace {

// The bound of every wait below: only a fault runs into it.
constexpr auto Generous = std::chrono::seconds(60 * ZUL_TEST_TIME_SCALE);

// Standard output on a descriptor for the object's life.
class StdoutTo {
public:
    explicit StdoutTo(int descriptor) : saved_(dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        dup2(descriptor, STDOUT_FILENO);
    }
    ~StdoutTo()
    {
        std::fflush(stdout);
        std::clearerr(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutTo(const StdoutTo &) = delete;
    StdoutTo &operator=(const StdoutTo &) = delete;

private:
    int saved_;
};

// Where standard output goes: the descriptor written to, and the other end that a reader
// drains while the writers run (a file is read back once they are done).
struct Sink {
    int write = -1;
    int read = -1;
    std::string file;
};

enum class SinkKind { Pipe, File, StreamSocket, Terminal };

const char *NameOf(SinkKind kind)
{
    switch (kind) {
    case SinkKind::Pipe:
        return "pipe";
    case SinkKind::File:
        return "file";
    case SinkKind::StreamSocket:
        return "stream socket";
    case SinkKind::Terminal:
        return "pty";
    }
    return "?";
}

bool Open(SinkKind kind, Sink &sink)
{
    int ends[2];
    switch (kind) {
    case SinkKind::Pipe:
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        sink.read = ends[0];
        sink.write = ends[1];
        return true;
    case SinkKind::StreamSocket:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return false;
        }
        sink.read = ends[0];
        sink.write = ends[1];
        return true;
    case SinkKind::File: {
        std::string path = testing::TempDir() + "logprint-XXXXXX";
        int descriptor = mkstemp(path.data());
        if (descriptor < 0) {
            return false;
        }
        close(descriptor);
        sink.file = path;
        // As a shell's "> file" opens it: written at the shared offset, not appended.
        sink.write = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        return sink.write >= 0;
    }
    case SinkKind::Terminal: {
        sink.read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (sink.read < 0 || grantpt(sink.read) != 0 || unlockpt(sink.read) != 0) {
            return false;
        }
        sink.write = open(ptsname(sink.read), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (sink.write < 0 || tcgetattr(sink.write, &raw) != 0) {
            return false;
        }
        // Bytes as written: no line-end translation.
        cfmakeraw(&raw);
        return tcsetattr(sink.write, TCSANOW, &raw) == 0;
    }
    }
    return false;
}

void Close(Sink &sink)
{
    for (int descriptor : {sink.write, sink.read}) {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    if (!sink.file.empty()) {
        unlink(sink.file.c_str());
    }
}

// Up to size bytes from the descriptor, within the bound; fewer when the other end is closed,
// or nothing more comes once the writers are finished. A slow reader takes at most chunk bytes
// a time and pauses after each.
std::string ReadUpTo(int descriptor, size_t size, const std::atomic<bool> &finished, size_t chunk = 65536,
                     std::chrono::microseconds pause = {})
{
    std::string text;
    std::vector<char> buffer(chunk);
    const auto end = std::chrono::steady_clock::now() + Generous;
    while (text.size() < size && std::chrono::steady_clock::now() < end) {
        pollfd ready{descriptor, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            if (finished) {
                break;
            }
            continue;
        }
        ssize_t got = read(descriptor, buffer.data(), std::min(buffer.size(), size - text.size()));
        if (got <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<size_t>(got));
        std::this_thread::sleep_for(pause);
    }
    return text;
}

std::string FileText(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The lengths of the lines: short ones; short ones with a long one every eighth line; or
// lines of 3,000 bytes, each one write of less than PIPE_BUF.
enum class Lengths { Short, OneIn8Long, ThreeThousand };

// The n-th line of writer t: "w<t> n<n> <payload> end", the payload one letter repeated,
// 5,000 to 8,000 bytes for every eighth line when long lines are mixed in, else 40 to 99, or
// 3,000 bytes in all.
std::string Message(int t, int n, Lengths lengths)
{
    const std::string head = "w" + std::to_string(t) + " n" + std::to_string(n) + " ";
    if (lengths == Lengths::ThreeThousand) {
        return head + std::string(3000 - head.size() - 4, static_cast<char>('a' + (t * 7 + n) % 26)) + " end";
    }
    const bool mixLong = lengths == Lengths::OneIn8Long;
    size_t length = mixLong && n % 8 == 7 ? 5000 + static_cast<size_t>(n) * 37 % 3000 : 40 + n % 60;
    return "w" + std::to_string(t) + " n" + std::to_string(n) + " " +
           std::string(length, static_cast<char>('a' + (t * 7 + n) % 26)) + " end";
}

constexpr size_t PrefixLength = 23;

// Lines that are not exactly one of the expected ones, or come twice, or not at all; the
// first such one quoted.
struct Tally {
    int broken = 0;
    int missing = 0;
    std::string first;
};

Tally Check(const std::string &out, int writers, int lines, Lengths lengths)
{
    std::set<std::pair<int, int>> seen;
    Tally tally;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        int t = -1;
        int n = -1;
        bool whole = line.size() > PrefixLength && line[0] == '[' && line[21] == ']' && line[22] == ' ' &&
                     std::sscanf(line.c_str() + PrefixLength, "w%d n%d", &t, &n) == 2 && t >= 0 && t < writers &&
                     n >= 0 && n < lines && line.compare(PrefixLength, std::string::npos, Message(t, n, lengths)) == 0 &&
                     seen.emplace(t, n).second;
        if (!whole) {
            if (tally.broken++ == 0) {
                tally.first = line.substr(0, 120);
            }
        }
    }
    tally.missing = writers * lines - static_cast<int>(seen.size());
    return tally;
}

// The bytes of every line the writers log: what a sink must take in all.
size_t Expected(int writers, int lines, Lengths lengths)
{
    size_t expected = 0;
    for (int t = 0; t < writers; ++t) {
        for (int n = 0; n < lines; ++n) {
            expected += PrefixLength + Message(t, n, lengths).size() + 1;
        }
    }
    return expected;
}

// What came out of the sink when the writers, all at once, logged their lines to standard
// output pointed at it while read(descriptor, size, finished) drained its other end (a file
// is read back once they are done).
template <typename Read>
std::string LogAtOnce(Sink &sink, int writers, int lines, Lengths lengths, Read read)
{
    std::string out;
    std::atomic<bool> finished{false};
    std::thread reader;
    if (sink.read >= 0) {
        reader = std::thread([&] { out = read(sink.read, Expected(writers, lines, lengths), finished); });
    }
    {
        StdoutTo redirected(sink.write);
        std::vector<std::thread> threads;
        for (int t = 0; t < writers; ++t) {
            threads.emplace_back([t, lines, lengths] {
                for (int n = 0; n < lines; ++n) {
                    LogPrint("%s", Message(t, n, lengths).c_str());
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
    }
    finished = true;
    if (reader.joinable()) {
        reader.join();
    } else {
        out = FileText(sink.file);
    }
    return out;
}

} // namespace

// Threads that log at once each get whole lines on every kind of standard output, for every
// length up to the cap: no line is split, mixed with another or lost, short lines alone or
// with long ones among them that take several writes of a pipe's or a terminal's size.
TEST(LogPrint, LinesOfConcurrentWritersStayWholeOnEverySink)
{
    constexpr int Writers = 4;
    constexpr int Lines = 1000;
    for (SinkKind kind : {SinkKind::Pipe, SinkKind::File, SinkKind::StreamSocket, SinkKind::Terminal}) {
        for (Lengths lengths : {Lengths::Short, Lengths::OneIn8Long}) {
            SCOPED_TRACE(std::string(NameOf(kind)) +
                         (lengths == Lengths::OneIn8Long ? ", one line in 8 long" : ", short lines"));
            Sink sink;
            ASSERT_TRUE(Open(kind, sink)) << std::strerror(errno);
            const std::string out = LogAtOnce(sink, Writers, Lines, lengths, [](int descriptor, size_t wanted,
                                                                                const std::atomic<bool> &finished) {
                return ReadUpTo(descriptor, wanted, finished);
            });
            Close(sink);
            const Tally tally = Check(out, Writers, Lines, lengths);
            EXPECT_EQ(0, tally.broken) << "first: " << tally.first;
            EXPECT_EQ(0, tally.missing);
            EXPECT_EQ(Expected(Writers, Lines, lengths), out.size());
        }
    }
}

// A TCP connection whose sending side holds little and whose reader is slow takes a line of a
// few kilobytes in pieces, as a Unix socket pair never does: a stream socket is not a sink
// that takes a short line in one write, and each line must still be whole, its pieces with
// no other line's between them.
TEST(LogPrint, LinesStayWholeOnATcpConnectionToASlowReader)
{
    constexpr int Writers = 4;
    constexpr int Lines = 200;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address))) << std::strerror(errno);
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size));
    Sink sink;
    sink.write = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(sink.write, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    ASSERT_EQ(0, connect(sink.write, reinterpret_cast<sockaddr *>(&address), sizeof(address))) << std::strerror(errno);
    sink.read = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(sink.read, 0) << std::strerror(errno);
    // A few hundred bytes at a time, with a pause between.
    auto slowly = [](int descriptor, size_t wanted, const std::atomic<bool> &finished) {
        return ReadUpTo(descriptor, wanted, finished, 512, std::chrono::microseconds(100));
    };
    const std::string out = LogAtOnce(sink, Writers, Lines, Lengths::ThreeThousand, slowly);
    Close(sink);
    const Tally tally = Check(out, Writers, Lines, Lengths::ThreeThousand);
    EXPECT_EQ(0, tally.broken) << "first: " << tally.first;
    EXPECT_EQ(0, tally.missing);
    EXPECT_EQ(Expected(Writers, Lines, Lengths::ThreeThousand), out.size());
}

namespace {

std::atomic<int> signalsHandled{0};

void CountSignal(int) { signalsHandled.fetch_add(1, std::memory_order_relaxed); }

// Whether the thread is blocked in the kernel now (state S in its stat).
bool Blocked(pid_t task)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(task) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

template <typename Condition>
bool Eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + Generous;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace

// A long line whose writes to a full pipe are interrupted by a signal whose handler was
// installed without SA_RESTART (each write then ends early, with part of the line written or
// none) is resumed until it is whole, and a line another thread logs meanwhile comes after it.
TEST(LogPrint, ALineInterruptedBySignalsIsResumedWhole)
{
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    const int capacity = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    const std::string longMessage(std::min<size_t>(8000, static_cast<size_t>(capacity) * 3 / 2), 'L');
    if (longMessage.size() <= static_cast<size_t>(capacity)) {
        close(ends[0]);
        close(ends[1]);
        GTEST_SKIP() << "a pipe of " << capacity << " bytes holds a whole line";
    }
    struct sigaction counting {};
    counting.sa_handler = CountSignal;
    sigemptyset(&counting.sa_mask);
    counting.sa_flags = 0; // no SA_RESTART: an interrupted write ends early
    struct sigaction previous {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &counting, &previous));

    std::string out;
    {
        StdoutTo redirected(ends[1]);
        std::atomic<pid_t> longTask{0};
        std::atomic<bool> longDone{false};
        std::thread longWriter([&] {
            longTask = static_cast<pid_t>(syscall(SYS_gettid));
            LogPrint("%s", longMessage.c_str());
            longDone = true;
        });
        // While the long line waits on the full pipe, signal its writer, a few times.
        int full = 0;
        auto waitsOnTheFullPipe = [&] {
            return longDone || (ioctl(ends[0], FIONREAD, &full) == 0 && full >= capacity && longTask != 0 &&
                                Blocked(longTask));
        };
        for (int round = 0; round < 4; ++round) {
            ASSERT_TRUE(Eventually(waitsOnTheFullPipe));
            if (longDone) {
                break;
            }
            const int before = signalsHandled.load();
            pthread_kill(longWriter.native_handle(), SIGUSR1);
            ASSERT_TRUE(Eventually([&] { return signalsHandled.load() > before; }));
        }
        // A short line from another thread, waiting while the long one is not yet whole.
        std::atomic<pid_t> shortTask{0};
        std::thread shortWriter([&] {
            shortTask = static_cast<pid_t>(syscall(SYS_gettid));
            LogPrint("short");
        });
        EXPECT_TRUE(Eventually([&] { return longDone || (shortTask != 0 && Blocked(shortTask)); }));
        std::atomic<bool> finished{false};
        std::thread reader([&] { out = ReadUpTo(ends[0], PrefixLength + longMessage.size() + 1 + PrefixLength + 6, finished); });
        longWriter.join();
        shortWriter.join();
        finished = true;
        reader.join();
    }
    sigaction(SIGUSR1, &previous, nullptr);
    close(ends[0]);
    close(ends[1]);
    EXPECT_GT(signalsHandled.load(), 0);
    ASSERT_EQ(PrefixLength + longMessage.size() + 1 + PrefixLength + 6, out.size()) << out.substr(0, 120);
    EXPECT_EQ(longMessage + "\n", out.substr(PrefixLength, longMessage.size() + 1));
    EXPECT_EQ("short\n", out.substr(out.size() - 6));
}

}  // namespace log_print_test
