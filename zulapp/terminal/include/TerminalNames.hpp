// Process-wide names of the terminal server's drivers and the telnet
// console's constant texts.
#pragma once

#include <string>

#include "ZIDUD.String.hpp"

namespace ORK710_NS {

struct TerminalNames {
    // The drivers' names in their log lines ("%s: Starting", "%s: Start call to %s", ...).
    static const std::string& ConfigurationInterface();
    static const std::string& PlcInterface();
    static const std::string& TelnetInterface();
    // The 95 printable ASCII characters the console's line editor accepts.
    static const std::string& CommandLineCharacters();
    static bool IsCommandLineCharacter(char c);
    // Printed between the two parts of the complete model name.
    static const VivedOzuzoveDezezazudNs::String& ModelNameSeparator();
};

}  // namespace ORK710_NS
