/*
 * Runs an interactive command session over a byte transport until "close", the stop token or a
 * failed read or write ends it. ExecuteCommands drives the loop: ReadLine edits and echoes one
 * line, UpdateHistory files it, SplitCommandLine cuts it into a command and its arguments, and
 * Dispatch fills a reply that is written before the next prompt. The history belongs to one
 * ExecuteCommands call, while lookAhead and lineEndedByCarriageReturnNul are members that carry
 * input state from one ReadLine call to the next. The helpers report failure by returning false,
 * which ends the session without a message to the client.
 */
#include "TelnetServiceDriver.hpp"

#include "CommandTables.hpp"
#include "TerminalNames.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

namespace telnet_service_driver {
namespace {

constexpr uint8_t Backspace = 8;
constexpr uint8_t Tab = 9;
constexpr uint8_t LineFeed = 10;
constexpr uint8_t CarriageReturn = 13;
constexpr uint8_t Escape = 27;
constexpr uint8_t InterpretAsCommand = 255;
// Erase the terminal line, cursor to column 1.
constexpr char EraseLine[] = "\033[2K\033[1G";

constexpr const char* TelnetModule = "sources/interface/TelnetServiceDriver";

// The operations of table indexes 2 to 18.
using CommandOperation = void (ITelnetCommands::*)(const TelnetArguments&, std::string&);
// The order is the contract: entry i serves table index i + 2, so BootSlot at position 5 answers
// index 7. A new command must be placed where its table index says, or names would run each
// other's operation.
constexpr CommandOperation DeviceCommands[] = {
    &ITelnetCommands::ResArea,        &ITelnetCommands::Info,           &ITelnetCommands::Temperatures,
    &ITelnetCommands::Restart,        &ITelnetCommands::BootApp,        &ITelnetCommands::BootSlot,
    &ITelnetCommands::Job,            &ITelnetCommands::RestoreDefaults, &ITelnetCommands::CopyCurrentToFactory,
    &ITelnetCommands::ResetCurrentToFactory, &ITelnetCommands::StartTimestamp, &ITelnetCommands::StopTimestamp,
    &ITelnetCommands::ClearTimestamp, &ITelnetCommands::TakeSnapshot,   &ITelnetCommands::ListTraces,
    &ITelnetCommands::StatTraces,     &ITelnetCommands::ShowTrace,
};
constexpr uint64_t FirstDeviceCommand = 2;

// Only an exact "private" as the first argument adds the private commands. An entry with neither
// flag set is not listed in either form.
void Help(const TelnetArguments& arguments, std::string& reply) {
    const bool all = !arguments.empty() && arguments.front() == "private";
    reply.append("Valid Commands:\r\n");
    for (const auto& [name, command] : TelnetCommandTable()) {
        if (command.isPublic || (command.isPrivate && all)) {
            reply.append("  ").append(name).append(": ").append(command.description).append("\r\n");
        }
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One text in one write; anything short of its length is a failure.
bool WriteText(TTransport& transport, const std::string& text, WaitToken* token) {
    return transport.WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                                token) == static_cast<int32_t>(text.size());
}

}  // namespace
}  // namespace telnet_service_driver

// The caller has already taken the word's first character into current, and position is the index
// of the character after it. On a delimiter position is left just past it; at the end of the text
// it becomes length + 1, which tells the caller that nothing remains. The word is appended to, not
// cleared.
bool TelnetServiceDriver::ReadWord(const char* text, size_t& position, size_t length, char& current,
                                   std::string_view delimiters, std::string& word) {
    if (length == 0 || position == 0 || position > length) {
        position = length + 1;
        return true;
    }
    bool escaped = false;
    bool started = false;
    // Unescaped blanks at the end of what was appended.
    size_t trailingBlanks = 0;
    for (;;) {
        const char c = current;
        if (escaped) {
            word.push_back(c);
            escaped = false;
            trailingBlanks = 0;
        } else if (c == '\\') {
            escaped = true;
            started = true;
        } else if (delimiters.find(c) != std::string_view::npos) {
            // Delimiters are tested before blanks, so with " " as the delimiter only tabs reach
            // the blank branch. Tabs inside a word stay, but those just before its end are cut
            // here.
            word.resize(word.size() - trailingBlanks);
            return true;
        } else if (telnet_service_driver::IsBlank(c)) {
            if (started) {
                word.push_back(c);
                ++trailingBlanks;
            }
        } else {
            word.push_back(c);
            started = true;
            trailingBlanks = 0;
        }
        if (position >= length) {
            position = length + 1;
            // A backslash as the last character has nothing to escape, so the text is rejected.
            if (escaped) {
                return false;
            }
            word.resize(word.size() - trailingBlanks);
            return true;
        }
        current = text[position++];
    }
}

// For "job 12" (n = 6) the command ends on the space with position 4. The loop then loads '1',
// ReadWord takes "12" and sets position to 7, which is past n and ends the loop. An empty line or
// one of spaces only gives false, so callers must handle those before relying on the outputs.
bool TelnetServiceDriver::SplitCommandLine(const std::string& line, std::string& command,
                                           TelnetArguments& arguments) {
    command.clear();
    arguments.clear();
    const size_t n = line.size();
    if (n == 0) {
        return false;
    }
    const char* text = line.data();
    char current = text[0];
    size_t position = 1;
    // Spaces before a word; false when only spaces remain.
    auto skipSpaces = [&] {
        while (current == ' ') {
            if (position >= n) {
                return false;
            }
            current = text[position++];
        }
        return true;
    };
    if (!skipSpaces() || !ReadWord(text, position, n, current, " ", command)) {
        return false;
    }
    while (position <= n) {
        // Without this case a line such as "help " would go on to read text[n] as the start of
        // another word.
        if (position == n) {
            // The last word ended on the line's last character, a space.
            position = n + 1;
            break;
        }
        current = text[position++];
        std::string word;
        if (!skipSpaces() || !ReadWord(text, position, n, current, " ", word)) {
            return false;
        }
        arguments.push_back(std::move(word));
    }
    return true;
}

// The last entry is the blank line to be typed next, so the newest entered line sits at size - 2.
// Entering that same line again only clears the blank one, which keeps direct repeats out of the
// history.
void TelnetServiceDriver::UpdateHistory(TelnetLineHistory& history, const std::string& line) {
    std::vector<std::string>& lines = history.lines;
    if (lines.size() >= 2 && lines[lines.size() - 2] == line) {
        lines.back().clear();
    } else {
        if (lines.size() >= HistoryLength) {
            // Leaves HistoryLength - 1 entries, so the blank one added next brings the count to
            // exactly HistoryLength. The oldest go first.
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - HistoryLength + 1));
        }
        lines.emplace_back();
    }
    // The cursor is one-based: cursor - 1 is the entry being edited, and the size means the
    // newest.
    history.cursor = lines.size();
}

