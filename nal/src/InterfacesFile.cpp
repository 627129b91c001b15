// The interfaces file as read and written, the two methods of the "inet"
// family with their command templates, and the template expansion.
#include "InterfacesFile.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>

namespace NetworkAbstractionLayerNs::InterfacesEngine {

namespace interfaces_file {
namespace {

// Turns interfaces-file text into stanzas and back, and turns a stanza into the commands that
// bring its interface up or down. Parse gives each stanza pointers into the constant family and
// method tables; a method's operation hands its command templates to ExpandAndRun, which fills in
// the stanza's values and passes the finished command to the executor. The executor decides what
// happens to it, so the same path serves a dry check and a real run. Success is 1 and failure 0
// throughout the operations.
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && IsBlank(text[position])) {
            ++position;
        }
        size_t end = position;
        while (end < text.size() && !IsBlank(text[end])) {
            ++end;
        }
        // Trailing blanks leave an empty run at the end of the text, which is not a word.
        if (end > position) {
            words.push_back(text.substr(position, end - position));
        }
        position = end;
    }
    return words;
}

// True when the variable's text is a leading part of the name (the names are
// compared over the variable's length only).
bool VariableMatches(const std::string& variable, const std::string& name) {
    return name.compare(0, variable.size(), variable) == 0;
}

const StanzaOption* FindOption(const InterfaceStanza& stanza, const std::string& variable) {
    // Options are tried in file order and the first match wins.
    for (const StanzaOption& option : stanza.options) {
        if (VariableMatches(variable, option.name)) {
            return &option;
        }
    }
    return nullptr;
}

// The prefix length of the stanza's netmask: false when there is none or it
// is 0.0.0.0; 4294967295 for a netmask that does not parse or whose ones are
// not contiguous from the top.
bool NetmaskPrefix(const InterfaceStanza& stanza, std::string& value) {
    const StanzaOption* netmask = FindOption(stanza, "netmask");
    if (netmask == nullptr) {
        return false;
    }
    in_addr parsed{};
    if (inet_aton(netmask->value.c_str(), &parsed) == 0) {
        value = "4294967295";
        return true;
    }
    // inet_aton yields network byte order; the bit tests below need the top octet in the highest
    // bits.
    const uint32_t mask = ntohl(parsed.s_addr);
    if (mask == 0) {
        return false;
    }
    const uint32_t hostPart = ~mask;
    if ((hostPart & (hostPart + 1)) != 0) {
        value = "4294967295";
        return true;
    }
    value = std::to_string(__builtin_popcount(mask));
    return true;
}

bool LookUpVariable(const InterfaceStanza& stanza, const std::string& variable, std::string& value) {
    // Tested before the options, so %label% yields the stanza's name even if the stanza has a
    // label option of its own.
    if (VariableMatches(variable, "iface") || VariableMatches(variable, "label")) {
        value = stanza.name;
        return true;
    }
    if (const StanzaOption* option = FindOption(stanza, variable); option != nullptr) {
        value = option->value;
        if (variable == "hwaddress") {
            // "hwaddress ether 00:11:..." : the class word and its blanks go.
            size_t position = 0;
            while (position < value.size() && !IsBlank(value[position])) {
                ++position;
            }
            while (position < value.size() && IsBlank(value[position])) {
                ++position;
            }
            value.erase(0, position);
        }
        return true;
    }
    // Reached only when no option matched; the prefix length is computed from the netmask, not
    // stored in the stanza.
    if (variable == "bnmask") {
        return NetmaskPrefix(stanza, value);
    }
    return false;
}

