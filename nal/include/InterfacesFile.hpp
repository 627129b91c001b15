// The pieces of the interfaces-file engine: the parsed interfaces file with
// its stanzas and options, the method templates and their expansion, the
// command execution with the hook environment, the hook phases and the
// interface state file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace NetworkAbstractionLayerNs::InterfacesEngine {

struct InterfaceStanza;

// Runs (or only checks) one command text; 1 for success.
using Executor = std::function<int(const std::string& command)>;

struct StanzaOption {
    std::string name;
    std::string value;
};

// A configuration method: its name and its up and down operations, each
// nonzero for success.
struct ConfigMethod {
    const char* name;
    int (*up)(const InterfaceStanza& stanza, const Executor& executor);
    int (*down)(const InterfaceStanza& stanza, const Executor& executor);
};

// An address family and its methods; "inet" is the only one.
struct AddressFamily {
    const char* name;
    const ConfigMethod* methods;
    int methodCount;
};

// The family "inet" with the methods "static" and "dhcp", in this order.
const AddressFamily& InetFamily();
// The method of that name in the family, or null.
const ConfigMethod* FindMethod(const AddressFamily& family, const std::string& name);

struct InterfaceStanza {
    const AddressFamily* family = nullptr;
    const ConfigMethod* method = nullptr;
    std::string name;
    std::vector<StanzaOption> options;
};

struct InterfacesFile {
    std::vector<std::string> autoNames;
    std::vector<InterfaceStanza> stanzas;

    // Parses the text of an interfaces file into this (replacing what it
    // held). False for a text that is not in the accepted form; error then
    // says which line and why, and this is left empty.
    bool Parse(const std::string& text, std::string& error);
    // The written form: stanzas and their options only.
    std::string Write() const;
};

// True for the option names that may repeat and are commands of a phase:
// "up", "down", "pre-up", "post-down".
bool IsMultiValued(const std::string& optionName);

// Brings the interface's first stanza of the file up or down (down removes
// the stanza from the file) and updates the interface state file.
bool IfUpDown(const std::string& interfaceName, InterfacesFile& file, bool up);

// Runs the stanza's option commands of the phase, then the phase's hook folder.
bool RunHookScripts(const InterfaceStanza& stanza, const std::string& phase);

// Rebuilds the process-wide hook environment for the stanza, mode ("start" or
// "stop") and phase.
void SetHookEnvironment(const InterfaceStanza& stanza, const std::string& mode, const std::string& phase);
// The current hook environment's entries.
std::vector<std::string> GetHookEnvironment();

// One environment entry: format with its first "%s" replaced by name and its
// second by value; the part before the first "=" then keeps only letters
// (raised to upper case), digits and "_", with "-" turned into "_". The
// entry is kept at its full length.
std::string MakeEnvironmentEntry(const std::string& format, const std::string& name, const std::string& value);

// Runs the command with the system shell's "-c" and the hook environment as
// its entire environment; 1 when it ended normally with status 0, else 0.
int RunCommand(const std::string& command);
// Accepts every command without running it: 1.
int CheckCommand(const std::string& command);

// Expands the method template for the stanza and hands the command to the
// executor: 0 for a template that cannot be expanded, 1 for an empty result
// (without running it), else 1 when the executor returned 1.
int ExpandAndRun(const std::string& commandTemplate, const InterfaceStanza& stanza, const Executor& executor);

// The interface state file's lines, each cut at its first space, tab or
// newline; no lines when the file is missing.
std::vector<std::string> ReadInterfaceStates();

// "a.b.c.d" with the first octet first.
std::string FormatDottedQuad(uint8_t first, uint8_t second, uint8_t third, uint8_t fourth);

// Resolves both paths through symbolic links and renames the one to the
// other; the result of rename (0 on success).
int RenameResolved(const std::string& sourcePath, const std::string& targetPath);

}  // namespace NetworkAbstractionLayerNs::InterfacesEngine
