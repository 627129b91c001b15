// The built register tool, run as a subprocess against the stand-in of the bus
// driver's device node (LD_PRELOAD library answering the two register requests).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "TestPaths.hpp"

namespace {

// Has to match the tool's usage text to the letter, as the output is compared whole.
const std::string kUsage = "zentrelctl <path_to_dev> r|w <addr> [<value>]\n";

// A status of -1 means that the pipe could not be made or that the tool did not exit normally.
struct Result {
    int status = -1;
    std::string out;
};

// Gives each test a temporary directory with its own register file and log, and runs the built
// tool with those paths in its environment. Registers outlive a run only through the state file,
// which lets a test write in one process and read back in the next.
class ZentrelctlTest : public ::testing::Test {
protected:
    std::string dir, dev, state, log;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/zentrelctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dev = dir + "/zentrel0";
        state = dir + "/regs";
        log = dir + "/log";
    }
    void TearDown() override
    {
        // The files go first, as rmdir removes only an empty directory; a file that a test never
        // made does no harm here.
        std::remove(state.c_str());
        std::remove(log.c_str());
        rmdir(dir.c_str());
    }

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the tool starts.
    void setRegisters(const std::string& text) { std::ofstream(state) << text; }
    // A missing file reads as empty text, which the checks for absent log lines count on.
    static std::string readFile(const std::string& path)
    {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    Result run(const std::vector<std::string>& args, const std::string& failErrno = "")
    {
        std::string program = testpaths::TargetFile("zentrelctl");
        const std::string fakeLibrary = testpaths::TargetFile("zentrel_fake");
        int pipefd[2];
        Result r;
        if (pipe(pipefd) != 0)
            return r;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 1);
            close(pipefd[0]);
            close(pipefd[1]);
            setenv("LD_PRELOAD", fakeLibrary.c_str(), 1);
            // Sanitizer builds: the preloaded stand-in comes before the runtime.
            std::string asanOptions = "verify_asan_link_order=0";
            if (const char* given = getenv("ASAN_OPTIONS")) {
                asanOptions = std::string(given) + ":" + asanOptions;
            }
            setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
            setenv("ZENTREL_FAKE_DEV", dev.c_str(), 1);
            setenv("ZENTREL_FAKE_STATE", state.c_str(), 1);
            setenv("ZENTREL_FAKE_LOG", log.c_str(), 1);
            if (!failErrno.empty())
                setenv("ZENTREL_FAKE_ERRNO", failErrno.c_str(), 1);
            std::vector<char*> argv{program.data()};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only if execv failed; 127 differs from the tool's own 0 and 1. _exit keeps
            // the child from flushing the stdio buffers it copied from the test process.
            _exit(127);
        }
        // While the parent held this end open, the read loop below would never see the end of the
        // output.
        close(pipefd[1]);
        char buf[256];
        ssize_t n;
        // Read to the end before waiting: a child blocked on a full pipe would never exit.
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
            r.out.append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
};

// Follows the order of the tool's checks: argument count, open, then the mode letter. A missing
// path given with mode "x" is therefore reported as an open error and not as wrong usage.
TEST_F(ZentrelctlTest, UsageAndOpenErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        bool opened;
    };
    const std::string missing = dir + "/absent";
    const std::vector<Case> cases = {
        {{}, kUsage, false},
        {{"DEV", "r"}, kUsage, false},
        {{"DEV", "w", "10"}, kUsage, true},   // the node is opened before the value is missed
        {{"DEV", "R", "10"}, kUsage, true},
        {{"DEV", "read", "10"}, kUsage, true},
        {{missing, "x", "10"}, "cannot open " + missing + "\n", false},
        {{missing, "r", "10"}, "cannot open " + missing + "\n", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        // DEV stands for this test's device path.
        for (const auto& a : c.args)
            args.push_back(a == "DEV" ? dev : a);
        SCOPED_TRACE(testing::PrintToString(args));
        // The log is appended to, so it is cleared to tie an open line to this case alone.
        std::remove(log.c_str());
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(readFile(log).find("open " + dev + " flags=2") != std::string::npos, c.opened);
        EXPECT_EQ(readFile(log).find("ioctl"), std::string::npos);
    }
}

// Address texts as strtoull takes them, cut to 32 bits: 123456789 loses its top digit and reads
// 23456789. Register 44 is not in the file and reads as 0; the extra arguments are ignored.
TEST_F(ZentrelctlTest, ReadPrintsAddressAndValue)
{
    setRegisters("10 abcd\n1f 12\n23456789 deadbeef\n");
    struct Case {
        std::string addr, out;
    };
    const Case cases[] = {
        {"10", "0x00000010: 0x0000abcd\n"},
        {"1f", "0x0000001f: 0x00000012\n"},
        {"0x1F", "0x0000001f: 0x00000012\n"},
        {"0X1f", "0x0000001f: 0x00000012\n"},
        {"  +1f", "0x0000001f: 0x00000012\n"},
        {"1fzz", "0x0000001f: 0x00000012\n"},  // parsing stops at the first non-digit
        {"123456789", "0x23456789: 0xdeadbeef\n"},
        {"44", "0x00000044: 0x00000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        Result r = run({dev, "r", c.addr, "ignored", "too"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
    // The trailing 0 is the value as sent, which the tool clears before a read request.
    EXPECT_NE(readFile(log).find("ioctl c008b601 10 0"), std::string::npos);
}

// strtoull turns -1 into 64 one bits, and the cut leaves ffffffff; likewise 0x100000030 becomes 30
// and 1234abcd5 becomes 234abcd5. No register file exists at first, so the first write creates it
// and the second adds a line.
TEST_F(ZentrelctlTest, WriteCutsToThirtyTwoBitsAndPrintsNothing)
{
    Result r = run({dev, "w", "20", "-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = run({dev, "w", "0x100000030", "1234abcd5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(state), "20 ffffffff\n30 234abcd5\n");
    EXPECT_NE(readFile(log).find("ioctl 4008b602 20 ffffffff"), std::string::npos);

    r = run({dev, "r", "20"});
    EXPECT_EQ(r.out, "0x00000020: 0xffffffff\n");
}

// Text without digits leaves strtoull's end pointer at the start, and a number beyond 64 bits sets
// ERANGE; both are refused. Address and value are parsed before the request is made, so a bad
// value leaves the log without an ioctl line and the register unchanged.
TEST_F(ZentrelctlTest, TextThatIsNotAHexNumberIsRefused)
{
    setRegisters("10 5\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"r", "zz"}, "invalid address: zz\n"},
        {{"r", ""}, "invalid address: \n"},
        {{"r", "-"}, "invalid address: -\n"},
        {{"r", "1ffffffffffffffff"}, "invalid address: 1ffffffffffffffff\n"},
        {{"w", "10", "xyz"}, "invalid value: xyz\n"},
        {{"w", "g", "1"}, "invalid address: g\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{dev};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(readFile(log).find("ioctl"), std::string::npos);
    EXPECT_EQ(readFile(state), "10 5\n");
}

TEST_F(ZentrelctlTest, RequestFailuresNameThePathAndError)
{
    Result r = run({dev, "r", "10"}, "5");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "read on " + dev + " failed: Input/output error\n");
    r = run({dev, "w", "10", "1"}, "22");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "write on " + dev + " failed: Invalid argument\n");
}

}  // namespace