bool KernelKnows(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// A part in double brackets is dropped when one of its own variables has no value; a variable
// outside brackets is required. The address comes first because the gateway is normally reached
// through the subnet it adds. The route command is bracketed as a whole, so a stanza without a
// gateway still succeeds.
constexpr const char* StaticUp[] = {
    "ip addr add %address%/%bnmask%[[ broadcast %broadcast%]] dev %iface%[[ peer %pointopoint%]][[ label %label%]]",
    "[[ip route add default via %gateway% dev %iface%[[ metric %metric%]]]]",
};
// Reverse order of the up commands: removing the address first can take the route with it, and the
// route command would then fail.
constexpr const char* StaticDown[] = {
    "[[ip route delete default via %gateway% dev %iface%]]",
    "ip addr del %address%/%bnmask% dev %iface%[[ label %label%]]",
};
// The blank before each option sits inside its brackets, so a dropped option leaves no gap: with
// only a hostname "cam", eth0 gives "dhcpcd -h cam eth0".
constexpr const char* DhcpUp = "dhcpcd[[ -h %hostname%]][[ -i %vendor%]][[ -I %client%]][[ -l %leasetime%]] %iface%";
constexpr const char* DhcpDown = "dhcpcd -k %iface%";

// Both commands run, the second also when the first failed.
int RunBoth(const char* const (&templates)[2], const InterfaceStanza& stanza, const Executor& executor) {
    const int first = ExpandAndRun(templates[0], stanza, executor);
    const int second = ExpandAndRun(templates[1], stanza, executor);
    return first == 1 && second == 1 ? 1 : 0;
}

int StaticUpOperation(const InterfaceStanza& stanza, const Executor& executor) {
    return RunBoth(StaticUp, stanza, executor);
}

int StaticDownOperation(const InterfaceStanza& stanza, const Executor& executor) {
    // An interface that is gone has nothing to take down; reporting success lets the caller finish
    // the down phase.
    if (!KernelKnows(stanza.name)) {
        return 1;
    }
    return RunBoth(StaticDown, stanza, executor);
}

int DhcpUpOperation(const InterfaceStanza& stanza, const Executor& executor) {
    return ExpandAndRun(DhcpUp, stanza, executor);
}

int DhcpDownOperation(const InterfaceStanza& stanza, const Executor& executor) {
    if (!KernelKnows(stanza.name)) {
        return 1;
    }
    return ExpandAndRun(DhcpDown, stanza, executor);
}

// The order matters: Reconfigure indexes this table with the configuration's dhcp value, 0 for
// static and 1 for dhcp.
constexpr ConfigMethod InetMethods[] = {
    {"static", StaticUpOperation, StaticDownOperation},
    {"dhcp", DhcpUpOperation, DhcpDownOperation},
};
// The count bounds the search in FindMethod and must follow the size of the table.
constexpr AddressFamily Inet = {"inet", InetMethods, 2};

}  // namespace
}  // namespace interfaces_file

const AddressFamily& InetFamily() { return interfaces_file::Inet; }

// The match is exact and case-sensitive; null means an unknown method, which Parse turns into a
// refusal.
const ConfigMethod* FindMethod(const AddressFamily& family, const std::string& name) {
    for (int i = 0; i < family.methodCount; ++i) {
        if (name == family.methods[i].name) {
            return &family.methods[i];
        }
    }
    return nullptr;
}

// These hold hook commands, so a stanza may repeat them, and SetHookEnvironment leaves them out of
// the environment. "post-up" and "pre-down" are absent because Parse stores them as "up" and
// "down".
bool IsMultiValued(const std::string& optionName) {
    return optionName == "up" || optionName == "down" || optionName == "pre-up" || optionName == "post-down";
}

bool InterfacesFile::Parse(const std::string& text, std::string& error) {
    using namespace interfaces_file;
    // Earlier contents are replaced, and a refusal empties both lists again, so a caller never
    // sees half a file.
    autoNames.clear();
    stanzas.clear();
    auto refuse = [&](int lineNumber, const std::string& reason) {
        error = "line " + std::to_string(lineNumber) + ": " + reason;
        autoNames.clear();
        stanzas.clear();
        return false;
    };
    // Values are later used as C strings, which a NUL would cut short. The line number is the
    // count of newlines before it plus one.
    if (text.find('\0') != std::string::npos) {
        return refuse(static_cast<int>(std::count(text.begin(), text.begin() + text.find('\0'), '\n')) + 1,
                      "a NUL byte");
    }

    // Stanza that receives the option lines; null at the start and after an "auto" line, where
    // options are refused.
    InterfaceStanza* current = nullptr;
    int lineNumber = 0;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        ++lineNumber;

        size_t position = 0;
        while (position < line.size() && IsBlank(line[position])) {
            ++position;
        }
        // '#' starts a comment only as the first non-blank character; later in a line it belongs
        // to the value.
        if (position == line.size() || line[position] == '#') {
            continue;
        }
        size_t wordEnd = position;
        while (wordEnd < line.size() && line[wordEnd] != ' ' && line[wordEnd] != '\t') {
            ++wordEnd;
        }
        std::string word = line.substr(position, wordEnd - position);
        size_t restStart = wordEnd;
        while (restStart < line.size() && IsBlank(line[restStart])) {
            ++restStart;
        }
        // Kept with its inner and trailing blanks, since an option's value is stored whole;
        // "iface" and "auto" lines split it into words.
        const std::string rest = line.substr(restStart);

        if (word == "iface") {
            const std::vector<std::string> words = SplitWords(rest);
            if (words.size() != 3) {
                return refuse(lineNumber, "\"iface\" needs exactly a name, a family and a method");
            }
            if (words[1] != Inet.name) {
                return refuse(lineNumber, "unknown address family \"" + words[1] + "\"");
            }
            const ConfigMethod* method = FindMethod(Inet, words[2]);
            if (method == nullptr) {
                return refuse(lineNumber, "unknown method \"" + words[2] + "\"");
            }
            stanzas.push_back(InterfaceStanza{&Inet, method, words[0], {}});
            // Taken anew after the append, which may have moved the stanzas in memory. A second
            // stanza with the same name is accepted.
            current = &stanzas.back();
        } else if (word == "auto") {
            for (const std::string& name : SplitWords(rest)) {
                if (std::find(autoNames.begin(), autoNames.end(), name) != autoNames.end()) {
                    return refuse(lineNumber, "\"" + name + "\" named twice on \"auto\" lines");
                }
                autoNames.push_back(name);
            }
            current = nullptr;
        } else {
            if (current == nullptr) {
                return refuse(lineNumber, "option \"" + word + "\" outside an \"iface\" stanza");
            }
            if (rest.empty()) {
                return refuse(lineNumber, "option \"" + word + "\" without a value");
            }
            // Folded before the duplicate check and storage, so both spellings share one list that
            // runs in file order and is written back as "up" or "down".
            if (word == "post-up") {
                word = "up";
            } else if (word == "pre-down") {
                word = "down";
            }
            if (!IsMultiValued(word)) {
                for (const StanzaOption& option : current->options) {
                    if (option.name == word) {
                        return refuse(lineNumber, "option \"" + word + "\" given twice in one stanza");
                    }
                }
            }
            current->options.push_back(StanzaOption{word, rest});
        }
    }
    return true;
}

