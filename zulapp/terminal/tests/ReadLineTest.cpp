// The telnet console's line editor: a table of typed bytes with the line, the
// echo and the history they give; then Debian's telnet in character mode on a
// pty (negotiation, backspace, history with the arrow keys) and an over-long
// line from socat, against a console loop on loopback.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CommandRun.hpp"
#include "GosDesktop.h"
#include "ScriptedTransport.hpp"
#include "TelnetServiceDriver.hpp"
#include "Thrift.Transport.hpp"
#include "TestPaths.hpp"

namespace read_line_test {

namespace {

using namespace ORK710_NS;
using thrifttest::Bytes;
using thrifttest::CommandRun;
using thrifttest::RunCommand;
using thrifttest::ScriptedTransport;
using Thrift::Transport::TBufferedTransport;
using Thrift::Transport::TServerSocket;
using Thrift::Transport::TSocket;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// Googletest runs SetUp once before the first test, and a fatal failure there keeps the tests from
// running, so each test may rely on GOSDESKTOP_InitOs having succeeded.
class GosEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(GOSDESKTOP_InitOs(0), GOS_OK); }
};
// The variable exists for its initialiser, which registers the environment before main runs.
// Googletest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new GosEnvironment);

// ESC[2K clears the whole row but leaves the cursor where it is, so ESC[1G must follow to bring it
// to column 1. The prompt is cleared too, which is why the expected echoes go on with "> ".
const std::string Erase = "\033[2K\033[1G";

TEST(ReadLineTest, EditorTable) {
    struct Row {
        const char* what;
        std::vector<std::string> history;  // before the read; the command loop's empty line is added
        std::string typed;
        // False covers both a refused byte and input that runs out before the line ends; the line
        // field is then not compared.
        bool completed;
        std::string line;
        std::string echo;
        // One more than the index of the entry being edited. With {"old"} the read starts on the
        // fresh entry at cursor 2, up moves to 1 (lines[0]), and down returns to 2.
        size_t cursor;  // after the read
        std::string leftOver = "";
    };
    const Row rows[] = {
        {"typing with backspace", {}, Bytes({'a', 'b', 8, 'c', 13, 10}), true, "ac", Bytes({'a', 'b', 8, 'c', 13, 10}), 1},
        {"backspace on an empty line", {}, Bytes({8, 'x', 13, 10}), true, "x", "x\r\n", 1},
        {"carriage return and 0", {}, Bytes({'o', 'k', 13, 0}), true, "ok", "ok\r\n", 1},
        {"tab ignored", {}, Bytes({'a', 9, 'b', 13, 10}), true, "ab", "ab\r\n", 1},
        {"line feed alone", {}, Bytes({'a', 10}), false, "", "a", 1},
        {"DEL refused", {}, Bytes({'a', 127}), false, "", "a", 1},
        {"carriage return and another byte", {}, Bytes({'a', 13, 'b'}), false, "", "a", 1},
        {"negotiation swallowed", {}, Bytes({255, 251, 1, 255, 253, 3, 'h', 13, 10}), true, "h", "h\r\n", 1},
        {"cut negotiation", {}, Bytes({255, 251}), false, "", "", 1},
        {"up (A) recalls the earlier line", {"old"}, "\033[A\r\n", true, "old", Erase + "> old\r\n", 1},
        {"up then down (B) back to the fresh line", {"old"}, "\033[A\033[Btyped\r\n", true, "typed",
         Erase + "> old" + Erase + "> typed\r\n", 2},
        {"down on the fresh line does nothing", {"old"}, "\033[Bn\r\n", true, "n", "n\r\n", 2},
        {"up on the oldest line does nothing", {"old"}, "\033[A\033[A\r\n", true, "old", Erase + "> old\r\n", 1},
        {"parameters before the final byte", {"old"}, "\033[1;5A\r\n", true, "old", Erase + "> old\r\n", 1},
        {"escape without a bracket", {}, "\033Ox", false, "", "", 1},
        {"other final bytes ignored", {}, "\033[Cz\r\n", true, "z", "z\r\n", 1},
        {"keypad enter", {}, "ab\033OM", false, "", "ab", 1},
        {"CSI M completes", {}, "ab\033[M", true, "ab", "ab\r\n", 1},
        {"recalled line edited in place", {"abc"}, "\033[A\bX\r\n", true, "abX", Erase + "> abc" + "\bX\r\n", 1},
        {"the peer closes", {}, "ab", false, "", "ab", 1},
    };
    for (const Row& row : rows) {
        // The first pass can deliver the typed bytes in one read. The second gives one byte per
        // read, so escape sequences, negotiations and the carriage return pair are each cut at
        // every point and must still give the same result.
        for (int32_t perRead : {1 << 30, 1}) {
            // A fresh driver per pass keeps look-ahead bytes of one row from reaching the next.
            TelnetServiceDriver driver;
            driver.prompt = "> ";
            TelnetLineHistory history{row.history, 0};
            // Same preparation as in Console::Run: the read needs its own empty entry at the end,
            // with the cursor set to the new size.
            history.lines.emplace_back();
            history.cursor = history.lines.size();
            auto transport = MakeShared<ScriptedTransport>(row.typed, perRead);
            // A marker value: a read that fails must leave the caller's string as it was.
            std::string line = "unchanged";
            EXPECT_EQ(driver.ReadLine(*transport, line, history, nullptr), row.completed) << row.what;
            EXPECT_EQ(line, row.completed ? row.line : "unchanged") << row.what;
            EXPECT_EQ(transport->written, row.echo) << row.what;
            EXPECT_EQ(history.cursor, row.cursor) << row.what;
            // Every echo is flushed as its key arrives.
            EXPECT_EQ(transport->flushes, static_cast<int>(transport->writes.size())) << row.what;
        }
    }
}