void TelnetServiceDriver::Dispatch(const std::string& command, const TelnetArguments& arguments,
                                   ITelnetCommands& commands, WaitTokenSource* sessionToken, std::string& reply) {
    const auto& table = TelnetCommandTable();
    const auto found = table.find(command);
    if (found == table.end()) {
        reply = "Invalid command\r\n";
        return;
    }
    // The index is unsigned and 0 and 1 are handled first, so subtracting FirstDeviceCommand
    // cannot wrap. Indexes 2 to 18 select an operation and a larger one raises a condition
    // violation.
    const uint64_t index = found->second.index;
    if (index == 0) {
        telnet_service_driver::Help(arguments, reply);
    } else if (index == 1) {
        reply.append("Bye\r\n");
        if (sessionToken != nullptr) {
            (void)sessionToken->Cancel();
        }
    } else if (index - telnet_service_driver::FirstDeviceCommand < std::size(telnet_service_driver::DeviceCommands)) {
        (commands.*telnet_service_driver::DeviceCommands[index - telnet_service_driver::FirstDeviceCommand])(arguments,
                                                                                                             reply);
    } else {
        RaiseConditionViolation("", telnet_service_driver::TelnetModule, __LINE__);
    }
}

// Reads and writes take stopToken rather than the session's own token. "close" cancels only the
// session, so its "Bye" can still be written and flushed before the loop condition sees the
// signal.
void TelnetServiceDriver::ExecuteCommands(TTransport& transport, WaitToken* stopToken, ITelnetCommands& commands) {
    TelnetLineHistory history{{std::string()}, 1};
    std::string reply;
    if (!telnet_service_driver::WriteText(transport, greeting, stopToken) || !transport.Flush(stopToken)) {
        return;
    }
    // Fired by "close", or with the stop token.
    WaitTokenSource session(stopToken);
    std::string line;
    std::string command;
    TelnetArguments arguments;
    while (!session.IsSignalled()) {
        if (!telnet_service_driver::WriteText(transport, prompt, stopToken) || !transport.Flush(stopToken)) {
            return;
        }
        history.cursor = history.lines.size();
        if (!ReadLine(transport, line, history, stopToken)) {
            return;
        }
        UpdateHistory(history, line);
        // An empty line has no command to split, and SplitCommandLine would return false for it
        // and end the session. It just brings a new prompt.
        if (line.empty()) {
            if (!transport.Flush(stopToken)) {
                return;
            }
            continue;
        }
        if (!SplitCommandLine(line, command, arguments)) {
            return;
        }
        reply.clear();
        Dispatch(command, arguments, commands, &session, reply);
        // A command may reply nothing: the transport refuses an empty write,
        // which must not end the session.
        if (!reply.empty() && !telnet_service_driver::WriteText(transport, reply, stopToken)) {
            return;
        }
        line.clear();
        command.clear();
        arguments.clear();
        if (!transport.Flush(stopToken)) {
            return;
        }
    }
}

