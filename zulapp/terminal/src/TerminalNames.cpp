/*
 * Holds the terminal's fixed names and its set of typeable characters as function-local statics,
 * built on first use and returned by reference, so callers share one copy.
 */
#include "TerminalNames.hpp"

namespace ORK710_NS {

const std::string& TerminalNames::ConfigurationInterface() {
    static const std::string name = "Configuration Interface";
    return name;
}

const std::string& TerminalNames::PlcInterface() {
    static const std::string name = "PLC Interface";
    return name;
}

const std::string& TerminalNames::TelnetInterface() {
    static const std::string name = "Telnet Interface";
    return name;
}

// These are the 95 printable ASCII characters, 32 to 126. Control bytes and bytes from 128 up are
// absent, which leaves them to ReadLine's other branches.
const std::string& TerminalNames::CommandLineCharacters() {
    static const std::string characters =
        "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    return characters;
}

bool TerminalNames::IsCommandLineCharacter(char c) {
    return c != '\0' && CommandLineCharacters().find(c) != std::string::npos;
}

const VivedOzuzoveDezezazudNs::String& TerminalNames::ModelNameSeparator() {
    // Never destroyed: a listing may still print it while statics go.
    static const auto* separator = new VivedOzuzoveDezezazudNs::String(":");
    return *separator;
}

}  // namespace ORK710_NS
