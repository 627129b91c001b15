// The telnet console's session: the word splitter and the history as
// tables, then whole sessions over a scripted transport with a recording
// command object (greeting, prompt, help, dispatch, one write and one flush
// per reply, and every way a session ends).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedTransport.hpp"
#include "TelnetServiceDriver.hpp"

namespace telnet_session_test {

namespace {

using namespace ORK710_NS;
using thrifttest::ScriptedTransport;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

// The rows fix the splitter's rules: leading spaces are skipped and one trailing space is dropped,
// but two trailing spaces, an unpaired backslash or a line of nothing but spaces make it return
// false. A backslash takes the next character literally, so an escaped space joins two words and
// also survives trimming at the end of a word.
TEST(TelnetSessionTest, SplitterTable) {
    struct Row {
        const char* line;
        bool split;
        std::string command;
        std::vector<std::string> arguments;
    };
    const Row rows[] = {
        {"help", true, "help", {}},
        {"help private", true, "help", {"private"}},
        {"   help   private", true, "help", {"private"}},
        {"help private ", true, "help", {"private"}},
        {"help ", true, "help", {}},
        {"help private  ", false, "", {}},
        {"help  ", false, "", {}},
        {"help\\ private", true, "help private", {}},
        {"a\\\\b c\\ ", true, "a\\b", {"c "}},
        {"job load\\", false, "", {}},
        {"\\", false, "", {}},
        {" ", false, "", {}},
        {"    ", false, "", {}},
        {"x\ty", true, "x\ty", {}},
        {"\tx\t", true, "x", {}},
        // A tab is a blank, not a separator: an empty last word.
        {"x \t", true, "x", {""}},
    };
    for (const Row& row : rows) {
        // Both outputs start with leftovers, so a splitter that appended to them instead of
        // replacing them would fail even on a plain "help". They are compared only when the split
        // succeeds; after a failure their content is not specified here.
        std::string command = "stale";
        TelnetArguments arguments{"stale"};
        EXPECT_EQ(TelnetServiceDriver::SplitCommandLine(row.line, command, arguments), row.split) << row.line;
        if (row.split) {
            EXPECT_EQ(command, row.command) << row.line;
            EXPECT_EQ(arguments, row.arguments) << row.line;
        }
    }
}

// The caller hands over the first character in current, with position already at the one after it.
// For "ab cd" the first call stops with the space in current and position 3, the index of the "c".
TEST(TelnetSessionTest, ReadWordStopsAtTheDelimiterAndEndsPastTheText) {
    const std::string text = "ab cd";
    size_t position = 1;
    char current = text[0];
    std::string word;
    ASSERT_TRUE(TelnetServiceDriver::ReadWord(text.data(), position, text.size(), current, " ", word));
    EXPECT_EQ(word, "ab");
    EXPECT_EQ(current, ' ');
    EXPECT_EQ(position, 3u);
    // Steps over the delimiter the way the first call was set up: current becomes "c" and position
    // 4. The word is emptied by hand, so the check does not depend on whether ReadWord appends or
    // replaces.
    current = text[position++];
    word.clear();
    ASSERT_TRUE(TelnetServiceDriver::ReadWord(text.data(), position, text.size(), current, " ", word));
    EXPECT_EQ(word, "cd");
    // At the end of the text position is one past the size, 6 for these five characters, so a
    // caller must not test for the end by equality with the size.
    EXPECT_EQ(position, text.size() + 1);
    // An unpaired backslash keeps what was read, untrimmed.
    const std::string cut = "x\t\\";
    position = 1;
    current = cut[0];
    word.clear();
    EXPECT_FALSE(TelnetServiceDriver::ReadWord(cut.data(), position, cut.size(), current, " ", word));
    EXPECT_EQ(word, "x\t");
}

// The last entry is the line being typed, and UpdateHistory commits it and opens a fresh empty
// one. Only neighbouring repeats are folded: a, a, b, a keeps a, b, a, since the final "a" follows
// "b".
TEST(TelnetSessionTest, HistoryTable) {
    struct Row {
        const char* what;
        std::vector<std::string> typed;
        std::vector<std::string> kept;  // the entry being typed last
    };
    std::vector<std::string> twentyFive;
    for (int i = 0; i < 25; ++i) {
        twentyFive.push_back("line" + std::to_string(i));
    }
    // Of line0 to line24 the newest 19 remain, line6 to line24; the empty entry added next makes
    // 20.
    std::vector<std::string> lastNineteen(twentyFive.end() - 19, twentyFive.end());
    lastNineteen.emplace_back();
    const Row rows[] = {
        {"25 lines keep 19 and the fresh entry", twentyFive, lastNineteen},
        {"a line repeated is kept once", {"a", "a", "b", "a"}, {"a", "b", "a", ""}},
        {"no line", {}, {""}},
    };
    for (const Row& row : rows) {
        // The starting state is one empty entry with the cursor at 1, just past it. The same
        // relation, cursor equal to the number of entries, must hold again after the updates.
        TelnetLineHistory history{{std::string()}, 1};
        for (const std::string& line : row.typed) {
            history.lines.back() = line;
            TelnetServiceDriver::UpdateHistory(history, line);
            // Checked after every line, not just at the end, so the history may not outgrow its
            // limit even for a moment.
            EXPECT_LE(history.lines.size(), TelnetServiceDriver::HistoryLength) << row.what;
        }
        EXPECT_EQ(history.lines, row.kept) << row.what;
        EXPECT_EQ(history.cursor, history.lines.size()) << row.what;
    }
}

// Records every command it is given; replies its name, or nothing when its
// only argument is "silent".
class RecordingCommands final : public ITelnetCommands {
public:
    std::vector<std::string> calls;

// The name is stringized, so typing "job load 5" records "Job|load|5" and replies "Job". That
// spelling differs from the typed word, which lets a test tell the reply from the echo. A silent
// call is still recorded.
#define RECORD(Name)                                                          \
    void Name(const TelnetArguments& arguments, std::string& reply) override { \
        std::string call = #Name;                                             \
        for (const std::string& argument : arguments) {                       \
            call += "|" + argument;                                           \
        }                                                                     \
        calls.push_back(call);                                                \
        if (call != #Name "|silent") {                                        \
            reply.append(#Name "\r\n");                                       \
        }                                                                     \
    }
    // Each method is an override, so a name or signature that no longer matches the interface
    // stops the build.
    RECORD(ResArea)
    RECORD(Info)
    RECORD(Temperatures)
    RECORD(Restart)
    RECORD(BootApp)
    RECORD(BootSlot)
    RECORD(Job)
    RECORD(RestoreDefaults)
    RECORD(CopyCurrentToFactory)
    RECORD(ResetCurrentToFactory)
    RECORD(StartTimestamp)
    RECORD(StopTimestamp)
    RECORD(ClearTimestamp)
    RECORD(TakeSnapshot)
    RECORD(ListTraces)
    RECORD(StatTraces)
    RECORD(ShowTrace)
#undef RECORD
};

// One scripted console session: the typed text is the whole input, and Run returns when the
// session ends. The fixed greeting and prompt keep the expected output independent of the device's
// family name.
struct Session {
    explicit Session(const std::string& typed) : transport(MakeShared<ScriptedTransport>(typed)) {
        driver.greeting = "Welcome at Z telnet server\r\n\r\n";
        driver.prompt = "Z>";
    }
    void Run(WaitTokenSource* stop = nullptr) { driver.ExecuteCommands(*transport, stop, commands); }