bool TelnetServiceDriver::ReadChar(TTransport& transport, uint8_t& byte, WaitToken* token) {
    // Queued bytes come before anything new from the transport, which keeps the input in order.
    if (!lookAhead.empty()) {
        byte = lookAhead.front();
        lookAhead.pop_front();
        return true;
    }
    return TTransport::ReadAll(transport, &byte, 1, token) == 1;
}

bool TelnetServiceDriver::ReadLine(TTransport& transport, std::string& line, TelnetLineHistory& history,
                                   WaitToken* token) {
    // Makes cursor - 1 a valid index for the rest of the call, whatever state the caller's history
    // is in.
    if (history.lines.empty() || history.cursor == 0 || history.cursor > history.lines.size()) {
        history.lines.emplace_back();
        history.cursor = history.lines.size();
    }
    std::string echo;
    for (;;) {
        echo.clear();
        uint8_t byte = 0;
        if (!ReadChar(transport, byte, token)) {
            return false;
        }
        // The flag is read and cleared for each byte, so it affects only the byte right after a CR
        // NUL. It is a member because that byte arrives in the next call.
        const bool afterCarriageReturnNul = lineEndedByCarriageReturnNul;
        lineEndedByCarriageReturnNul = false;
        // A reference into the history: typing after recalling an older line changes that entry
        // itself.
        std::string& edited = history.lines[history.cursor - 1];
        bool complete = false;
        if (TerminalNames::IsCommandLineCharacter(static_cast<char>(byte))) {
            // At the limit further characters are dropped without an echo, so the screen keeps
            // matching the stored line.
            if (edited.size() < static_cast<size_t>(maxLineLength)) {
                edited.push_back(static_cast<char>(byte));
                echo.push_back(static_cast<char>(byte));
            }
        } else if (byte == telnet_service_driver::Backspace) {
            if (!edited.empty()) {
                edited.pop_back();
                echo.push_back(static_cast<char>(telnet_service_driver::Backspace));
            }
        } else if (byte == telnet_service_driver::Tab) {
        } else if (byte == telnet_service_driver::CarriageReturn) {
            if (!ReadChar(transport, byte, token) || (byte != telnet_service_driver::LineFeed && byte != 0)) {
                return false;
            }
            // A client that passes on a text's CR LF (telnet reading a pipe)
            // sends the CR as CR NUL and then the LF as CR LF: that CR LF
            // ends no line of its own.
            if (byte == telnet_service_driver::LineFeed && afterCarriageReturnNul && edited.empty()) {
                continue;
            }
            lineEndedByCarriageReturnNul = byte == 0;
            complete = true;
        } else if (byte == telnet_service_driver::InterpretAsCommand) {
            // Two bytes are dropped after 255, which fits an option negotiation such as 255 253 1
            // (DO ECHO). Nothing is answered.
            uint8_t dropped = 0;
            if (!ReadChar(transport, dropped, token) || !ReadChar(transport, dropped, token)) {
                return false;
            }
        } else if (byte == telnet_service_driver::Escape) {
            if (!ReadChar(transport, byte, token) || byte != '[') {
                return false;
            }
            // Parameter and intermediate bytes up to the final byte are dropped.
            do {
                if (!ReadChar(transport, byte, token)) {
                    return false;
                }
            } while (byte < 0x40 || byte > 0x7E);
            // Up (A) recalls the older line, down (B) the newer, as shells do.
            bool moved = false;
            if (byte == 'A' && history.cursor > 1) {
                --history.cursor;
                moved = true;
            } else if (byte == 'B' && history.cursor < history.lines.size()) {
                ++history.cursor;
                moved = true;
            } else if (byte == 'M') {
                complete = true;
            }
            // The recalled text may be shorter than what is on screen, so the whole terminal line
            // is erased and drawn again with its prompt.
            if (moved) {
                echo.append(telnet_service_driver::EraseLine);
                echo.append(prompt);
                echo.append(history.lines[history.cursor - 1]);
            }
        } else {
            // Bytes without a branch of their own, such as a bare LF or DEL (127), fail the read.
            return false;
        }
        if (complete) {
            echo.append("\r\n");
        }
        // The echo is flushed at once: a character-mode client shows only
        // what comes back, and the typist must see each key.
        if (!echo.empty() && (transport.WriteBytes(reinterpret_cast<const uint8_t*>(echo.data()),
                                                   static_cast<int32_t>(echo.size()), token) !=
                                  static_cast<int32_t>(echo.size()) ||
                              !transport.Flush(token))) {
            return false;
        }
        if (complete) {
            // Copied out because UpdateHistory may clear or erase history entries while it still
            // needs the text.
            line = history.lines[history.cursor - 1];
            return true;
        }
    }
}

}  // namespace ORK710_NS
