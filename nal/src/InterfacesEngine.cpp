// The interfaces-file engine: commands run through the shell with the hook
// environment, the hook phases, the interface state file with its lock file,
// and the reconfiguration of one interface through the interfaces file.
#include "InterfacesEngine.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Gos.h"
#include "InterfacesFile.hpp"
#include "LogPrint.h"
#include "NalSystem.hpp"
#include "ZIDUD.FileUtilities.hpp"

namespace NetworkAbstractionLayerNs::InterfacesEngine {

using VivedOzuzoveDezezazudNs::FileUtilities;

namespace interfaces_engine {
namespace {

constexpr const char* StateFilePath = "/var/run/ifstate";
constexpr const char* StateLockPath = "/var/run/ifstate.new";
constexpr const char* SystemInterfacesPath = "/etc/network/interfaces";
constexpr int StateLockPauses = 31;

// The environment of every command the engine runs, rebuilt before each hook
// phase. Process-wide: one change runs at a time (the caller sees to that).
std::vector<std::string>& HookEnvironment() {
    static std::vector<std::string> environment;
    return environment;
}

// The text as one word of a shell command line.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

bool StartsWithAssignment(const std::string& line, const std::string& name) {
    return line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == '=';
}

// The path with its symbolic links followed (also a link whose target is
// missing, so a file written for the first time replaces the link's target).
std::string ResolveLinks(const std::string& path) {
    std::string resolved = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status {};
        if (lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            break;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(resolved.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            break;
        }
        std::string next(target, static_cast<size_t>(length));
        if (next[0] != '/') {
            std::string folder;
            std::string name;
            FileUtilities::SplitPath(resolved, folder, name);
            next = folder + next;
        }
        resolved = next;
    }
    return resolved;
}

// Writes the text to the open stream, flushes it, syncs it to storage and
// closes it; true when all of that succeeded.
bool WriteSyncClose(FILE* stream, const std::string& text) {
    bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    written = std::fflush(stream) == 0 && written;
    written = fsync(fileno(stream)) == 0 && written;
    return std::fclose(stream) == 0 && written;
}

// Takes the state file's lock file: exclusive creation, retried after growing
// pauses while another writer holds it, then taken over (a leftover of an
// aborted run). -1 when the final open fails.
int TakeStateLock(const std::string& lockPath) {
    auto createExclusive = [&] { return open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); };
    int descriptor = createExclusive();
    for (int pause = 0; descriptor < 0 && errno == EEXIST && pause < StateLockPauses; ++pause) {
        GOS_task_sleep_ns(static_cast<uint64_t>(pause) * 1000000u);
        descriptor = createExclusive();
    }
    if (descriptor < 0 && errno == EEXIST) {
        descriptor = createExclusive();
    }
    if (descriptor < 0 && errno != EEXIST) {
        RaiseConditionViolation("errno == EEXIST", __FILE__, __LINE__);
    }
    if (descriptor < 0) {
        descriptor = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    return descriptor;
}

bool UpdateStateFile(const std::string& interfaceName, bool up) {
    const std::string lockPath = SystemPath(StateLockPath);
    const int descriptor = TakeStateLock(lockPath);
    if (descriptor < 0) {
        return false;
    }
    FILE* stream = fdopen(descriptor, "w");
    if (stream == nullptr) {
        close(descriptor);
        unlink(lockPath.c_str());
        return false;
    }
    std::vector<std::string> lines = ReadInterfaceStates();
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        if (StartsWithAssignment(*line, interfaceName)) {
            lines.erase(line);
            break;
        }
    }
    if (up) {
        lines.push_back(interfaceName + "=" + interfaceName);
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    // A failed write leaves no lock file behind, so the next writer does not
    // wait for it.
    if (!WriteSyncClose(stream, text) || RenameResolved(lockPath, SystemPath(StateFilePath)) != 0) {
        unlink(lockPath.c_str());
        return false;
    }
    return true;
}

// The first of the three interfaces files that exists as a file.
std::string SourcePath(const InterfaceFiles& files) {
    for (const std::string& candidate :
         {files.dataInterfacesPath, files.defaultsInterfacesPath, SystemPath(SystemInterfacesPath)}) {
        if (!candidate.empty() && FileUtilities::Exists(candidate.c_str()) == FileUtilities::File) {
            return candidate;
        }
    }
    return {};
}

std::string ReadSource(const std::string& path) {
    FILE* configurationFile = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (configurationFile == nullptr) {
        RaiseConditionViolation("currentConfigurationFile != NULL", __FILE__, __LINE__);
    }
    std::string text;
    char block[4096];
    size_t count;
    while ((count = std::fread(block, 1, sizeof(block), configurationFile)) > 0) {
        text.append(block, count);
    }
    if (ferror(configurationFile) != 0) {
        RaiseConditionViolation("ferror(configurationFile) == 0", __FILE__, __LINE__);
    }
    std::fclose(configurationFile);
    return text;
}

std::string DottedText(const IPAddress& address) {
    const uint8_t* octets = address.GetOctets();
    return FormatDottedQuad(octets[3], octets[2], octets[1], octets[0]);
}

}  // namespace
}  // namespace interfaces_engine

std::string MakeEnvironmentEntry(const std::string& format, const std::string& name, const std::string& value) {
    std::string entry = format;
    size_t position = entry.find("%s");
    if (position != std::string::npos) {
        entry.replace(position, 2, name);
        position = entry.find("%s", position + name.size());
        if (position != std::string::npos) {
            entry.replace(position, 2, value);
        }
    }
    const size_t equals = entry.find('=');
    const size_t nameLength = equals == std::string::npos ? entry.size() : equals;
    std::string variable;
    for (size_t i = 0; i < nameLength; ++i) {
        const char c = entry[i];
        if (c == '-') {
            variable += '_';
        } else if (c >= 'a' && c <= 'z') {
            variable += static_cast<char>(c - 'a' + 'A');
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            variable += c;
        }
    }
    return variable + entry.substr(nameLength);
}

void SetHookEnvironment(const InterfaceStanza& stanza, const std::string& mode, const std::string& phase) {
    std::vector<std::string>& environment = interfaces_engine::HookEnvironment();
    environment.clear();
    for (const StanzaOption& option : stanza.options) {
        if (!IsMultiValued(option.name)) {
            environment.push_back(MakeEnvironmentEntry("IF_%s=%s", option.name, option.value));
        }
    }
    environment.push_back(MakeEnvironmentEntry("%s=%s", "IFACE", stanza.name));
    environment.push_back(MakeEnvironmentEntry("%s=%s", "ADDRFAM", stanza.family->name));
    environment.push_back(MakeEnvironmentEntry("%s=%s", "METHOD", stanza.method->name));
    environment.push_back(MakeEnvironmentEntry("%s=%s", "MODE", mode));
    environment.push_back(MakeEnvironmentEntry("%s=%s", "PHASE", phase));
    const SystemEnvironment system = GetSystemEnvironment();
    if (system.hasSearchPath) {
        environment.push_back(MakeEnvironmentEntry("%s=%s", "PATH", system.searchPath));
    }
}

std::vector<std::string> GetHookEnvironment() { return interfaces_engine::HookEnvironment(); }

int RunCommand(const std::string& command) {
    // Everything the child needs is made before vfork: the child only execs.
    std::string shell = GetSystemEnvironment().shell;
    std::string option = "-c";
    std::string text = command;
    std::vector<std::string> entries = interfaces_engine::HookEnvironment();
    std::vector<char*> environment;
    for (std::string& entry : entries) {
        environment.push_back(entry.data());
    }
    environment.push_back(nullptr);
    char* arguments[] = {shell.data(), option.data(), text.data(), nullptr};

    std::fflush(nullptr);
    const pid_t child = vfork();
    if (child < 0) {
        return 0;
    }
    if (child == 0) {
        execve(arguments[0], arguments, environment.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 0;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int CheckCommand(const std::string&) { return 1; }

bool RunHookScripts(const InterfaceStanza& stanza, const std::string& phase) {
    for (const StanzaOption& option : stanza.options) {
        if (option.name == phase && RunCommand(option.value) != 1) {
            return false;
        }
    }
    return RunCommand("run-parts " + interfaces_engine::ShellQuoted(SystemPath("/etc/network/if-" + phase + ".d"))) ==
           1;
}

std::vector<std::string> ReadInterfaceStates() {
    std::vector<std::string> lines;
    FILE* stream = std::fopen(SystemPath(interfaces_engine::StateFilePath).c_str(), "r");
    if (stream == nullptr) {
        return lines;
    }
    std::string line;
    int c;
    bool pending = false;
    while ((c = std::fgetc(stream)) != EOF) {
        if (c == '\n') {
            lines.push_back(line.substr(0, line.find_first_of(" \t")));
            line.clear();
            pending = false;
        } else {
            line += static_cast<char>(c);
            pending = true;
        }
    }
    if (pending) {
        lines.push_back(line.substr(0, line.find_first_of(" \t")));
    }
    std::fclose(stream);
    return lines;
}

bool IsRecordedUp(const std::string& name) {
    for (const std::string& line : ReadInterfaceStates()) {
        if (interfaces_engine::StartsWithAssignment(line, name)) {
            return true;
        }
    }
    return false;
}

int RenameResolved(const std::string& sourcePath, const std::string& targetPath) {
    return std::rename(interfaces_engine::ResolveLinks(sourcePath).c_str(),
                       interfaces_engine::ResolveLinks(targetPath).c_str());
}

bool IfUpDown(const std::string& interfaceName, InterfacesFile& file, bool up) {
    auto stanzaPosition = file.stanzas.begin();
    while (stanzaPosition != file.stanzas.end() && stanzaPosition->name != interfaceName) {
        ++stanzaPosition;
    }
    if (stanzaPosition == file.stanzas.end()) {
        return false;
    }
    const InterfaceStanza& stanza = *stanzaPosition;
    const ConfigMethod& method = *stanza.method;
    if (up) {
        if (method.up(stanza, CheckCommand) == 0) {
            return false;
        }
        SetHookEnvironment(stanza, "start", "pre-up");
        if (!RunHookScripts(stanza, "pre-up") || method.up(stanza, RunCommand) == 0) {
            return false;
        }
        SetHookEnvironment(stanza, "start", "post-up");
        if (!RunHookScripts(stanza, "up")) {
            return false;
        }
    } else {
        if (method.down(stanza, CheckCommand) == 0) {
            return false;
        }
        SetHookEnvironment(stanza, "stop", "pre-down");
        if (!RunHookScripts(stanza, "down") || method.down(stanza, RunCommand) == 0) {
            return false;
        }
        SetHookEnvironment(stanza, "stop", "post-down");
        if (!RunHookScripts(stanza, "post-down")) {
            return false;
        }
        file.stanzas.erase(stanzaPosition);
    }
    return interfaces_engine::UpdateStateFile(interfaceName, up);
}

bool Reconfigure(INetIFace& iface, const InterfaceFiles& files, NetIFaceConfiguration& stored,
                 const NetIFaceConfiguration& cfg) {
    using namespace interfaces_engine;
    const std::string name = iface.GetName();
    if (files.dataInterfacesPath.empty()) {
        return false;  // nowhere to save the change
    }
    NetIFaceConfiguration live;
    if (iface.GetHWConfiguration(live)) {
        stored.index = live.index;
        stored.isUp = live.isUp;
        stored.productName = live.productName;
        stored.name = live.name;
    }

    const std::string sourcePath = SourcePath(files);
    InterfacesFile file;
    std::string error;
    if (!file.Parse(ReadSource(sourcePath), error)) {
        LogPrint("Interfaces file \"%s\" refused (%s); the interface \"%s\" is left as it is",
                 sourcePath.c_str(), error.c_str(), name.c_str());
        return false;
    }

    // The new stanza is made and checked before the old one is taken down, so
    // a request that cannot be applied leaves the interface running.
    InterfaceStanza stanza;
    stanza.family = &InetFamily();
    stanza.name = name;
    if (cfg.dhcp > 1) {
        return false;
    }
    stanza.method = &stanza.family->methods[cfg.dhcp];
    if (cfg.dhcp == 0) {
        stanza.options.push_back({"address", DottedText(cfg.address)});
        stanza.options.push_back({"broadcast", "+"});
        stanza.options.push_back({"netmask", DottedText(cfg.netmask)});
        const std::string gateway = DottedText(cfg.gateway);
        if (gateway != "0.0.0.0") {
            stanza.options.push_back({"gateway", gateway});
        }
    }
    if (cfg.isUp && stanza.method->up(stanza, CheckCommand) == 0) {
        return false;
    }

    if (IsRecordedUp(name)) {
        if (!IfUpDown(name, file, false)) {
            return false;
        }
        stored.isUp = false;
    }
    // Stanzas of the interface still in the list were not active (it was not
    // recorded as up): the new stanza replaces them, so that the up phase and
    // the next start-up use it rather than an old one ahead of it.
    std::erase_if(file.stanzas, [&](const InterfaceStanza& earlier) { return earlier.name == name; });
    file.stanzas.push_back(stanza);
    stored.dhcp = cfg.dhcp;
    if (cfg.dhcp == 0) {
        stored.address = cfg.address;
        stored.netmask = cfg.netmask;
        // Without a gateway option the interface has no default route: the
        // stored record says so instead of keeping the previous gateway.
        stored.gateway = cfg.gateway;
    }

    if (cfg.isUp) {
        if (!IfUpDown(name, file, true)) {
            return false;
        }
        stored.isUp = cfg.isUp;
    }

    const std::string temporaryPath = files.dataInterfacesPath + ".new";
    FILE* stream = FileUtilities::CreateFile(temporaryPath.c_str(), true);
    if (stream == nullptr) {
        return false;
    }
    if (!WriteSyncClose(stream, file.Write())) {
        unlink(temporaryPath.c_str());
        return false;
    }
    return RenameResolved(temporaryPath, files.dataInterfacesPath) == 0;
}

}  // namespace NetworkAbstractionLayerNs::InterfacesEngine
