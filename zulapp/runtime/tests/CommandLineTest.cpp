// The command line, the CPU masks, the real-time limits and the calibration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApplicationEntry.hpp"
#include "TestFiles.hpp"

namespace command_line_test {

namespace {

// Follows the start-up parameters from the argument texts to their final values. Numbers and CPU
// lists are parsed first, ReadOptions stores them in a StartupParameters, and later steps fill in
// what was not given: the CPU masks, the real-time limits and the spin limit. PrepareStartup runs
// these together and is tested last. System files and scheduling rights are passed in as paths and
// structs, so most tests supply their own. Errors are printed to standard output, so the tests
// capture it and compare the text.
TEST(ParseCpuList, Table) {
    // Ranges are inclusive and the number after a colon is a stride. "0-3,5,8-15:2" gives bits 0
    // to 3 (0xF), bit 5 (0x20) and bits 8, 10, 12 and 14 (0x5500), together 0x552F. A stride
    // longer than the range keeps just its first CPU, and a reversed range such as "5-2" is
    // accepted but adds nothing.
    struct Case {
        std::string text;
        // The list must end exactly at this character: "0-3" fails when a newline is expected, and
        // "0-3\n" fails when the end of the string is. The kernel's files end in a newline, an
        // argument does not.
        char terminator;
        bool ok;
        // One bit per CPU, so 63 is the highest number accepted; "64" and "0-64" are refused, not
        // cut off.
        uint64_t mask;
    } cases[] = {
        {"0-3,5,8-15:2", '\0', true, 0x552F},
        {"", '\0', true, 0},
        {"\n", '\n', true, 0},
        {"0-7\n", '\n', true, 0xFF},
        {"3", '\0', true, 0x8},
        {"1,", '\0', true, 0x2},
        {"5-2", '\0', true, 0},
        {"0-63", '\0', true, ~uint64_t{0}},
        {"63", '\0', true, uint64_t{1} << 63},
        {"0-63:21", '\0', true, (uint64_t{1} << 0) | (uint64_t{1} << 21) | (uint64_t{1} << 42) | (uint64_t{1} << 63)},
        {"0-9:100", '\0', true, 0x1},
        {"64", '\0', false, 0},
        {"0-64", '\0', false, 0},
        {"99999999999999999999999", '\0', false, 0},
        {"0-3:0", '\0', false, 0},
        {"0-3:", '\0', false, 0},
        {"0-", '\0', false, 0},
        {"-1", '\0', false, 0},
        {",1", '\0', false, 0},
        {"1,,2", '\0', false, 0},
        {"1;2", '\0', false, 0},
        {" 1", '\0', false, 0},
        {"0-3", '\n', false, 0},
        {"0-3\n", '\0', false, 0},
    };
    for (const Case& c : cases) {
        // A refused list must leave the caller's mask as it was, so the old value has to show
        // again. For accepted empty lists it proves that 0 was really written.
        uint64_t mask = 0xDEAD;
        EXPECT_EQ(ParseCpuList(c.text.c_str(), mask, c.terminator), c.ok) << c.text;
        EXPECT_EQ(mask, c.ok ? c.mask : 0xDEAD) << c.text;
    }
}

TEST(ParseNumber, Table) {
    // Empty text counts as 0, but a lone blank is refused. Leading blanks and a sign are allowed,
    // while anything after the digits is not. The result keeps the low 32 bits: "-1" becomes
    // 0xFFFFFFFF and "4294967296", which is 2 to the power of 32, becomes 0.
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0", true, 0},        {"", true, 0},           {"80", true, 80},         {"  42", true, 42},
        {"+7", true, 7},       {"-1", true, 0xFFFFFFFF}, {"4294967296", true, 0},  {"abc", false, 0},
        {"12abc", false, 0},   {"5 ", false, 0},        {" ", false, 0},          {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        // No accepted row expects 99, so finding it afterwards shows that a refused text did not
        // touch the value.
        uint32_t value = 99;
        EXPECT_EQ(ParseNumber(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 99u) << c.text;
    }
}

// Puts a program name first, in the place of argv[0]. Only the pointers are copied; the callers
// pass string literals, which outlive the vector.
std::vector<const char*> Arguments(std::initializer_list<const char*> list) {
    std::vector<const char*> arguments{"zulapp"};
    arguments.insert(arguments.end(), list);
    return arguments;
}

TEST(ReadOptions, SetsEveryFieldAndLaterOptionsWin) {
    // Three options come twice: -to with 2 and then 20, -d with /a and then /b, and -webserver
    // with 4 and then an empty text. The checks below expect the second of each.
    const auto arguments = Arguments({"-tsto", "1", "-to", "2", "-extra", "3", "-webserver", "4", "-llmnr", "5",
                                      "-mdns", "6", "-telnet", "7", "-plc", "8", "-thrift", "9", "-packagebytes", "1000", "-callbytes", "2000", "-replybytes", "3000", "-virqmask", "4",
                                      "-timermask", "5", "-defaultmask", "6-7", "-processingmask", "8", "-maxspins",
                                      "11", "-norrclass", "-no-strictrt", "-s", "-e", "-to", "20", "-d", "/a",
                                      "-d", "/b", "-webserver", ""});
    StartupParameters p;
    PathOverrides paths;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ReadOptions(static_cast<int>(arguments.size()), arguments.data(), p, paths));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p.data.timeSensitiveTimeoutMs, 1u);
    EXPECT_EQ(p.data.timeoutMs, 20u);
    EXPECT_EQ(p.data.extraProcessingTime, 3u);
    // The empty text parses as the number 0 and replaces the 4 given earlier; it does not bring
    // back the default port 80.
    EXPECT_EQ(p.data.webServerPort, 0u);
    EXPECT_EQ(p.data.llmnrPort, 5u);
    EXPECT_EQ(p.data.mdnsPort, 6u);
    EXPECT_EQ(p.data.telnetPort, 7u);
    EXPECT_EQ(p.data.plcPort, 8u);
    EXPECT_EQ(p.data.thriftPort, 9u);
    EXPECT_EQ(p.data.packageBytesLimit, 1000u);
    EXPECT_EQ(p.data.arrivingCallBytes, 2000u);
    EXPECT_EQ(p.data.unsentReplyBytes, 3000u);
    // The mask options take CPU lists, not mask values: "4" is CPU 4, so 1 << 4 = 0x10, and "6-7"
    // is 0x40 + 0x80 = 0xC0.
    EXPECT_EQ(p.virqMask, 0x10u);
    EXPECT_EQ(p.realTimeSettings.timerMask, 0x20u);
    EXPECT_EQ(p.realTimeSettings.defaultMask, 0xC0u);
    EXPECT_EQ(p.data.processingMask, 0x100u);
    EXPECT_EQ(p.realTimeSettings.maxSpins, 11u);
    // -norrclass replaces the default policy 2, and -no-strictrt gives -1, which stays distinct
    // from the 0 found when that option is absent.
    EXPECT_EQ(p.realTimeSettings.schedulingPolicy, 0);
    EXPECT_EQ(p.realTimeSettings.strictRealTime, -1);
    EXPECT_EQ(p.rebootBySignal, 1);
    EXPECT_EQ(p.noCrashDump, 1);
    EXPECT_STREQ(paths.paths[2], "/b");
    // A path that no option overrides stays null, which tells it apart from one that was given.
    EXPECT_EQ(paths.paths[0], nullptr);
}

TEST(ReadOptions, DefaultsWithoutOptions) {
    const auto arguments = Arguments({});
    StartupParameters p;
    PathOverrides paths;
    ASSERT_TRUE(ReadOptions(static_cast<int>(arguments.size()), arguments.data(), p, paths));
    EXPECT_EQ(p.data.timeoutMs, 5000u);
    EXPECT_EQ(p.data.timeSensitiveTimeoutMs, 500u);
    EXPECT_EQ(p.data.webServerPort, 80u);
    EXPECT_EQ(p.data.thriftPort, 40000u);
    EXPECT_EQ(p.data.packageBytesLimit, 256ull * 1024 * 1024);
    EXPECT_EQ(p.data.arrivingCallBytes, 128ull * 1024 * 1024);
    // CPUs 0 and 1, whatever the process may use. PrepareStartup later fits an option that was not
    // given to the process's own CPUs.
    EXPECT_EQ(p.virqMask, 3u);
    EXPECT_EQ(p.realTimeSettings.schedulingPolicy, 2);
    EXPECT_EQ(p.realTimeSettings.strictRealTime, 0);
    EXPECT_EQ(p.realTimeSettings.maxSpins, 0u);
    EXPECT_EQ(p.deviceInformation.trainParameters.xAugmentationStepCount, 8u);
    EXPECT_FLOAT_EQ(p.deviceInformation.trainParameters.tolerance, 0.00001f);
}

class CpuMasks : public testing::Test {
protected:
    void SetUp() override {
        // The file names are appended directly, so the path has to end in a separator for the
        // files to lie inside the folder that TearDown removes.
        folder = TestFiles::MakeFolder("cpumasks");
        files.onlineCpus = folder + "online";
        files.isolatedCpus = folder + "isolated";
    }
    void TearDown() override { TestFiles::Remove(folder); }

