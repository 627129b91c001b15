// The built program run with argument lists: exit status and standard output.
#include "ApplicationEntry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProgramTestSupport.h"

namespace zulapp_program_test {

namespace {

std::string ArgumentList(const std::string& root, const std::string& files, const std::string& data,
                         const std::string& config, const std::string& log, const std::string& current,
                         const std::string& update, const std::string& handover) {
    return "\nApplication Argument List\n"
           "- File system path       : " + root + "\n"
           "- Application files path : " + files + "\n"
           "- Application data path  : " + data + "\n"
           "- Config. Files path     : " + config + "\n"
           "- Log path               : " + log + "\n"
           "- Current path           : " + current + "\n"
           "- Update path            : " + update + "\n"
           "- Handover path          : " + handover + "\n\n";
}

const std::string DefaultList =
    ArgumentList("./", "./AppFiles", "./AppData", "./../.config", "./log", "./.current", "./.update", "./.handover");
// Run outside a simulated tree, the start-up finds no device information.
const std::string NotStarted =
    "Bios initialization OK.\n"
    "Gos initialization OK.\n"
    "Timer initialization OK.\n"
    "SystemTimer initialization OK.\n"
    "CommDrv initialization OK.\n"
    "ReservedArea initialization error!\n";

// The argument lists that end before the start-up sequence, or run into it.
// Cases that do not test the scheduling right pass -norrclass, so they also
// pass for a user without it; -maxspins 100 skips the calibration; the runs
// that reach the start-up pass -no-strictrt, as a user's locked-memory limit
// may refuse locking every page.
TEST(ZulappProgram, ArgumentTable) {
    const std::string longPath(300, 'p');
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    } cases[] = {
        {{"-v"}, 0, "1.5.0+6\n"},
        {{"-webserver", "abc", "-v"}, 0, "1.5.0+6\n"},
        {{"-foo", "-v", "-bar"}, 0, "1.5.0+6\n"},
        {{"-webserver", "abc"}, 1, "Web Server listening port parsing error!\n"},
        {{"-tsto", "1x"}, 1, "Time Sensitive Communication timeout parsing error!\n"},
        {{"-to", "x"}, 1, "Communication timeout parsing error!\n"},
        {{"-extra", "5 "}, 1, "Extra processing time parsing error!\n"},
        {{"-llmnr", "0x10"}, 1, "LLMNR Name Server listening port parsing error!\n"},
        {{"-mdns", "1.5"}, 1, "mDNS Name Server listening port parsing error!\n"},
        {{"-telnet", "t"}, 1, "Telnet Server listening port parsing error!\n"},
        {{"-plc", "p"}, 1, "PLC Server listening port parsing error!\n"},
        {{"-thrift", "-"}, 1, "Thrift Server listening port parsing error!\n"},
        {{"-virqmask", "64"}, 1, "Virtual IRQ Affinity mask parsing error!\n"},
        {{"-timermask", "0-3:0"}, 1, "Timer Affinity mask parsing error!\n"},
        {{"-defaultmask", "1;2"}, 1, "Default Affinity mask parsing error!\n"},
        {{"-processingmask", "0-"}, 1, "Processing Affinity mask parsing error!\n"},
        {{"-maxspins", "many"}, 1, "Adaptive Mutex max spinning parsing error!\n"},
        // A value option that comes last fails as its bad value.
        {{"-norrclass", "-to"}, 1, "Communication timeout parsing error!\n"},
        {{"-norrclass", "-maxspins", "100", "-fs"}, 1, "Missing path of option -fs error!\n"},
        // The first bad value ends the walk; unknown arguments before it are reported.
        {{"-x", "-to", "bad", "-webserver", "bad"}, 1, "Unexpected option: -x\nCommunication timeout parsing error!\n"},
        {{"-norrclass", "-no-strictrt", "-maxspins", "100"}, 255, DefaultList + NotStarted},
        {{"-foo", "-norrclass", "-webserver", "", "-maxspins", "100", "-s", "-e", "-strictrt", "-no-strictrt",
          "-timermask", "", "-defaultmask", "4-7", "-processingmask", "2,3", "-virqmask", "0-63:2"},
         255,
         "Unexpected option: -foo\n" + DefaultList + NotStarted},
        {{"-norrclass", "-no-strictrt", "-maxspins", "100", "-fs", "/data", "-f", "/opt/files"},
         255,
         ArgumentList("/data/", "/opt/files/", "/data/AppData", "/data/../.config", "/data/log", "/data/.current",
                      "/data/.update", "/data/.handover") +
             NotStarted},
        // Overrides apply in their fixed order, whatever the order given; an empty path is no override.
        {{"-norrclass", "-no-strictrt", "-maxspins", "100", "-h", "/ho", "-u", "/up", "-c", "/cur", "-l", "", "-r", "/cfg", "-d",
          "/var/app", "-fs", "/data"},
         255,
         ArgumentList("/data/", "/data/AppFiles", "/var/app/", "/cfg/", "/data/log", "/cur/", "/up/", "/ho/") +
             NotStarted},
        {{"-norrclass", "-maxspins", "100", "-fs", longPath}, 1, "Application path too long error: -fs\n"},
        {{"-norrclass", "-maxspins", "100", "-fs", std::string(250, 'r')},
         1,
         "Application path too long error: TemplatesFolderPath\n"},
    };
    for (const Case& c : cases) {
        const std::string command = ProgramCommand(c.arguments);
        const Outcome run = RunCommand(command);
        EXPECT_EQ(run.status, c.status) << command;
        EXPECT_EQ(WithoutLogStamps(run.output), c.output) << command;
    }
}

TEST(ZulappProgram, CalibratesTheSpinLimitWhenNoneIsGiven) {
    uint64_t kHz = 0;
    if (!ReadCpuFrequencyKHz(SystemFiles{}, kHz)) {
        GTEST_SKIP() << "this machine shows the program no CPU frequency (no cpufreq in sysfs; "
                        "the 'cpu MHz' of /proc/cpuinfo stands in only on x86)";
    }
    for (const char* spins : {"0", ""}) {
        const Outcome run = RunCommand(ProgramCommand({"-norrclass", "-no-strictrt", "-maxspins", spins}));
        EXPECT_EQ(run.status, 255) << spins;
        EXPECT_EQ(WithoutLogStamps(run.output), DefaultList + NotStarted) << spins;
    }
}

// Without CAP_SYS_NICE: the test process's own lack of it, or capsh dropping it.
TEST(ZulappProgram, RoundRobinNeedsTheSchedulingRight) {
    std::string withoutNice;
    if (HasSysNice()) {
        if (!HaveCapsh()) {
            GTEST_SKIP() << "capsh (libcap2-bin) is not installed";
        }
        withoutNice = "capsh --drop=cap_sys_nice -- -c 'exec \"$0\" \"$@\"' ";
        if (RunCommand(withoutNice + "true").status != 0) {
            GTEST_SKIP() << "capsh cannot drop CAP_SYS_NICE here";
        }
    }
    Outcome run = RunCommand(ProgramCommand({"-maxspins", "100"}, withoutNice));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "Scheduling class not permitted error!\n");

    run = RunCommand(ProgramCommand({"-maxspins", "100", "-norrclass", "-no-strictrt"}, withoutNice));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(WithoutLogStamps(run.output), DefaultList + NotStarted);
}

TEST(ZulappProgram, RoundRobinWithTheSchedulingRight) {
    if (!HasSysNice()) {
        GTEST_SKIP() << "the test process lacks CAP_SYS_NICE";
    }
    const Outcome run = RunCommand(ProgramCommand({"-maxspins", "100", "-no-strictrt"}));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(WithoutLogStamps(run.output), DefaultList + NotStarted);
}

}  // namespace

}  // namespace zulapp_program_test
