// The command tables of the PLC protocol and of the telnet console: built
// once before main, never changed, read by every session without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ORK710_NS {

// PLC command mnemonic to its command index, 0 ("BNKST") to 27 ("FNZBST"):
// the position of its row in PlcCommands.def.
const std::map<std::string, uint32_t>& PlcCommandTable();

struct TelnetCommand {
    std::string description;   // shown by "help"
    bool isPublic = false;     // listed by a plain "help"
    bool isPrivate = false;    // listed by "help private"
    uint64_t index = 0;        // the operation that runs the command
};

// Telnet command name (case-sensitive) to its record; 19 commands.
const std::map<std::string, TelnetCommand>& TelnetCommandTable();

}  // namespace ORK710_NS