    // Output and result of one completion with the given file contents (null: no file).
    bool Complete(const char* online, const char* isolated, uint64_t allowed, std::string& output) {
        // Files of an earlier call go first, otherwise a null argument would still find the old
        // contents. Removing a file that does not exist merely fails, and that result is ignored.
        std::remove(files.onlineCpus.c_str());
        std::remove(files.isolatedCpus.c_str());
        if (online != nullptr) {
            TestFiles::Write(files.onlineCpus, online);
        }
        if (isolated != nullptr) {
            TestFiles::Write(files.isolatedCpus, isolated);
        }
        testing::internal::CaptureStdout();
        const bool ok = CompleteCpuMasks(parameters, files, allowed);
        output = testing::internal::GetCapturedStdout();
        return ok;
    }

    std::string folder;
    SystemFiles files;
    // Kept from one Complete to the next, so a test can set masks beforehand or build on an
    // earlier result. A test that wants a fresh start must assign a new object.
    StartupParameters parameters;
};

TEST_F(CpuMasks, CompletedFromTheKernelLists) {
    // The default mask is the online CPUs without the isolated ones, limited to the allowed ones.
    // Online 0-7 without 6-7 is 0x3F, and with 0xF0 allowed that leaves 0x30. The processing mask
    // is the isolated CPUs, or the default mask if there are none. Isolated CPUs are not limited
    // to the allowed ones: the last row allows 0x8 and still expects 0xC.
    struct Case {
        const char* online;
        const char* isolated;
        uint64_t allowed;
        uint64_t defaultMask;
        uint64_t processingMask;
    } cases[] = {
        {"0-3\n", "\n", ~uint64_t{0}, 0xF, 0xF},
        {"0-3\n", "2-3\n", ~uint64_t{0}, 0x3, 0xC},
        {"0-3", "2-3", ~uint64_t{0}, 0x3, 0xC},
        // Limited to the process's affinity (taskset, cgroups).
        {"0-7\n", "\n", 0x30, 0x30, 0x30},
        {"0-7\n", "6-7\n", 0xF0, 0x30, 0xC0},
        // None of the default CPUs is allowed: the allowed ones are used.
        {"0-3\n", "2-3\n", 0x8, 0x8, 0xC},
    };
    for (const Case& c : cases) {
        // Masks that are already set are kept, so without this reset the second row would see the
        // results of the first.
        parameters = StartupParameters{};
        std::string output;
        ASSERT_TRUE(Complete(c.online, c.isolated, c.allowed, output)) << c.online << " / " << c.isolated;
        EXPECT_EQ(output, "");
        EXPECT_EQ(parameters.realTimeSettings.defaultMask, c.defaultMask) << c.online << " / " << c.isolated;
        EXPECT_EQ(parameters.data.processingMask, c.processingMask) << c.online << " / " << c.isolated;
    }
}

TEST_F(CpuMasks, GivenMasksAreKeptAndTheFilesOnlyReadWhenOneIsMissing) {
    std::string output;
    parameters.realTimeSettings.defaultMask = 0xF0;
    parameters.data.processingMask = 0xC;
    // With both masks given, neither file has to exist, and the allowed mask 0x1 does not cut the
    // given 0xF0.
    ASSERT_TRUE(Complete(nullptr, nullptr, 0x1, output));
    EXPECT_EQ(parameters.realTimeSettings.defaultMask, 0xF0u);
    EXPECT_EQ(parameters.data.processingMask, 0xCu);

    // A mask of 0 means not given, so this call needs the files again, even though the default
    // mask is still set.
    parameters.data.processingMask = 0;
    EXPECT_FALSE(Complete("0-3\n", nullptr, ~uint64_t{0}, output));
    EXPECT_EQ(output, "Isolated cpu List accessing error!\n");
    ASSERT_TRUE(Complete("0-3\n", "\n", ~uint64_t{0}, output));
    EXPECT_EQ(parameters.realTimeSettings.defaultMask, 0xF0u);
    // No CPU is isolated, so the processing mask takes the default mask. That is the given 0xF0,
    // not the online 0xF.
    EXPECT_EQ(parameters.data.processingMask, 0xF0u);
}

TEST_F(CpuMasks, FileErrors) {
    // A file that is absent or has no line at all is an accessing error; a line that was read but
    // refused as a CPU list is a parsing error. "2-64" is refused because a mask ends at CPU 63. A
    // lone newline is a valid empty list.
    struct Case {
        const char* online;
        const char* isolated;
        const char* output;
    } cases[] = {
        {nullptr, "\n", "Online cpu List accessing error!\n"},
        {"", "\n", "Online cpu List accessing error!\n"},
        {"0-3x\n", "\n", "Online cpu list parsing error!\n"},
        {"0-3\n", nullptr, "Isolated cpu List accessing error!\n"},
        {"0-3\n", "", "Isolated cpu List accessing error!\n"},
        {"0-3\n", "2-64\n", "Isolated cpu list parsing error!\n"},
    };
    for (const Case& c : cases) {
        parameters = StartupParameters{};
        std::string output;
        EXPECT_FALSE(Complete(c.online, c.isolated, ~uint64_t{0}, output));
        EXPECT_EQ(output, c.output);
    }
}

TEST(RealTimeSetUp, RightsAndLimits) {
    constexpr uint64_t Unlimited = UINT64_MAX;
    // A real-time limit caps the highest priority: 50 gives 50, and 200 stays at 99. A nice limit
    // n allows values down to 20 - n: 25 gives -5, and 45 would give -25 but stops at -20. A limit
    // of 0 sets no bound when the right is held; without the right the nice value can then go no
    // lower than the current one.
    struct Case {
        const char* name;
        bool capabilitiesRead;
        bool hasSysNice;
        // With policy 2 a missing right is an error; with policy 0 the set-up goes on without it.
        int32_t policy;
        bool limitsRead;
        uint64_t rtLimit;
        uint64_t niceLimit;
        bool ok;
        const char* output;
        int32_t rtMax;
        int32_t niceMin;
    } cases[] = {
        {"right, no limits", true, true, 2, true, 0, 0, true, "", 99, -20},
        {"right, unlimited", true, true, 2, true, Unlimited, Unlimited, true, "", 99, -20},
        {"right, limits", true, true, 2, true, 50, 25, true, "", 50, -5},
        {"nice limit 20 allows 0", true, true, 2, true, 0, 20, true, "", 99, 0},
        {"limits beyond the ranges", true, true, 2, true, 200, 45, true, "", 99, -20},
        {"no right, round-robin", true, false, 2, true, 0, 0, false, "Scheduling class not permitted error!\n", 0, 0},
        {"no right, optional", true, false, 0, true, 0, 0, true, "", 99, 5},
        {"no right, optional, nice limit", true, false, 0, true, 10, 10, true, "", 10, 10},
        {"capabilities unreadable", false, false, 0, true, 0, 0, false, "Reading capabilities error!\n", 0, 0},
        {"limits unreadable", true, true, 2, false, 0, 0, false, "User limit accessing error!\n", 0, 0},
    };
    for (const Case& c : cases) {
        SchedulingFacts facts;
        facts.capabilitiesRead = c.capabilitiesRead;
        facts.hasSysNice = c.hasSysNice;
        facts.rrPriorityMin = 1;
        facts.rrPriorityMax = 99;
        // Shows up as the lowest nice value in the row with neither the right nor a nice limit.
        facts.currentNice = 5;
        facts.limitsRead = c.limitsRead;
        facts.rtPriorityLimit = c.rtLimit;
        facts.niceLimit = c.niceLimit;
        RealTimeSettings settings;
        settings.schedulingPolicy = c.policy;
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetUpRealTime(settings, facts), c.ok) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.name;
        // These two bounds are expected in the failing rows too, while the other two are compared
        // only after success.
        EXPECT_EQ(settings.rtPriorityMin, 1) << c.name;
        EXPECT_EQ(settings.niceMax, 19) << c.name;
        if (c.ok) {
            EXPECT_EQ(settings.rtPriorityMax, c.rtMax) << c.name;
            EXPECT_EQ(settings.niceMin, c.niceMin) << c.name;
        }
    }
}

