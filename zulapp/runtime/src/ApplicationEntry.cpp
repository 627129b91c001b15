// main's steps before the start-up sequence: version, options, CPU masks,
// path overrides, the argument list, and their order.
#include "ApplicationEntry.hpp"

#include "Gos.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace application_entry {
namespace {

// Turns the command line into filled StartupParameters and folder paths, and gives an exit status
// when a value is bad or just the version was asked for. PrepareStartup drives the steps:
// ReadOptions looks arguments up in a table whose entry kind decides whether a value follows and
// how it is read. Numbers and masks are stored at once, while paths are only collected. A mask of
// 0 means not given, so CompleteCpuMasks and DefaultDeviceCpuMask run after the options and before
// SetUpRealTime receives the settings. The collected paths reach the shared FilesPaths state last,
// just before it is printed.
enum class Kind { Number, CpuList, Flag, Path };

// One row of the option table. The set function is null for Path rows and error is null for Flag
// and Path rows, so ReadOptions has to branch off on those kinds before it uses either field.
struct Option {
    const char* name;
    Kind kind;
    const char* error;
    void (*set)(StartupParameters& parameters, uint64_t value);
};

// Every option of the command line; the path options are applied later, in
// the fixed order of PathOverrides.
constexpr Option Options[] = {
    {"-tsto", Kind::Number, "Time Sensitive Communication timeout parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.timeSensitiveTimeoutMs = static_cast<uint32_t>(v); }},
    {"-to", Kind::Number, "Communication timeout parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.timeoutMs = static_cast<uint32_t>(v); }},
    {"-extra", Kind::Number, "Extra processing time parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.extraProcessingTime = static_cast<uint32_t>(v); }},
    {"-webserver", Kind::Number, "Web Server listening port parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.webServerPort = static_cast<uint32_t>(v); }},
    {"-llmnr", Kind::Number, "LLMNR Name Server listening port parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.llmnrPort = static_cast<uint32_t>(v); }},
    {"-mdns", Kind::Number, "mDNS Name Server listening port parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.mdnsPort = static_cast<uint32_t>(v); }},
    {"-telnet", Kind::Number, "Telnet Server listening port parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.telnetPort = static_cast<uint32_t>(v); }},
    {"-plc", Kind::Number, "PLC Server listening port parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.plcPort = static_cast<uint32_t>(v); }},
    {"-thrift", Kind::Number, "Thrift Server listening port parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.thriftPort = static_cast<uint32_t>(v); }},
    {"-packagebytes", Kind::Number, "Package bytes limit parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.packageBytesLimit = v; }},
    {"-callbytes", Kind::Number, "Arriving call bytes limit parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.arrivingCallBytes = v; }},
    {"-replybytes", Kind::Number, "Unsent reply bytes limit parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.unsentReplyBytes = v; }},
    {"-virqmask", Kind::CpuList, "Virtual IRQ Affinity mask parsing error!",
     [](StartupParameters& p, uint64_t v) { p.virqMask = v; }},
    {"-timermask", Kind::CpuList, "Timer Affinity mask parsing error!",
     [](StartupParameters& p, uint64_t v) { p.realTimeSettings.timerMask = v; }},
    {"-defaultmask", Kind::CpuList, "Default Affinity mask parsing error!",
     [](StartupParameters& p, uint64_t v) { p.realTimeSettings.defaultMask = v; }},
    {"-processingmask", Kind::CpuList, "Processing Affinity mask parsing error!",
     [](StartupParameters& p, uint64_t v) { p.data.processingMask = v; }},
    {"-maxspins", Kind::Number, "Adaptive Mutex max spinning parsing error!",
     [](StartupParameters& p, uint64_t v) { p.realTimeSettings.maxSpins = static_cast<uint32_t>(v); }},
    {"-norrclass", Kind::Flag, nullptr, [](StartupParameters& p, uint64_t) { p.realTimeSettings.schedulingPolicy = 0; }},
    {"-strictrt", Kind::Flag, nullptr, [](StartupParameters& p, uint64_t) { p.realTimeSettings.strictRealTime = 0; }},
    {"-no-strictrt", Kind::Flag, nullptr,
     [](StartupParameters& p, uint64_t) { p.realTimeSettings.strictRealTime = -1; }},
    {"-s", Kind::Flag, nullptr, [](StartupParameters& p, uint64_t) { p.rebootBySignal = 1; }},
    {"-e", Kind::Flag, nullptr, [](StartupParameters& p, uint64_t) { p.noCrashDump = 1; }},
    {"-fs", Kind::Path, nullptr, nullptr},
    {"-f", Kind::Path, nullptr, nullptr},
    {"-d", Kind::Path, nullptr, nullptr},
    {"-r", Kind::Path, nullptr, nullptr},
    {"-l", Kind::Path, nullptr, nullptr},
    {"-c", Kind::Path, nullptr, nullptr},
    {"-u", Kind::Path, nullptr, nullptr},
    {"-h", Kind::Path, nullptr, nullptr},
};

// Compares whole names, so "-f" does not match "-fs" whatever the table order. The result points
// into the constant table and stays valid; null means the argument is no known option.
const Option* FindOption(const char* argument) {
    for (const Option& option : Options) {
        if (std::strcmp(option.name, argument) == 0) {
            return &option;
        }
    }
    return nullptr;
}

// Position of a path option in the parallel arrays of PathOverrides, or -1. ReadOptions uses the
// result as an index without a check, so a Path row in the option table must also have its name in
// PathOverrides::Options.
int PathIndex(const char* name) {
    for (int i = 0; i < PathOverrides::Count; ++i) {
        if (std::strcmp(PathOverrides::Options[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

// Decimal digits as a number; values above limit stop counting at limit + 1.
bool ReadDecimal(const char*& p, uint32_t limit, uint32_t& value) {
    // At least one digit is required, which is how an empty item or a leading comma in a CPU list
    // gets rejected.
    if (*p < '0' || *p > '9') {
        return false;
    }
    uint32_t number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Accumulating stops once the limit is passed, yet the remaining digits are still
        // consumed. With limit 63, "9999" goes 9, 99 and stays there, so the number cannot
        // overflow and p still ends behind the digits.
        if (number <= limit) {
            number = number * 10 + static_cast<uint32_t>(*p - '0');
        }
    }
    value = number > limit ? limit + 1 : number;
    return true;
}

// Accepts 0 to 63, the bit positions of a 64-bit mask. A larger number comes back from ReadDecimal
// as 64 and fails the second test, which keeps the later shifts within the width of the type.
bool ReadCpu(const char*& p, uint32_t& cpu) { return ReadDecimal(p, 63, cpu) && cpu < 64; }

// First line of a kernel CPU-list file as a mask.
bool ReadCpuListFile(const std::string& path, uint64_t& mask, const char* accessError, const char* parseError) {
    std::string text;
    bool opened = false;
    // A file that cannot be opened and one without any content give the same access error; opened
    // is not looked at here.
    if (!ReadFirstLine(path, text, opened)) {
        std::puts(accessError);
        return false;
    }
    // Calling back() needs a non-empty string, which ReadFirstLine guarantees when it returns
    // true. A line holding just the newline is valid and parses to mask 0, as for a system with no
    // isolated CPU.
    if (text.back() != '\n') {
        text.push_back('\n');  // a last line without its newline
    }
    if (!ParseCpuList(text.c_str(), mask, '\n')) {
        std::puts(parseError);
        return false;
    }
    return true;
}

}  // namespace
}  // namespace application_entry

// Index i here and in Entries describes the same override, so both arrays change together: "-r" at
// index 3 sets ConfigFolder. The order is also the order in which ApplyPathOverrides applies them,
// whatever their order on the command line.
const char* const PathOverrides::Options[PathOverrides::Count] = {"-fs", "-f", "-d", "-r", "-l", "-c", "-u", "-h"};
const FilesPaths::Entry PathOverrides::Entries[PathOverrides::Count] = {
    FilesPaths::RootFolder, FilesPaths::AppFilesFolder, FilesPaths::AppDataFolder, FilesPaths::ConfigFolder,
    FilesPaths::LogFolder,  FilesPaths::CurrentFolder,  FilesPaths::UpdateFolder,  FilesPaths::HandoverFolder,
};

// Reads up to and including the first newline. False leaves line untouched, and opened then tells
// a file that did not open from one that gave no data.
bool ReadFirstLine(const std::string& path, std::string& line, bool& opened) {
    // The "e" asks for close-on-exec, so a program started meanwhile does not inherit the
    // descriptor.
    FILE* file = std::fopen(path.c_str(), "re");
    opened = file != nullptr;
    if (file == nullptr) {
        return false;
    }
    char* text = nullptr;
    std::size_t size = 0;
    const ssize_t length = ::getdelim(&text, &size, '\n', file);
    std::fclose(file);
    if (length > 0) {
        line.assign(text, static_cast<std::size_t>(length));
    }
    // getdelim allocates the buffer and may do so even when it reads nothing, so it is released on
    // both outcomes.
    std::free(text);
    return length > 0;
}

// Parses the kernel's list form: "1,3-5" gives bits 1, 3, 4 and 5 (0x3A), and "0-6:2" gives bits
// 0, 2, 4 and 6 (0x55). Text that starts with the terminator succeeds with mask 0. The mask is
// written only on success.
bool ParseCpuList(const char* text, uint64_t& mask, char terminator) {
    if (text == nullptr) {
        return false;
    }
    const char* p = text;
    uint64_t result = 0;
    // A string that ends before its terminator cannot be overrun: the closing null is neither a
    // digit nor a separator, so one of the checks below returns false.
    while (*p != terminator) {
        uint32_t first = 0;
        if (!application_entry::ReadCpu(p, first)) {
            return false;
        }
        if (*p == '-') {
            ++p;
            uint32_t last = 0;
            uint32_t step = 1;
            if (!application_entry::ReadCpu(p, last)) {
                return false;
            }
            if (*p == ':') {
                ++p;
                // A step of 0 would keep the loop below from ending. Steps above 64 are read as
                // 65, so adding one to a CPU number cannot wrap; from 64 up, just the first CPU of
                // the range is set.
                if (!application_entry::ReadDecimal(p, 64, step) || step == 0) {
                    return false;
                }
            }
            for (uint32_t cpu = first; cpu <= last; cpu += step) {
                result |= uint64_t{1} << cpu;
            }
        } else {
            result |= uint64_t{1} << first;
        }
        if (*p == ',') {
            ++p;
        } else if (*p != terminator) {
            return false;
        }
    }
    mask = result;
    return true;
}

// Decimal only, and the text must be used up to its end: for "12ms" the conversion stops at the m
// and the result is false, with value unchanged.
bool ParseNumber(const char* text, uint32_t& value) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// Looks at the arguments by themselves, without regard to the option before them, so "-v" in the
// place of a value counts too.
bool IsVersionRequested(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            return true;
        }
    }
    return false;
}

// Works from left to right, so a repeated option keeps its last value. On false, the options
// before the bad one are already stored in parameters.
bool ReadOptions(int argc, const char* const* argv, StartupParameters& parameters, PathOverrides& paths) {
    using namespace application_entry;
    for (int i = 1; i < argc; ++i) {
        const Option* option = FindOption(argv[i]);
        // An unknown option is reported and skipped without failing the start. Whether it had a
        // value is not known, so a following word is looked up as an option itself and reported as
        // well.
        if (option == nullptr) {
            std::printf("Unexpected option: %s\n", argv[i]);
            continue;
        }
        if (option->kind == Kind::Flag) {
            option->set(parameters, 0);
            continue;
        }
        // An option that needs a value and comes last fails as a bad value.
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (option->kind == Kind::Path) {
            if (value == nullptr) {
                std::printf("Missing path of option %s error!\n", option->name);
                return false;
            }
            // Keeps the pointer into argv rather than a copy, so argv has to outlive paths.
            paths.paths[PathIndex(option->name)] = value;
            continue;
        }
        uint32_t number = 0;
        uint64_t mask = 0;
        const bool ok = value != nullptr &&
                        (option->kind == Kind::Number ? ParseNumber(value, number) : ParseCpuList(value, mask, '\0'));
        if (!ok) {
            std::puts(option->error);
            return false;
        }
        option->set(parameters, option->kind == Kind::Number ? number : mask);
    }
    return true;
}

uint64_t ProcessCpuMask() { return GOS_get_process_cpu_mask(); }

// Picks at most two CPUs for the timer and virtual interrupt defaults: allowed 0x0F gives 0x03,
// allowed 0x02 gives 0x02. An empty allowed mask gives 0.
uint64_t DefaultDeviceCpuMask(uint64_t allowedCpus) {
    constexpr uint64_t FirstTwo = 3;
    if ((FirstTwo & allowedCpus) != 0) {
        return FirstTwo & allowedCpus;
    }
    // The process may use neither CPU 0 nor 1: its own first two stand in.
    const uint64_t lowest = allowedCpus & (~allowedCpus + 1);
    // Removing the lowest bit lets the same bit trick find the second one: allowed 0x34 gives
    // lowest 0x04, rest 0x30 and the result 0x14. With a single allowed CPU, rest is 0 and adds
    // nothing.
    const uint64_t rest = allowedCpus & ~lowest;
    return lowest | (rest & (~rest + 1));
}

// Fills in only masks that are still 0. When both were given, the CPU files are not read at all,
// so their absence does not matter; otherwise both must be readable, and a failure leaves the
// masks as they were.
bool CompleteCpuMasks(StartupParameters& parameters, const SystemFiles& files, uint64_t allowedCpus) {
    uint64_t& defaultMask = parameters.realTimeSettings.defaultMask;
    uint64_t& processingMask = parameters.data.processingMask;
    if (defaultMask != 0 && processingMask != 0) {
        return true;
    }
    uint64_t online = 0;
    uint64_t isolated = 0;
    if (!application_entry::ReadCpuListFile(files.onlineCpus, online, "Online cpu List accessing error!",
                                            "Online cpu list parsing error!") ||
        !application_entry::ReadCpuListFile(files.isolatedCpus, isolated, "Isolated cpu List accessing error!",
                                            "Isolated cpu list parsing error!")) {
        return false;
    }
    if (defaultMask == 0) {
        // Within the process's own affinity, so that taskset and cgroups hold
        // for every thread the program creates.
        const uint64_t available = online & ~isolated;
        const uint64_t allowed = available & allowedCpus;
        // With CPUs 0-7 online, 6-7 isolated and 0-3 allowed, this is 0x3F & 0x0F = 0x0F. If
        // nothing overlaps, the process's own affinity wins over avoiding isolated CPUs; the
        // online, non-isolated set is used only when that affinity is 0.
        defaultMask = allowed != 0 ? allowed : (allowedCpus != 0 ? allowedCpus : available);
    }
    // Has to follow the default mask, which it falls back on when no CPU is isolated. Isolated
    // CPUs are taken whole, without cutting them to allowedCpus.
    if (processingMask == 0) {
        processingMask = isolated != 0 ? isolated : defaultMask;
    }
    return true;
}

// Applies the overrides one at a time and stops at the first failure, leaving the earlier ones in
// place. An empty path counts as not given.
bool ApplyPathOverrides(const PathOverrides& paths) {
    for (int i = 0; i < PathOverrides::Count; ++i) {
        const char* path = paths.paths[i];
        if (path == nullptr || path[0] == '\0') {
            continue;
        }
        if (!FilesPaths::SetApplicationPath(PathOverrides::Entries[i], path)) {
            std::printf("Application path too long error: %s\n", PathOverrides::Options[i]);
            return false;
        }
        // The folders are worked out again after each override, so a failure shows up right after
        // the path that led to it. The entry reported is the first one whose path is empty, which
        // may be another than the one just set.
        if (!FilesPaths::ApplicationFolders()) {
            for (int entry = 0; entry < FilesPaths::EntryCount; ++entry) {
                if (FilesPaths::Path(static_cast<FilesPaths::Entry>(entry))[0] == '\0') {
                    std::printf("Application path too long error: %s\n",
                                FilesPaths::Name(static_cast<FilesPaths::Entry>(entry)));
                    break;
                }
            }
            return false;
        }
    }
    return true;
}

void PrintArgumentList() {
    std::puts("\nApplication Argument List");
    std::printf("- File system path       : %s\n", FilesPaths::RootFolderPath());
    std::printf("- Application files path : %s\n", FilesPaths::AppFilesFolderPath());
    std::printf("- Application data path  : %s\n", FilesPaths::AppDataFolderPath());
    std::printf("- Config. Files path     : %s\n", FilesPaths::ConfigFolderPath());
    std::printf("- Log path               : %s\n", FilesPaths::LogFolderPath());
    std::printf("- Current path           : %s\n", FilesPaths::CurrentFolderPath());
    std::printf("- Update path            : %s\n", FilesPaths::UpdateFolderPath());
    std::printf("- Handover path          : %s\n", FilesPaths::HandoverFolderPath());
    std::printf("\n");
}

// True means start-up can go on. False means end with exitStatus: 0 after printing the version, 1
// for a failure.
bool PrepareStartup(int argc, const char* const* argv, StartupParameters& parameters, const SystemFiles& files,
                    int& exitStatus) {
    parameters = StartupParameters{};
    // 0 until an option gives them: the defaults are completed below, within
    // the CPUs the process was started on.
    parameters.realTimeSettings.timerMask = 0;
    parameters.virqMask = 0;
    FilesPaths::ApplicationFolders();
    // Set ahead of the checks, so that the failure returns below need not set it themselves.
    exitStatus = 1;
    // Comes before the options are read, because "-v" is not in the option table and would be
    // reported as unexpected; a bad value elsewhere on the line does not prevent the version
    // either.
    if (IsVersionRequested(argc, argv)) {
        std::puts(ApplicationVersionText);
        exitStatus = 0;
        return false;
    }
    PathOverrides paths;
    if (!ReadOptions(argc, argv, parameters, paths) || !CompleteCpuMasks(parameters, files, ProcessCpuMask())) {
        return false;
    }
    RealTimeSettings& realTime = parameters.realTimeSettings;
    // Only a mask that was not given is derived from the process's CPUs; one from "-timermask" is
    // passed on without being cut to them.
    if (realTime.timerMask == 0) {
        realTime.timerMask = DefaultDeviceCpuMask(ProcessCpuMask());
    }
    if (parameters.virqMask == 0) {
        parameters.virqMask = DefaultDeviceCpuMask(ProcessCpuMask());
    }
    if (!SetUpRealTime(realTime, ReadSchedulingFacts())) {
        return false;
    }
    // A spin limit that is still 0 is measured here, after the real-time set-up; a non-zero
    // "-maxspins" skips the measurement.
    if (realTime.maxSpins == 0 && !CalibrateSpinLimit(realTime, files)) {
        return false;
    }
    if (!ApplyPathOverrides(paths)) {
        return false;
    }
    PrintArgumentList();
    exitStatus = 0;
    return true;
}
