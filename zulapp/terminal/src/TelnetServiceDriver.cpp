#include "TelnetServiceDriver.hpp"

#include "TerminalNames.hpp"

namespace ORK710_NS {

using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::WaitToken;

namespace {

constexpr uint8_t Backspace = 8;
constexpr uint8_t Tab = 9;
constexpr uint8_t LineFeed = 10;
constexpr uint8_t CarriageReturn = 13;
constexpr uint8_t Escape = 27;
constexpr uint8_t TelnetCommand = 255;
// Erase the terminal line, cursor to column 1.
constexpr char EraseLine[] = "\033[2K\033[1G";

}  // namespace

bool TelnetServiceDriver::ReadChar(TTransport& transport, uint8_t& byte, WaitToken* token) {
    if (!lookAhead.empty()) {
        byte = lookAhead.front();
        lookAhead.pop_front();
        return true;
    }
    return TTransport::ReadAll(transport, &byte, 1, token) == 1;
}

bool TelnetServiceDriver::ReadLine(TTransport& transport, std::string& line, TelnetLineHistory& history,
                                   WaitToken* token) {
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
        std::string& edited = history.lines[history.cursor - 1];
        bool complete = false;
        if (TerminalNames::IsCommandLineCharacter(static_cast<char>(byte))) {
            if (edited.size() < static_cast<size_t>(maxLineLength)) {
                edited.push_back(static_cast<char>(byte));
                echo.push_back(static_cast<char>(byte));
            }
        } else if (byte == Backspace) {
            if (!edited.empty()) {
                edited.pop_back();
                echo.push_back(static_cast<char>(Backspace));
            }
        } else if (byte == Tab) {
        } else if (byte == CarriageReturn) {
            if (!ReadChar(transport, byte, token) || (byte != LineFeed && byte != 0)) {
                return false;
            }
            complete = true;
        } else if (byte == TelnetCommand) {
            uint8_t dropped = 0;
            if (!ReadChar(transport, dropped, token) || !ReadChar(transport, dropped, token)) {
                return false;
            }
        } else if (byte == Escape) {
            if (!ReadChar(transport, byte, token) || byte != '[') {
                return false;
            }
            // Parameter and intermediate bytes up to the final byte are dropped.
            do {
                if (!ReadChar(transport, byte, token)) {
                    return false;
                }
            } while (byte < 0x40 || byte > 0x7E);
            bool moved = false;
            if (byte == 'A' && history.cursor < history.lines.size()) {
                ++history.cursor;
                moved = true;
            } else if (byte == 'B' && history.cursor > 1) {
                --history.cursor;
                moved = true;
            } else if (byte == 'M') {
                complete = true;
            }
            if (moved) {
                echo.append(EraseLine);
                echo.append(prompt);
                echo.append(history.lines[history.cursor - 1]);
            }
        } else {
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
            line = history.lines[history.cursor - 1];
            return true;
        }
    }
}

}  // namespace ORK710_NS