TEST(RealTimeSetUp, FactsOfThisProcess) {
    // Reads the real process instead of prepared facts. The range 1 to 99 is that of round-robin
    // scheduling on Linux.
    const SchedulingFacts facts = ReadSchedulingFacts();
    EXPECT_TRUE(facts.capabilitiesRead);
    EXPECT_TRUE(facts.limitsRead);
    EXPECT_EQ(facts.rrPriorityMin, 1);
    EXPECT_EQ(facts.rrPriorityMax, 99);
}

class SpinCalibration : public testing::Test {
protected:
    void SetUp() override {
        folder = TestFiles::MakeFolder("spins");
        files.cpuInfoCurFreq = folder + "cpuinfo_cur_freq";
        files.scalingCurFreq = folder + "scaling_cur_freq";
        files.cpuInfo = folder + "cpuinfo";
    }
    void TearDown() override { TestFiles::Remove(folder); }

    std::string folder;
    SystemFiles files;
};

TEST_F(SpinCalibration, CpuFrequencyFiles) {
    // The sources are tried in order, and the first file that exists decides: an empty
    // current-frequency file fails although the scaling file has a value. The cpuinfo text is in
    // MHz, so 2000.000 becomes 2000000 kHz, and it is not used on aarch64. A frequency of 0 counts
    // as a failure.
    struct Case {
        const char* name;
        const char* current;
        const char* scaling;
        const char* cpuInfo;
        bool ok;
        uint64_t kHz;
    } cases[] = {
        {"current frequency", "1800000\n", "1200000\n", nullptr, true, 1800000},
        {"scaling frequency", nullptr, "1200000\n", nullptr, true, 1200000},
        {"current file without a line", "", "1200000\n", nullptr, false, 0},
        {"zero frequency", "0\n", nullptr, nullptr, false, 0},
#if defined(__aarch64__)
        {"no cpufreq", nullptr, nullptr, "cpu MHz\t: 2000.000\n", false, 0},
#else
        {"no cpufreq: the PC's stand-in", nullptr, nullptr, "cpu MHz\t: 2000.000\n", true, 2000000},
#endif
        {"nothing", nullptr, nullptr, nullptr, false, 0},
    };
    for (const Case& c : cases) {
        // All three files are removed before each row, so that a null entry means that the file
        // does not exist.
        for (const std::string& path : {files.cpuInfoCurFreq, files.scalingCurFreq, files.cpuInfo}) {
            std::remove(path.c_str());
        }
        if (c.current != nullptr) {
            TestFiles::Write(files.cpuInfoCurFreq, c.current);
        }
        if (c.scaling != nullptr) {
            TestFiles::Write(files.scalingCurFreq, c.scaling);
        }
        if (c.cpuInfo != nullptr) {
            TestFiles::Write(files.cpuInfo, c.cpuInfo);
        }
        uint64_t kHz = 0;
        EXPECT_EQ(ReadCpuFrequencyKHz(files, kHz), c.ok) << c.name;
        EXPECT_EQ(kHz, c.kHz) << c.name;
    }
}

