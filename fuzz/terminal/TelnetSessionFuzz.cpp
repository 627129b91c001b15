// The telnet console over the input: first the word splitter on the input as
// one command line (what splits must split again the same way once its words
// are escaped and joined), then a whole session with the input as what the
// client types, commands dispatched to a fake command object. The first byte
// picks the bytes per transport read. Whatever the input, nothing may crash
// and no word passes the line editor's cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "GosDesktop.h"
#include "ScriptedTransport.hpp"
#include "TelnetServiceDriver.hpp"

namespace {

using ORK710_NS::TelnetArguments;
using ORK710_NS::TelnetServiceDriver;

// Counts the commands and checks what each is given.
class FakeCommands final : public ORK710_NS::ITelnetCommands {
public:
    size_t calls = 0;
    size_t maxLine = 0;

#define FAKE(Name)                                                                 \
    void Name(const TelnetArguments& arguments, std::string& reply) override {     \
        ++calls;                                                                   \
        for (const std::string& argument : arguments) {                            \
            if (argument.size() > maxLine) {                                       \
                __builtin_trap();                                                  \
            }                                                                      \
        }                                                                          \
        reply.append(#Name "\r\n");                                                \
    }
    FAKE(ResArea)
    FAKE(Info)
    FAKE(Temperatures)
    FAKE(Restart)
    FAKE(BootApp)
    FAKE(BootSlot)
    FAKE(Job)
    FAKE(RestoreDefaults)
    FAKE(CopyCurrentToFactory)
    FAKE(ResetCurrentToFactory)
    FAKE(StartTimestamp)
    FAKE(StopTimestamp)
    FAKE(ClearTimestamp)
    FAKE(TakeSnapshot)
    FAKE(ListTraces)
    FAKE(StatTraces)
    FAKE(ShowTrace)
#undef FAKE
};

std::string Escaped(const std::string& word) {
    std::string text;
    for (char c : word) {
        if (c == ' ' || c == '\\' || c == '\t') {
            text.push_back('\\');
        }
        text.push_back(c);
    }
    return text;
}

void CheckSplitter(const std::string& line) {
    std::string command;
    TelnetArguments arguments;
    if (!TelnetServiceDriver::SplitCommandLine(line, command, arguments)) {
        return;
    }
    if (command.size() > line.size()) {
        __builtin_trap();
    }
    // A word of blanks only (tabs, which are no separators) reads as an
    // empty word, which no escaped form gives back.
    if (command.empty()) {
        return;
    }
    for (const std::string& argument : arguments) {
        if (argument.empty()) {
            return;
        }
    }
    std::string joined = Escaped(command);
    for (const std::string& argument : arguments) {
        joined += " " + Escaped(argument);
    }
    std::string again;
    TelnetArguments againArguments;
    if (!TelnetServiceDriver::SplitCommandLine(joined, again, againArguments) || again != command ||
        againArguments != arguments) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return GOSDESKTOP_InitOs(0) == GOS_OK ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    CheckSplitter(input);

    auto transport = VivedOzuzoveDezezazudNs::MakeShared<thrifttest::ScriptedTransport>(input, 1 + data[0] % 7);
    if (!transport) {
        return 0;
    }
    TelnetServiceDriver driver;
    driver.greeting = "Welcome at Z telnet server\r\n\r\n";
    driver.prompt = "Z>";
    driver.maxLineLength = 64;
    FakeCommands commands;
    commands.maxLine = 64;
    driver.ExecuteCommands(*transport, nullptr, commands);
    // Every command read came from a line of its own.
    if (commands.calls > input.size() / 2) {
        __builtin_trap();
    }
    return 0;
}