TEST(ReadLineTest, RecalledLineChangesItsHistoryEntry) {
    TelnetServiceDriver driver;
    // The cursor equals the number of entries, so the read starts on the empty second one. Up
    // moves it to "first", and the '!' is appended to that entry itself, not to a copy on the
    // fresh one.
    TelnetLineHistory history{{"first", ""}, 2};
    auto transport = MakeShared<ScriptedTransport>("\033[A!\r\n");
    std::string line;
    ASSERT_TRUE(driver.ReadLine(*transport, line, history, nullptr));
    EXPECT_EQ(line, "first!");
    EXPECT_EQ(history.lines, (std::vector<std::string>{"first!", ""}));
}

TEST(ReadLineTest, LookAheadComesFirst) {
    TelnetServiceDriver driver;
    // The line end is split between the two sources: the 13 is already in the look-ahead and its
    // 10 comes from the transport, so the pair must be recognised across them.
    driver.lookAhead = {'a', 13};
    TelnetLineHistory history;
    auto transport = MakeShared<ScriptedTransport>(Bytes({10, 'n'}));
    std::string line;
    ASSERT_TRUE(driver.ReadLine(*transport, line, history, nullptr));
    EXPECT_EQ(line, "a");
    EXPECT_TRUE(driver.lookAhead.empty());
    // The 'n' behind the line end stays unread, ready for the next read.
    EXPECT_EQ(transport->Remaining(), 1u);
}

TEST(ReadLineTest, LineIsCapped) {
    TelnetServiceDriver driver;
    driver.maxLineLength = 4;
    TelnetLineHistory history;
    // With a cap of 4, "abcd" is kept and "efg" dropped. The two backspaces then remove 'd' and
    // 'c', not dropped characters, and "XY" fills the line to 4 again.
    auto transport = MakeShared<ScriptedTransport>("abcdefg\b\bXY\r\n");
    std::string line;
    ASSERT_TRUE(driver.ReadLine(*transport, line, history, nullptr));
    // Characters past the cap are dropped without echo; backspace makes room again.
    EXPECT_EQ(line, "abXY");
    EXPECT_EQ(transport->written, "abcd\b\bXY\r\n");
}

TEST(ReadLineTest, FailedEchoEndsTheRead) {
    TelnetServiceDriver driver;
    TelnetLineHistory history;
    auto transport = MakeShared<ScriptedTransport>("ab\r\n");
    // The echo of 'a' goes out and that of 'b' fails, so the read gives false although a complete
    // line was waiting.
    transport->failWritesAfter = 1;
    std::string line = "unchanged";
    EXPECT_FALSE(driver.ReadLine(*transport, line, history, nullptr));
    EXPECT_EQ(line, "unchanged");
}