TEST_F(SpinCalibration, SetsASpinLimitOrReportsTheMissingFrequency) {
    RealTimeSettings settings;
    testing::internal::CaptureStdout();
    // The folder is still empty, so no source gives a frequency, and the limit must stay 0.
    EXPECT_FALSE(CalibrateSpinLimit(settings, files));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Nominal CPU Frequency accessing error!\n");
    EXPECT_EQ(settings.maxSpins, 0u);

    // Frequencies far apart size the loops differently; both calibrate.
    for (const char* frequency : {"1800000\n", "8000\n"}) {
        TestFiles::Write(files.cpuInfoCurFreq, frequency);
        // Back to 0, so that each pass shows the calibration setting the limit itself.
        settings.maxSpins = 0;
        ASSERT_TRUE(CalibrateSpinLimit(settings, files)) << frequency;
        // The loops are timed on the machine running the test, so only the lower bound can be
        // fixed.
        EXPECT_GE(settings.maxSpins, 1u) << frequency;
    }

    // A frequency so high that the loop counts would leave 32 bits: no loop
    // runs with a wrapped count, and the limit stays at its least, 1.
    for (const char* frequency : {"18446744073709551615\n", "99999999999999999999999\n"}) {
        // The first text is the largest 64-bit value and the second does not fit 64 bits at all.
        // Both are accepted as a frequency, whereas ParseCpuList refuses digits that are too
        // large.
        TestFiles::Write(files.cpuInfoCurFreq, frequency);
        settings.maxSpins = 0;
        ASSERT_TRUE(CalibrateSpinLimit(settings, files)) << frequency;
        EXPECT_EQ(settings.maxSpins, 1u) << frequency;
    }
}

