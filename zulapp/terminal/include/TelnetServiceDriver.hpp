// The telnet console's driver: the session loop (greeting, prompt, one
// command line after the other, split into words, looked up in the telnet
// command table and dispatched to the connection's command object, the reply
// written in one piece), and its line input, a minimal line editor that
// echoes what is typed, handles backspace, swallows telnet commands and
// recalls earlier lines from the console's history with the cursor keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "Thrift.Transport.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

// The console's line history, oldest line first. The command loop appends an
// empty line before each read and puts the cursor at the end; the line being
// edited is always the one just before the cursor.
struct TelnetLineHistory {
    std::vector<std::string> lines;
    size_t cursor = 0;
};

// The words after a command's name.
using TelnetArguments = std::vector<std::string>;

// The commands of the console that act on the device: each appends its reply
// to reply and never ends the session. "help" and "close" are the session's
// own.
class ITelnetCommands {
public:
    virtual ~ITelnetCommands() = default;
    virtual void ResArea(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void Info(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void Temperatures(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void Restart(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void BootApp(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void BootSlot(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void Job(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void RestoreDefaults(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void CopyCurrentToFactory(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void ResetCurrentToFactory(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void StartTimestamp(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void StopTimestamp(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void ClearTimestamp(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void TakeSnapshot(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void ListTraces(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void StatTraces(const TelnetArguments& arguments, std::string& reply) = 0;
    virtual void ShowTrace(const TelnetArguments& arguments, std::string& reply) = 0;
};

class TelnetServiceDriver {
public:
    // Lines the history keeps, the one being typed included.
    static constexpr size_t HistoryLength = 20;

    // One word of text from current on: a backslash makes the next character
    // part of the word, an unescaped delimiter ends it (it stays current,
    // position just behind it), blanks that are no delimiters are skipped in
    // front of the word and cut from its end. At the end of the text position
    // becomes length + 1. False when the text ends in an unpaired backslash.
    static bool ReadWord(const char* text, size_t& position, size_t length, char& current,
                         std::string_view delimiters, std::string& word);
    // A command line into its command word and arguments, words separated by
    // spaces. False for a line of spaces only, two or more spaces after the
    // last word and an unpaired backslash at the end; the session then ends.
    static bool SplitCommandLine(const std::string& line, std::string& command, TelnetArguments& arguments);
    // After a line was read into the history's last entry: a line equal to
    // the one before is not kept twice; otherwise a new empty entry is
    // appended, the oldest dropped at HistoryLength entries.
    static void UpdateHistory(TelnetLineHistory& history, const std::string& line);
    // The reply of one command line's command: "Invalid command" for a name
    // not in the table; "close" cancels sessionToken (may be null).
    static void Dispatch(const std::string& command, const TelnetArguments& arguments, ITelnetCommands& commands,
                         VivedOzuzoveDezezazudNs::WaitTokenSource* sessionToken, std::string& reply);

    // The session: greeting, then prompt, line, command and reply until
    // "close", a failed read, write or flush, a line that does not split or
    // the stop token (may be null). Writes nothing on the way out.
    void ExecuteCommands(Thrift::Transport::TTransport& transport, VivedOzuzoveDezezazudNs::WaitToken* stopToken,
                         ITelnetCommands& commands);

    // Longest line kept; further characters are dropped without echo.
    static constexpr int32_t DefaultMaxLineLength = 1024;

    // One command line into line: true when it was completed (carriage return
    // with line feed or 0, or the keypad's enter; a CR LF right after a line
    // that CR NUL ended belongs to that line end); false when the connection
    // failed or sent a byte the editor does not accept (line left unchanged).
    // Each echo is written and flushed as the key arrives.
    bool ReadLine(Thrift::Transport::TTransport& transport, std::string& line, TelnetLineHistory& history,
                  VivedOzuzoveDezezazudNs::WaitToken* token);
    // The next byte: from the look-ahead queue, else one byte read from the transport.
    bool ReadChar(Thrift::Transport::TTransport& transport, uint8_t& byte, VivedOzuzoveDezezazudNs::WaitToken* token);

    // Received bytes not consumed yet; taken before anything is read.
    std::deque<uint8_t> lookAhead;
    // The last line ended with CR NUL and nothing came since.
    bool lineEndedByCarriageReturnNul = false;
    // Written once when the session starts.
    std::string greeting;
    // Written before every line, and again when a history line is recalled.
    std::string prompt;
    int32_t maxLineLength = DefaultMaxLineLength;
};

}  // namespace ORK710_NS