// A console on loopback for one client: offers to echo and to suppress
// go-ahead (a telnet client then sends every key), writes the prompt, reads
// lines until the client leaves or sends "quit", answering each with
// "got <line>".
class Console {
public:
    // Port 0 lets the system choose a free port. Listening starts before the thread does, so once
    // this returns true the port is known and a client may connect even if Accept has not been
    // reached.
    bool Start() {
        listener = MakeShared<TServerSocket>();
        if (!listener || !listener->Listen("127.0.0.1", 0)) {
            return false;
        }
        thread = std::thread([this] { Run(); });
        return true;
    }
    // Blocks until Run has returned, which takes a client that connects and then leaves or sends
    // "quit". The destructor calls it again; the joinable check makes the second wait a no-op.
    void Join() {
        if (thread.joinable()) {
            thread.join();
        }
        listener->Close();
    }
    ~Console() { Join(); }

    SharedPtr<TServerSocket> listener;
    // Filled by the console's thread without a lock, so read it only after Join.
    std::vector<std::string> lines;
    bool endedByFailure = false;

private:
    void Run() {
        SharedPtr<TSocket> connection = listener->Accept(nullptr);
        if (!connection) {
            return;
        }
        auto transport = MakeShared<TBufferedTransport>(SharedPtr<TTransport>(connection));
        TelnetServiceDriver driver;
        driver.prompt = "zul> ";
        TelnetLineHistory history;
        // Two telnet offers of three bytes each: 255 251 (IAC WILL) with option 1, echo, and with
        // option 3, suppress go-ahead. They leave with the first prompt's flush.
        const std::string offer = Bytes({255, 251, 1, 255, 251, 3});
        transport->WriteBytes(reinterpret_cast<const uint8_t*>(offer.data()), static_cast<int32_t>(offer.size()),
                              nullptr);
        for (;;) {
            transport->WriteBytes(reinterpret_cast<const uint8_t*>(driver.prompt.data()),
                                  static_cast<int32_t>(driver.prompt.size()), nullptr);
            // This flush also sends the reply written in the previous round, so an ordinary line
            // needs no flush of its own.
            if (!transport->Flush(nullptr)) {
                break;
            }
            // ReadLine edits the history entry in place, so the loop only adds an empty one per
            // round and never stores the finished line itself.
            history.lines.emplace_back();
            history.cursor = history.lines.size();
            std::string line;
            if (!driver.ReadLine(*transport, line, history, nullptr)) {
                endedByFailure = true;
                break;
            }
            lines.push_back(line);
            const std::string reply = "got " + line + "\r\n";
            transport->WriteBytes(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<int32_t>(reply.size()),
                                  nullptr);
            if (line == "quit") {
                // No further prompt follows "quit", so its reply must be flushed here or it would
                // stay in the buffer.
                transport->Flush(nullptr);
                break;
            }
        }
        // Closing the connection is what lets a client that waits for the end of the stream
        // finish.
        connection->GetSocket()->Dispose();
    }

    std::thread thread;
};

TEST(ReadLineTest, DebianTelnetInCharacterMode) {
    ASSERT_EQ(RunCommand("command -v telnet").status, 0) << "telnet is missing: scripts/install-deps installs it";
    Console console;
    ASSERT_TRUE(console.Start());
    const CommandRun run = RunCommand("/usr/bin/python3 " + testpaths::SourcePath("zulapp/terminal/tests/telnet_session.py") + " " +
                             std::to_string(console.listener->Port()));
    // The thread must have ended before console.lines is compared.
    console.Join();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(console.lines, (std::vector<std::string>{"ac", "second", "second!", "quit"})) << run.output;
}

TEST(ReadLineTest, SocatOverLongLine) {
    Console console;
    ASSERT_TRUE(console.Start());
    // socat waits for the console to close after its own input ended.
    const CommandRun run = RunCommand("{ head -c 3000 /dev/zero | tr '\\0' 'a'; printf '\\r\\nquit\\r\\n'; } | socat -t 60 - TCP:127.0.0.1:" +
                             std::to_string(console.listener->Port()));
    console.Join();
    EXPECT_EQ(run.status, 0) << run.output;
    // The 1976 characters over the cap are dropped, not carried into a further line, so "quit" is
    // the second line.
    ASSERT_EQ(console.lines.size(), 2u);
    // Console sets no maxLineLength, so 1024 is the driver's default.
    EXPECT_EQ(console.lines[0], std::string(1024, 'a'));
    // The echo held the line's 1024 characters only.
    EXPECT_NE(run.output.find("zul> " + std::string(1024, 'a') + "\r\ngot "), std::string::npos);
    // Echo and reply each hold 1024 characters, but "\r\ngot " stands between them, so a longer
    // run could only come from echoed excess.
    EXPECT_EQ(run.output.find(std::string(1025, 'a')), std::string::npos);
}

}  // namespace

}  // namespace read_line_test