// CPUs 0 and 1 as far as the process may use them, else its first two.
TEST(DefaultDeviceCpuMask, StaysWithinTheProcess) {
    // 0xFE leaves only CPU 1 of the first pair, so the result is 0x2 and no other CPU is added.
    // 0xFC has neither CPU 0 nor CPU 1, so its lowest two, CPUs 2 and 3, give 0xC. With a single
    // allowed CPU the mask has one bit.
    const struct {
        uint64_t allowed;
        uint64_t mask;
    } cases[] = {
        {~uint64_t{0}, 0x3}, {0xFF, 0x3}, {0x2, 0x2}, {0xFE, 0x2}, {0xFC, 0xC}, {0x30, 0x30}, {0x10, 0x10},
        {uint64_t{1} << 63, uint64_t{1} << 63},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultDeviceCpuMask(c.allowed), c.mask) << std::hex << c.allowed;
    }
}

TEST(PrepareStartup, TimerMaskAndGivenMasks) {
    // Depends on the CPUs this test process may use, so the expected value is computed and not
    // written as a constant.
    const uint64_t byDefault = DefaultDeviceCpuMask(ProcessCpuMask());
    struct Case {
        // -norrclass lets the set-up succeed without the right to real-time scheduling, and
        // -maxspins gives a spin limit that must come out unchanged.
        std::vector<const char*> arguments;
        // An empty -timermask acts like an absent one, while "0" names CPU 0 and gives 1.
        uint64_t timerMask;
        uint64_t virqMask;
    } cases[] = {
        {Arguments({"-norrclass", "-maxspins", "100", "-timermask", ""}), byDefault, byDefault},
        {Arguments({"-norrclass", "-maxspins", "100", "-timermask", "0", "-virqmask", "5"}), 1, 0x20},
        {Arguments({"-norrclass", "-maxspins", "100"}), byDefault, byDefault},
    };
    // Both masks are given below, so these files must not be needed; reading them would make the
    // start-up fail.
    SystemFiles missing;
    missing.onlineCpus = "/nonexistent/online";
    missing.isolatedCpus = "/nonexistent/isolated";
    for (Case& c : cases) {
        c.arguments.insert(c.arguments.end(), {"-defaultmask", "4-7", "-processingmask", "2,3"});
        StartupParameters p;
        // Starts at a value other than the expected 0, so the check shows that the call stored a
        // status.
        int status = -1;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(PrepareStartup(static_cast<int>(c.arguments.size()), c.arguments.data(), p, missing, status));
        const std::string output = testing::internal::GetCapturedStdout();
        // A successful start prints its arguments, so the output is searched here and not expected
        // to be empty.
        EXPECT_NE(output.find("Application Argument List"), std::string::npos);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(p.realTimeSettings.timerMask, c.timerMask);
        EXPECT_EQ(p.virqMask, c.virqMask);
        EXPECT_EQ(p.realTimeSettings.defaultMask, 0xF0u);
        EXPECT_EQ(p.data.processingMask, 0xCu);
        EXPECT_EQ(p.realTimeSettings.maxSpins, 100u);
    }
}

}  // namespace

}  // namespace command_line_test
