// The front panel of the program itself, started on a generated simulated
// R510Q on two processing CPUs: holds of the front button made through the
// tree's control socket run the automatic set-up of a new job (photometry
// and focus on the virtual sensor and the simulated lens, samples for two
// labels, training, commit); the store holds the job afterwards (mdb_dump)
// and the running state runs it. Then the training of the running job from
// its stored samples, a training aborted by a medium hold, a set-up whose
// photometry gets no frame and a stop at a press wait, each leaving the
// store as it was. And the demonstration job taught further from the button
// as the README shows it, the test pattern as its first label and the scene
// as its second: the job then tells the two apart.
//
// The test follows the panel through the tree's LED-class files: the hold
// menu's levels, the busy animation and the press waits each light the five
// panel LEDs in their own way, long enough to be seen by polling; a press
// wait blinks the LEDs of the label being taught (the defaults' "Good" the
// good-read LED and the green spot, "Bad" the status LED and the red spot).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "ProgramTestSupport.h"
#include "SimControlClient.hpp"
#include "StorageTestSupport.h"
#include "TestPaths.hpp"

namespace panel_program_test {

namespace {

using Clock = std::chrono::steady_clock;

// The device information's field of view (the generated tree's model.ini).
constexpr int FovRows = 240;
constexpr int FovColumns = 320;
// The simulated sensor's image in binned pixels (1280 x 960, binned by 2).
constexpr int SensorRows = 480;
constexpr int SensorColumns = 640;

constexpr auto Generous = std::chrono::seconds(60 * ZUL_TEST_TIME_SCALE);

// One command through the tree's control socket; its reply line.
std::string Control(const std::string& root, const std::string& command) {
    return ZulSim::SendControlCommand(root, command);
}

// The five panel LEDs and the two spot LEDs as one pattern.
enum Lit : unsigned { Ready = 1, Good = 2, Trigger = 4, Com = 8, Status = 16, GreenSpot = 32, RedSpot = 64 };
// The LEDs that show the label being taught at a press wait.
constexpr unsigned GoodLabel = Good | GreenSpot;
constexpr unsigned BadLabel = Status | RedSpot;

// The databases of a store file as mdb_dump prints them: key to value, both
// as hexadecimal text.
std::map<std::string, std::string> Records(const std::string& dump) {
    std::map<std::string, std::string> records;
    std::istringstream lines(dump);
    std::string line;
    bool data = false;
    std::string key;
    bool haveKey = false;
    while (std::getline(lines, line)) {
        if (line == "HEADER=END") {
            data = true;
        } else if (line == "DATA=END") {
            data = false;
        } else if (data && !line.empty() && line[0] == ' ') {
            if (!haveKey) {
                key = line.substr(1);
                haveKey = true;
            } else {
                records[key] = line.substr(1);
                haveKey = false;
            }
        }
    }
    return records;
}

std::string Hex(const std::string& text) {
    std::string hex;
    char digits[3];
    for (unsigned char c : text) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return hex;
}

// The i32 field id of a record (hexadecimal text) whose fields are all i32;
// nullopt when the record has no such field.
std::optional<int32_t> I32Field(const std::string& hex, int id) {
    for (size_t at = 0; at + 14 <= hex.size() && hex.compare(at, 2, "08") == 0; at += 14) {
        if (std::stoi(hex.substr(at + 2, 4), nullptr, 16) == id) {
            return static_cast<int32_t>(std::stoul(hex.substr(at + 6, 8), nullptr, 16));
        }
    }
    return std::nullopt;
}

class PanelProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.Ok());
        // The front button's line number, from the tree's GPIO chips.
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(tree.Root()));
        button = HalNs::IMX::IMXContext::getLinuxGpioId(3, 10);
        (void)HalNs::DeviceAccess::SetSimulationRoot("");
        ASSERT_GE(button, 0);
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    cpus.push_back(cpu);
                }
            }
        }
        if (cpus.size() < 2) {
            GTEST_SKIP() << "the program classifies on two CPUs; this process may use " << cpus.size();
        }
    }

    std::string Led(const std::string& name) const {
        std::ifstream file(tree.Root() + "/sys/class/leds/" + name + "/brightness");
        std::string level;
        file >> level;
        return level;
    }
    unsigned Pattern() const {
        unsigned lit = 0;
        const std::pair<const char*, Lit> leds[] = {{"HMI_ready", Ready},   {"HMI_good", Good},
                                                    {"HMI_trigger", Trigger}, {"HMI_com", Com},
                                                    {"HMI_status", Status},   {"GREEN_SPOT", GreenSpot},
                                                    {"RED_SPOT", RedSpot}};
        for (const auto& [name, bit] : leds) {
            const std::string level = Led(name);
            if (!level.empty() && level != "0") {
                lit |= bit;
            }
        }
        return lit;
    }
    // Polls the LEDs until the pattern (masked) has stayed as wanted for the
    // given time, during which the LEDs of alsoLit were seen lit together.
    bool WaitForSteady(unsigned mask, unsigned wanted, std::chrono::milliseconds steady, unsigned alsoLit = 0) {
        const auto deadline = Clock::now() + Generous;
        Clock::time_point since{};
        bool held = false;
        bool lit = false;
        seen.clear();
        unsigned last = ~0u;
        while (Clock::now() < deadline) {
            const unsigned pattern = Pattern();
            if (pattern != last && seen.size() < 4000) {
                seen += " " + std::to_string(pattern);
                last = pattern;
            }
            if ((pattern & mask) == wanted) {
                const auto now = Clock::now();
                if (!held) {
                    since = now;
                    held = true;
                    lit = false;
                }
                lit = lit || (pattern & alsoLit) == alsoLit;
                if (now - since >= steady && lit) {
                    return true;
                }
            } else {
                held = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool Button(bool pressed) {
        return Control(tree.Root(), "gpio " + std::to_string(button) + " " + (pressed ? pressedLevel : idleLevel)) ==
               "ok";
    }
    // A press wait of a sequence at a label: the ready, trigger and
    // communication LEDs dark longer than any step of the busy animation
    // leaves them so, while the label's LEDs blink (or stay lit once its
    // quota is reached). A feedback blink lights no spot LED.
    bool WaitForPressWait(unsigned label) {
        return WaitForSteady(Ready | Trigger | Com, 0, std::chrono::milliseconds(700), label);
    }
    // A hold released at a level of the hold menu: 0 (short), 2 (medium) or
    // 4 (long), each known by its LEDs.
    bool Hold(int level) {
        const unsigned patterns[5] = {Ready, Ready, Ready | Good | Trigger, Ready | Good | Trigger,
                                      Ready | Good | Trigger | Com | Status};
        if (!Button(true)) {
            return false;
        }
        const bool reached = WaitForSteady(0x1F, patterns[level], std::chrono::milliseconds(level == 4 ? 300 : 100));
        return Button(false) && reached;
    }

    // The program on the tree, classifying on the first two CPUs this
    // process may use; once it has started, the button's idle level is read.
    std::vector<std::string> Arguments() const {
        return {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-processingmask", Processing()};
    }
    std::vector<std::string> Launcher() const { return {"/usr/bin/taskset", "-c", Processing()}; }
    std::string Processing() const { return std::to_string(cpus[0]) + "," + std::to_string(cpus[1]); }
    bool ReadIdleLevel() {
        idleLevel = Control(tree.Root(), "gpio " + std::to_string(button));
        pressedLevel = idleLevel == "0" ? "1" : "0";
        return idleLevel == "0" || idleLevel == "1";
    }

    // Runs the steps while the program's output is read on (so that its log
    // never blocks on a full pipe); what failed, or "".
    static std::string Driven(RunningProgram& program, const std::function<std::string()>& steps) {
        std::atomic<bool> driving{true};
        std::thread reader([&] {
            while (driving.load()) {
                (void)program.WaitForLine("\x01", std::chrono::seconds(1));
            }
        });
        const std::string failed = steps();
        driving = false;
        reader.join();
        return failed;
    }
    // Reads the output until it holds text count times.
    static bool OutputHolds(RunningProgram& program, const std::string& text, size_t count = 1) {
        const auto deadline = Clock::now() + Generous;
        while (Count(program.Output(), text) < count && Clock::now() < deadline) {
            (void)program.WaitForLine("\x01", std::chrono::seconds(1));
        }
        return Count(program.Output(), text) >= count;
    }
    // A rising edge of INPUT_1 (GPIO 48) gives one more classified container
    // (each new operative mode counts its containers from 0).
    bool ClassifiesATrigger(RunningProgram& program) {
        const size_t done = Count(program.Output(), ": processing completed");
        const bool raised = Control(tree.Root(), "gpio 48 1") == "ok";
        const bool classified = raised && OutputHolds(program, ": processing completed", done + 1);
        const bool lowered = Control(tree.Root(), "gpio 48 0") == "ok";
        return raised && lowered && classified;
    }
    // The label a rising edge of INPUT_1 gives, by the output the job pulses
    // for it (the simulator logs each change of an output line): "Good"
    // (OUTPUT_1, GPIO 98), "Bad" (OUTPUT_2, GPIO 99), "Other" (OUTPUT_3,
    // GPIO 113, unclassified or unknown), or "" when none came in time.
    std::string LabelOfATrigger() {
        if (Control(tree.Root(), "clearlog") != "ok" || Control(tree.Root(), "gpio 48 1") != "ok" ||
            Control(tree.Root(), "gpio 48 0") != "ok") {
            return "";
        }
        const std::pair<const char*, const char*> outputs[] = {
            {"gpio gpio98 0->1\n", "Good"}, {"gpio gpio99 0->1\n", "Bad"}, {"gpio gpio113 0->1\n", "Other"}};
        const auto deadline = Clock::now() + Generous;
        while (Clock::now() < deadline) {
            const std::string log =
                RunCommand("echo log | socat -t 10 - UNIX-CONNECT:" + Quote(tree.Root() + "/run/control")).output;
            for (const auto& [line, label] : outputs) {
                if (log.find(line) != std::string::npos) {
                    return label;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    GeneratedTree tree{"r510q"};
    // The patterns the last wait saw, in order.
    std::string seen;
    std::vector<int> cpus;
    int button = -1;
    std::string idleLevel;
    std::string pressedLevel;
};

TEST_F(PanelProgramTest, SetUpAndTrainingFromTheFrontButton) {
    RunningProgram zulapp(tree.WorkingFolder(), tree.Root(), Arguments(), Launcher());
    ASSERT_GT(zulapp.Pid(), 0);
    ASSERT_TRUE(zulapp.WaitForLine("Started", std::chrono::seconds(120))) << zulapp.Output();
    ASSERT_TRUE(ReadIdleLevel()) << idleLevel;
    const std::string jobs = tree.WorkingFolder() + "/AppData/Jobs";
    const auto dump = [&] { return storagetest::Peer("mdb_dump -a", jobs); };

    // A long hold opens the automatic set-up; a short press at its start
    // prompt starts photometry and focus, after which the first sample
    // (label Good) is taken at once. Good: one more sample, then a long hold
    // goes on to Bad; Bad: two samples of the scene, then a long hold ends
    // the walk and the training starts. The panel then gives the device back and the new
    // job runs (the ready LED steady, as for a loaded job).
    ASSERT_EQ(Driven(zulapp, [&]() -> std::string {
                  if (!WaitForSteady(Ready, Ready, std::chrono::milliseconds(0)) || !Hold(4)) {
                      return "the long hold that opens the set-up";
                  }
                  if (!WaitForPressWait(GoodLabel) || !Hold(0)) {
                      return "the start prompt:" + seen;
                  }
                  // Good is taught on the test pattern, Bad on the scene: two
                  // labels taught on one source could not be told apart.
                  const std::pair<int, unsigned> presses[] = {
                      {0, GoodLabel}, {4, GoodLabel}, {0, BadLabel}, {0, BadLabel}, {4, BadLabel}};
                  int press = 0;
                  for (const auto& [level, label] : presses) {
                      if (press++ == 2 && Control(tree.Root(), "capture scene 0") != "ok") {
                          return "showing the scene for Bad";
                      }
                      if (!WaitForPressWait(label) || !Hold(level)) {
                          return "the press at level " + std::to_string(level) + ":" + seen;
                      }
                  }
                  return WaitForSteady(Ready, Ready, std::chrono::milliseconds(700)) ? ""
                                                                                   : "the idle display after the commit";
              }),
              "")
        << zulapp.Output();

    // The job runs: a trigger is classified.
    EXPECT_TRUE(ClassifiesATrigger(zulapp));

    // The set-up's two lines, in their own words.
    const std::string output = WithoutLogStamps(zulapp.Output());
    std::smatch photometry;
    ASSERT_TRUE(std::regex_search(output, photometry,
                                  std::regex("\nHMI: exposure time = (-?[0-9]+), analog gain = (-?[0-9]+), "
                                             "digital gain = ([0-9]+)\n")))
        << output;
    std::smatch focus;
    ASSERT_TRUE(std::regex_search(output, focus, std::regex("\nHMI: reading distance = (-?[0-9]+)\n"))) << output;
    EXPECT_EQ(output.find("HMI: the"), std::string::npos) << "no failure of the set-up\n" << output;

    // The store of bank 0 (the generated camera's running slot).
    const std::map<std::string, std::string> job = Records(storagetest::Peer("mdb_dump -s 0.ENV", jobs));
    ASSERT_TRUE(job.count(Hex("name"))) << storagetest::Peer("mdb_dump -p -s 0.ENV", jobs);
    EXPECT_NE(job.at(Hex("name")).find(Hex("Vorpad Generated")), std::string::npos);
    EXPECT_TRUE(job.count(Hex("chain")));
    // The photometry and the reading distance the two lines printed.
    ASSERT_TRUE(job.count(Hex("photometry")) && job.count(Hex("readingdistance")));
    const std::string& stored = job.at(Hex("photometry"));
    EXPECT_EQ(I32Field(stored, 1), std::stoi(photometry[1]));
    EXPECT_EQ(I32Field(stored, 2), std::stoi(photometry[2]));
    const std::optional<int32_t> code = I32Field(stored, 3);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code > 15 ? 1 : *code + 1, std::stoi(photometry[3]));
    EXPECT_EQ(I32Field(job.at(Hex("readingdistance")), 1), std::stoi(focus[1]));
    // The field of view of the device information, centred on the sensor.
    ASSERT_TRUE(job.count(Hex("shape")) && job.count(Hex("sensoranchor")));
    EXPECT_EQ(I32Field(job.at(Hex("shape")), 1), FovRows);
    EXPECT_EQ(I32Field(job.at(Hex("shape")), 2), FovColumns);
    const std::optional<int32_t> row = I32Field(job.at(Hex("sensoranchor")), 1);
    const std::optional<int32_t> column = I32Field(job.at(Hex("sensoranchor")), 2);
    ASSERT_TRUE(row && column);
    EXPECT_LE(std::abs(2 * *row + FovRows - SensorRows), 1) << *row;
    EXPECT_LE(std::abs(2 * *column + FovColumns - SensorColumns), 1) << *column;
    // Two samples of each label.
    std::map<int32_t, int> perLabel;
    for (const auto& [key, value] : Records(storagetest::Peer("mdb_dump -s 0.IMAGES", jobs))) {
        const std::optional<int32_t> label = I32Field(value.substr(0, 14), 1);
        ASSERT_TRUE(label) << key;
        ++perLabel[*label];
    }
    EXPECT_EQ(perLabel, (std::map<int32_t, int>{{0, 2}, {1, 2}}));

    // A medium hold trains the running job; long holds at both labels add
    // no sample, and the job is trained again over the stored samples and
    // committed with the success blink (the good-read LED alone).
    const size_t trainings = Count(zulapp.Output(), "optimization finished");
    ASSERT_EQ(trainings, 1u);
    ASSERT_EQ(Driven(zulapp, [&]() -> std::string {
                  if (!Hold(2)) {
                      return "the medium hold that opens the training";
                  }
                  for (const unsigned label : {GoodLabel, BadLabel}) {
                      if (!WaitForPressWait(label) || !Hold(4)) {
                          return "the long hold at label " + std::to_string(label) + ":" + seen;
                      }
                  }
                  if (!WaitForSteady(0x1F, Good, std::chrono::milliseconds(50))) {
                      return "the success blink";
                  }
                  return WaitForSteady(Ready, Ready, std::chrono::milliseconds(700)) ? "" : "the idle display";
              }),
              "")
        << zulapp.Output();
    EXPECT_EQ(Count(zulapp.Output(), "optimization finished"), trainings + 1) << zulapp.Output();
    EXPECT_EQ(Count(zulapp.Output(), "HMI: the"), 0u) << zulapp.Output();
    perLabel.clear();
    for (const auto& [key, value] : Records(storagetest::Peer("mdb_dump -s 0.IMAGES", jobs))) {
        ++perLabel[*I32Field(value.substr(0, 14), 1)];
    }
    EXPECT_EQ(perLabel, (std::map<int32_t, int>{{0, 2}, {1, 2}}));

    // A medium hold at a label of the training aborts it (the status LED's
    // blink): the store is byte for byte as it was and the job runs again.
    const std::string before = dump();
    ASSERT_EQ(Driven(zulapp, [&]() -> std::string {
                  if (!Hold(2)) {
                      return "the medium hold that opens the training";
                  }
                  if (!WaitForPressWait(GoodLabel) || !Hold(0) || !WaitForPressWait(GoodLabel) || !Hold(2)) {
                      return "a sample, then the medium hold at the first label";
                  }
                  if (!WaitForSteady(0x1F, Status, std::chrono::milliseconds(50))) {
                      return "the abort blink";
                  }
                  return WaitForSteady(Ready, Ready, std::chrono::milliseconds(700)) ? "" : "the idle display";
              }),
              "")
        << zulapp.Output();
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(ClassifiesATrigger(zulapp));

    // A frame the sensor loses during the photometry of a new set-up: the
    // photometry ends without a setting, the set-up fails (the status LED's
    // blink), the store is as it was and the job runs again.
    ASSERT_EQ(Driven(zulapp, [&]() -> std::string {
                  if (!Hold(4) || !WaitForPressWait(GoodLabel)) {
                      return "the set-up's start prompt";
                  }
                  if (Control(tree.Root(), "capture lose 1") != "ok" || !Hold(0)) {
                      return "the set-up's start";
                  }
                  if (!WaitForSteady(0x1F, Status, std::chrono::milliseconds(50))) {
                      return "the failure blink:" + seen;
                  }
                  return WaitForSteady(Ready, Ready, std::chrono::milliseconds(700)) ? "" : "the idle display";
              }),
              "")
        << zulapp.Output();
    EXPECT_TRUE(OutputHolds(zulapp, "HMI: the photometry found no setting")) << zulapp.Output();
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(ClassifiesATrigger(zulapp));

    // The program stopped while a new set-up waits for a press at its first
    // label, a sample taken: it ends in order and the store is as it was.
    ASSERT_EQ(Driven(zulapp, [&]() -> std::string {
                  if (!Hold(4) || !WaitForPressWait(GoodLabel) || !Hold(0)) {
                      return "the set-up's start";
                  }
                  if (!WaitForPressWait(GoodLabel) || !Hold(0) || !WaitForPressWait(GoodLabel)) {
                      return "a sample of the first label";
                  }
                  return "";
              }),
              "")
        << zulapp.Output();
    ASSERT_EQ(::kill(zulapp.Pid(), SIGTERM), 0);
    ASSERT_EQ(zulapp.WaitForExit(std::chrono::seconds(120)), 0) << zulapp.Output();
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(Count(zulapp.Output(), "HMI: exposure time"), 2u) << zulapp.Output();
    // The failed photometry, the abort and the stopped set-up, each with its
    // reason, and no other failure.
    EXPECT_EQ(Count(zulapp.Output(), "HMI: the"), 3u) << zulapp.Output();
    EXPECT_EQ(Count(zulapp.Output(), "HMI: the panel's sequence was given up by a press; nothing was stored"), 1u);
    EXPECT_EQ(Count(zulapp.Output(), "HMI: the set-up of a new job was stopped; nothing was stored"), 1u);
}

// The README's front-panel walk on a fresh tree with the demonstration job
// running: a medium hold trains the running job, six presses take the test
// pattern as its first label ("Good"), a long hold goes on to the second,
// six presses take the scene ("Bad"), a long hold trains and stores. The
// job then calls the pattern "Good" and the scene "Bad", every time: the
// running job sees the pattern as the set-up saw it, although it windows the
// sensor otherwise.
TEST_F(PanelProgramTest, TheDemoJobTaughtFromTheButtonTellsThePatternFromTheScene) {
    const Outcome taught =
        RunCommand("cd " + Quote(tree.WorkingFolder()) + " && ZUL_SIMROOT=" + Quote(tree.Root()) + " " +
                   Quote(testpaths::TargetFile("zuldemojob")) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
    ASSERT_NE(taught.output.find("Demo job: bank 0"), std::string::npos) << taught.output;
    RunningProgram zulapp(tree.WorkingFolder(), tree.Root(), Arguments(), Launcher());
    ASSERT_GT(zulapp.Pid(), 0);
    ASSERT_TRUE(zulapp.WaitForLine("Started", std::chrono::seconds(120))) << zulapp.Output();
    ASSERT_TRUE(ReadIdleLevel()) << idleLevel;

    constexpr int Presses = 6;
    ASSERT_EQ(Driven(zulapp, [&]() -> std::string {
                  if (!WaitForSteady(Ready, Ready, std::chrono::milliseconds(0)) || !Hold(2)) {
                      return "the medium hold that trains the running job";
                  }
                  for (const unsigned label : {GoodLabel, BadLabel}) {
                      if (label == BadLabel && Control(tree.Root(), "capture scene 0") != "ok") {
                          return "showing the scene";
                      }
                      for (int press = 0; press < Presses; ++press) {
                          if (!WaitForPressWait(label) || !Hold(0)) {
                              return "press " + std::to_string(press) + " at label " + std::to_string(label) + ":" +
                                     seen;
                          }
                      }
                      if (!WaitForPressWait(label) || !Hold(4)) {
                          return "the long hold at label " + std::to_string(label) + ":" + seen;
                      }
                  }
                  if (!WaitForSteady(0x1F, Good, std::chrono::milliseconds(50))) {
                      return "the success blink:" + seen;
                  }
                  return WaitForSteady(Ready, Ready, std::chrono::milliseconds(700)) ? "" : "the idle display";
              }),
              "")
        << zulapp.Output();
    EXPECT_EQ(Count(zulapp.Output(), "optimization finished"), 1u) << zulapp.Output();
    EXPECT_EQ(Count(zulapp.Output(), "HMI: the"), 0u) << zulapp.Output();

    for (const auto& [source, label] : {std::pair{"capture pattern", "Good"}, {"capture scene 0", "Bad"}}) {
        ASSERT_EQ(Control(tree.Root(), source), "ok");
        for (int trigger = 0; trigger < 3; ++trigger) {
            EXPECT_EQ(LabelOfATrigger(), label) << source << ", trigger " << trigger;
        }
    }
}

}  // namespace

}  // namespace panel_program_test
