// The telnet console's driver: so far its line input, a minimal line editor
// that echoes what is typed, handles backspace, swallows telnet commands and
// recalls earlier lines from the console's history with the cursor keys.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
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

class TelnetServiceDriver {
public:
    // Longest line kept; further characters are dropped without echo.
    static constexpr int32_t DefaultMaxLineLength = 1024;

    // One command line into line: true when it was completed (carriage return
    // with line feed or 0, or the keypad's enter); false when the connection
    // failed or sent a byte the editor does not accept (line left unchanged).
    // Each echo is written and flushed as the key arrives.
    bool ReadLine(Thrift::Transport::TTransport& transport, std::string& line, TelnetLineHistory& history,
                  VivedOzuzoveDezezazudNs::WaitToken* token);
    // The next byte: from the look-ahead queue, else one byte read from the transport.
    bool ReadChar(Thrift::Transport::TTransport& transport, uint8_t& byte, VivedOzuzoveDezezazudNs::WaitToken* token);

    // Received bytes not consumed yet; taken before anything is read.
    std::deque<uint8_t> lookAhead;
    // Written again when a history line is recalled.
    std::string prompt;
    int32_t maxLineLength = DefaultMaxLineLength;
};

}  // namespace ORK710_NS