    TelnetServiceDriver driver;
    VivedOzuzoveDezezazudNs::SharedPtr<ScriptedTransport> transport;
    RecordingCommands commands;
};

// Must stay equal to the greeting set in Session, because expected output and write limits are
// built from it.
const std::string Greeting = "Welcome at Z telnet server\r\n\r\n";
const std::string PublicHelp =
    "Valid Commands:\r\n  close: Closes Telnet session\r\n  help: List of commands\r\n  job: Get|Set loaded job.\r\n";

// The expected text includes the echo of the typed keys. A trailing "Z>" means the session was
// waiting for another line when the input ran out; without it, the session ended itself and any
// later typed line is neither echoed nor run.
TEST(TelnetSessionTest, SessionTable) {
    using namespace std::string_literals;
    struct Row {
        const char* what;
        std::string typed;
        std::string written;
        std::vector<std::string> calls;
    };
    // The s suffix keeps the NUL bytes, where a plain literal would be cut at the first one. In
    // the row with x and a backspace, the line is empty again, so no "Invalid command" follows;
    // the key in between is what makes the CR LF count as a new line end.
    const Row rows[] = {
        {"help, then the peer leaves", "help\r\n", Greeting + "Z>help\r\n" + PublicHelp + "Z>", {}},
        {"help with another word", "help me\r\n", Greeting + "Z>help me\r\n" + PublicHelp + "Z>", {}},
        {"close ends without a prompt", "close\r\nhelp\r\n", Greeting + "Z>close\r\nBye\r\n", {}},
        // Debian's telnet reading a pipe sends a text's CR LF as CR NUL, CR LF.
        {"a piped CR LF ends one line", "help\r\0\r\nhelp\r\0\r\n"s,
         Greeting + "Z>help\r\n" + PublicHelp + "Z>help\r\n" + PublicHelp + "Z>", {}},
        {"an empty line typed after CR NUL", "help\r\0\r\0"s, Greeting + "Z>help\r\n" + PublicHelp + "Z>\r\nZ>", {}},
        {"a CR LF after a typed key ends its line", "help\r\0x\x08\r\n"s,
         Greeting + "Z>help\r\n" + PublicHelp + "Z>x\x08\r\nZ>", {}},
        {"mis-cased command", "Help\r\n", Greeting + "Z>Help\r\nInvalid command\r\n" + "Z>", {}},
        {"escaped space joins the words", "help\\ private\r\n",
         Greeting + "Z>help\\ private\r\nInvalid command\r\n" + "Z>", {}},
        {"empty line writes nothing", "\r\n\r\n", Greeting + "Z>\r\nZ>\r\nZ>", {}},
        {"two trailing spaces end the session", "job  \r\nhelp\r\n", Greeting + "Z>job  \r\n", {}},
        {"spaces only end the session", "   \r\n", Greeting + "Z>   \r\n", {}},
        {"unpaired backslash ends the session", "job\\\r\n", Greeting + "Z>job\\\r\n", {}},
        {"dispatch with arguments", "  job   load 5 \r\nBootSlot\r\nshowtrace 7\r\n",
         Greeting + "Z>  job   load 5 \r\nJob\r\nZ>BootSlot\r\nBootSlot\r\nZ>showtrace 7\r\nShowTrace\r\nZ>",
         {"Job|load|5", "BootSlot", "ShowTrace|7"}},
    };
    for (const Row& row : rows) {
        Session session(row.typed);
        session.Run();
        EXPECT_EQ(session.transport->written, row.written) << row.what;
        EXPECT_EQ(session.commands.calls, row.calls) << row.what;
    }
}

// Byte order puts capitals first, so "BootApp" and "BootSlot" come before "cleartimestamp". The 19
// names are the 17 recorded commands plus close and help, which the driver answers itself.
TEST(TelnetSessionTest, HelpPrivateListsAllNineteenInByteOrder) {
    Session session("help private\r\n");
    session.Run();
    const std::string& written = session.transport->written;
    const size_t start = written.find("Valid Commands:\r\n");
    ASSERT_NE(start, std::string::npos);
    std::vector<std::string> names;
    // Each command line starts with a line end and two spaces, so the name begins 4 characters
    // after the match and runs to the next colon. Resuming at +2 passes the matched line end while
    // still finding the following one; the closing prompt has no indent and is not matched.
    for (size_t at = written.find("\r\n  ", start); at != std::string::npos; at = written.find("\r\n  ", at + 2)) {
        names.push_back(written.substr(at + 4, written.find(':', at) - at - 4));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"BootApp", "BootSlot", "cleartimestamp", "close", "copyCurrentToFactory",
                                               "help", "info", "job", "listtraces", "resarea", "resetCurrentToFactory",
                                               "restart", "restoreDefaults", "showtrace", "starttimestamp",
                                               "stattraces", "stoptimestamp", "takesnapshot", "temperatures"}));
}

TEST(TelnetSessionTest, EachReplyIsOneWriteAndOneFlush) {
    Session session("temperatures\r\n");
    session.Run();
    const std::vector<int32_t>& writes = session.transport->writes;
    // greeting, prompt, the echo of "temperatures" (one per key) and of the
    // line end, the reply, the next prompt.
    ASSERT_GE(writes.size(), 4u);
    // The last write is the next prompt, so the one before it must be the entire 14-byte reply. A
    // reply sent in pieces would leave a smaller count here.
    EXPECT_EQ(writes[writes.size() - 2], static_cast<int32_t>(std::string("Temperatures\r\n").size()));
    EXPECT_EQ(session.transport->flushes, static_cast<int>(writes.size()));
}

TEST(TelnetSessionTest, AnEmptyReplyWritesNothingAndTheSessionGoesOn) {
    Session session("showtrace silent\r\nhelp\r\n");
    session.Run();
    EXPECT_EQ(session.transport->written, Greeting + "Z>showtrace silent\r\nZ>help\r\n" + PublicHelp + "Z>");
    // A zero-length write would not show in the written text, so the sizes are checked as well.
    for (int32_t count : session.transport->writes) {
        EXPECT_GT(count, 0);
    }
}

// The limits are 0, 30 and 39 bytes, making the greeting, the first prompt and the "Bye" reply
// fail in turn; 2 is the prompt and 7 the echoed "close" with its line end. The exact size shows
// that nothing is written past the failure.
TEST(TelnetSessionTest, FailedWritesEndTheSession) {
    for (size_t failAfter : {size_t{0}, Greeting.size(), Greeting.size() + 2 + 7}) {
        Session session("close\r\n");
        session.transport->failWritesAfter = failAfter;
        session.Run();
        EXPECT_EQ(session.transport->written.size(), failAfter);
    }
}

TEST(TelnetSessionTest, StopTokenEndsTheSession) {
    // Fired before: the greeting is written, then the session ends.
    WaitTokenSource stop;
    (void)stop.Cancel();
    Session session("help\r\n");
    session.Run(&stop);
    // Neither a prompt nor an echo of the waiting "help" follows, so the token is honoured before
    // the first line is asked for.
    EXPECT_EQ(session.transport->written, Greeting);
}

}  // namespace

}  // namespace telnet_session_test
