/*
 * Builds the two lookup tables that map a command's name to its data, one for the PLC commands and
 * one for the telnet console. Each table is filled once from a list of rows, and each entry stores
 * its row's position, because the map itself sorts by name. Later calls return the same constant
 * map.
 */
#include "CommandTables.hpp"

namespace ORK710_NS {

const std::map<std::string, uint32_t>& PlcCommandTable() {
    // Being local to the function, the table is built by the first call, even one made while
    // another file's statics are initialized.
    static const std::map<std::string, uint32_t> table = [] {
        // The rows' mnemonics in their order: a row's position is its index.
        static constexpr const char* mnemonics[] = {
#define ZUL_PLC_COMMAND(MNEMONIC, ...) #MNEMONIC,
#include "PlcCommands.def"
#undef ZUL_PLC_COMMAND
        };
        std::map<std::string, uint32_t> entries;
        uint32_t index = 0;
        for (const char* mnemonic : mnemonics) {
            // Inserting or moving a row in the list shifts the index of the rows behind it. A
            // repeated mnemonic would keep its first index but still use up a number.
            entries.emplace(mnemonic, index++);
        }
        return entries;
    }();
    return table;
}

// Keys match by exact case, so "bootapp" does not find "BootApp".
const std::map<std::string, TelnetCommand>& TelnetCommandTable() {
    static const std::map<std::string, TelnetCommand> table = [] {
        struct Row {
            const char* name;
            const char* description;
            bool isPublic;
        };
        static const Row rows[] = {
            {"help", "List of commands", true},
            {"close", "Closes Telnet session", true},
            {"resarea", "Print reserved area info", false},
            {"info", "Print device info.", false},
            {"temperatures", "Print device temperature", false},
            {"restart", "Restart the device.", false},
            {"BootApp", "Get|Set boot application", false},
            {"BootSlot", "Get|Set boot slot", false},
            {"job", "Get|Set loaded job.", true},
            {"restoreDefaults", "Restore to Default Jobs & Environment", false},
            {"copyCurrentToFactory", "Copy current software copy to factory", false},
            {"resetCurrentToFactory", "Force factory software copy to boot up", false},
            {"starttimestamp", "Start timestamp acquisition", false},
            {"stoptimestamp", "Stop timestamp acquisition", false},
            {"cleartimestamp", "clear timestamp profile", false},
            {"takesnapshot", "take timestamp snapshot", false},
            {"listtraces", "show all traces", false},
            {"stattraces", "show stats of traces", false},
            {"showtrace", "show trace for specified sequence", false},
        };
        std::map<std::string, TelnetCommand> entries;
        uint64_t index = 0;
        for (const Row& row : rows) {
            // The third field is the negated public flag: "job", the ninth row, gets true, false
            // and index 8.
            entries.emplace(row.name, TelnetCommand{row.description, row.isPublic, !row.isPublic, index++});
        }
        return entries;
    }();
    return table;
}

namespace command_tables {
// Built before main, like the program's other process-wide tables.
[[maybe_unused]] const auto& plcTableAtStart = PlcCommandTable();
[[maybe_unused]] const auto& telnetTableAtStart = TelnetCommandTable();
}  // namespace command_tables

}  // namespace ORK710_NS