// Writes stanzas only: the names from "auto" lines, comments and blank lines are not carried over,
// and folded hook names appear in their stored form.
std::string InterfacesFile::Write() const {
    std::string text;
    for (const InterfaceStanza& stanza : stanzas) {
        text += "iface " + stanza.name + " " + stanza.family->name + " " + stanza.method->name + "\n";
        for (const StanzaOption& option : stanza.options) {
            text += "\t" + option.name + " " + option.value + "\n";
        }
    }
    return text;
}

std::string FormatDottedQuad(uint8_t first, uint8_t second, uint8_t third, uint8_t fourth) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", first, second, third, fourth);
    return text;
}

int ExpandAndRun(const std::string& commandTemplate, const InterfaceStanza& stanza, const Executor& executor) {
    // Levels run from 1, the text outside brackets, to 10, so index 0 of the arrays stays unused.
    // A "[[" met at level 10 is copied as plain text.
    constexpr int MaxLevel = 10;
    if (commandTemplate.empty()) {
        return 0;
    }
    std::string command;
    // Stays true even if the added text is dropped later; this tells an omitted optional command
    // from a template that produced nothing.
    bool added = false;
    int level = 1;
    size_t partStart[MaxLevel + 1] = {};
    bool partFound[MaxLevel + 1] = {};
    partFound[1] = true;
    auto add = [&](const std::string& text) {
        command += text;
        added = true;
    };

    const size_t length = commandTemplate.size();
    size_t i = 0;
    while (i < length) {
        const char c = commandTemplate[i];
        const char next = i + 1 < length ? commandTemplate[i + 1] : '\0';
        // A backslash copies the next character literally, so a template can contain '%' or
        // brackets.
        if (c == '\\') {
            if (i + 1 < length) {
                add(std::string(1, next));
                i += 2;
            } else {
                add("\\");
                ++i;
            }
        } else if (c == '[' && next == '[' && level < MaxLevel) {
            ++level;
            partStart[level] = command.size();
            partFound[level] = true;
            i += 2;
        } else if (c == ']' && next == ']' && level > 1) {
            // Cuts the command back to where the part began, including nested parts already kept.
            // In the route template a missing metric drops just " metric ", while a missing
            // gateway drops the whole command.
            if (!partFound[level]) {
                command.resize(partStart[level]);
            }
            --level;
            i += 2;
        } else if (c == '%') {
            const size_t close = commandTemplate.find('%', i + 1);
            if (close == std::string::npos) {
                return 0;
            }
            const std::string variable = commandTemplate.substr(i + 1, close - i - 1);
            std::string value;
            if (interfaces_file::LookUpVariable(stanza, variable, value)) {
                add(value);
            } else {
                // Marks the innermost open part only; at level 1 this makes the whole expansion
                // fail.
                partFound[level] = false;
            }
            i = close + 1;
        } else {
            add(std::string(1, c));
            ++i;
        }
    }
    // Fails on an unclosed "[[", a required variable without a value, or a template that added no
    // text.
    if (level != 1 || !partFound[1] || !added) {
        return 0;
    }
    // Every optional part was dropped, so there is nothing to run: success without calling the
    // executor.
    if (command.empty()) {
        return 1;
    }
    return executor(command) == 1 ? 1 : 0;
}

}  // namespace NetworkAbstractionLayerNs::InterfacesEngine
