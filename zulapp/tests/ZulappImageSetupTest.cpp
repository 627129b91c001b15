// The image set-up of a configuration session on the simulated camera,
// through the test client on each binding (the TCP configuration port,
// "/ws/thrift" and "/xhr/thrift"): one image acquired in a field of view is
// the simulated capture's frame of the window aligned around it (compared
// with PIL), its anchors the field's offset in that window plus the border
// margin; photometry and focus run to their end. On the simulated scene
// (brightness reflectance x exposure x gain, blur growing with the focus
// motor's distance from the scene's focus) photometry brings a too bright and
// a too dark start to the same well exposed image, and focus leaves the lens
// within one motor step of the scene's focus. A board without a motorized
// lens refuses the focus set-up. The web server listens on every
// address, so each test runs in a private network of its own.
#include <signal.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "SimCapture.hpp"
#include "SimControlClient.hpp"

namespace zulapp_image_setup_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

// Each binding acquires its field of view at an anchor of its own, some off
// the capture's alignment step, and focuses on a scene sharp at a focus
// motor position of its own (the lens's range is about 45 to 190 steps).
struct Binding : ClientBinding {
    int anchorRow;
    int anchorCol;
    long sceneFocus;
};
// The focus positions are ones a coarse search can miss: refined passes
// whose step span is not a multiple of their sample count (103, 110) and the
// near end, where several steps round to one millimetre (165).
const Binding Bindings[] = {{{"t", ConfigurationTcpPort}, 100, 120, 103},
                            {{"w", "ws:8080"}, 101, 123, 165},
                            {{"h", "http:8080"}, 97, 130, 110}};

const std::string Settings = R"({"exposureTime": 100, "gain": 1})";
const std::string NoInputs = R"("<trigger><schemaversion>2.0.0</schemaversion></trigger>")";

std::string Shape(int anchorRow, int anchorCol) {
    return R"({"cropWidth": 320, "cropHeigth": 240, "sensorAnchorRow": )" + std::to_string(anchorRow) +
           R"(, "sensorAnchorCol": )" + std::to_string(anchorCol) + "}";
}

// The simulator's request log in full (the control client reads one line).
std::string SimulatorLog(const std::string& root) {
    return ChildReport::Output("echo log | socat -t 10 - UNIX-CONNECT:" + Quote(root + "/run/control"));
}

// The numbers (and words) after the first line that starts with the prefix;
// the text starts with a newline.
template <typename... Values>
bool ReadAfter(const std::string& text, const std::string& prefix, Values&... values) {
    const size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) {
        return false;
    }
    std::istringstream in(text.substr(at + 1 + prefix.size()));
    (in >> ... >> values);
    return static_cast<bool>(in);
}

// Acquisition settings of an exposure time and an analogue gain.
std::string SettingsOf(long exposure, long gain) {
    return R"({"exposureTime": )" + std::to_string(exposure) + R"(, "gain": )" + std::to_string(gain) + "}";
}

// The rotor's position in the simulator's "smotor" reply after the prefix
// (a line of the text); -1 without one.
long RotorOf(const std::string& text, const std::string& prefix = "") {
    long steps = 0, rotor = -1;
    std::string word;
    return ReadAfter(text, prefix + "steps ", steps, word, rotor) && word == "rotor" ? rotor : -1;
}

// The values of every line "<prefix><a> <b>" of the text, in order.
std::vector<std::pair<long, long>> PairsAfter(const std::string& text, const std::string& prefix) {
    std::vector<std::pair<long, long>> pairs;
    const std::regex line("(^|\n)" + prefix + "(-?[0-9]+) (-?[0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        pairs.emplace_back(std::stol((*it)[2]), std::stol((*it)[3]));
    }
    return pairs;
}

// Whether the simulator's log shows a move or a homing of the focus motor
// (a request with a step count above 0).
bool LensMoved(const std::string& log) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        for (const char* request : {"smotor0 SMOTOR_IOCTL_SET_MOVE ", "smotor0 SMOTOR_IOCTL_SET_MOVE_SECURE ",
                                    "smotor0 SMOTOR_IOCTL_SET_HOMING "}) {
            long count = 0;
            if (ReadAfter("\n" + line, request, count) && count > 0) {
                return true;
            }
        }
    }
    return false;
}

// The scene's grey is reflectance (5 % to 95 %) x exposure x analogue gain /
// SceneDivisor. The exposure measure calls an image well exposed when the
// grey level that 99.8 % of its pixels stay at or below lies in its bins 24
// to 29 (levels 192 to 239); the scene's mean then lies near half of that.
constexpr long WellExposedLow = 192;
constexpr long WellExposedHigh = 239;
// The device's gain table: the sensor's analogue gains 9 to 16, step 0 first.
constexpr long FirstTableGain = 9;
// The lens's near limit (the device's MinFocusDistance): the reading
// distance of the acquisition's default configuration, with which the
// photometry set-up takes its images.
constexpr long NearLimit = 40;

// Photometry and focus on the simulated scene through one binding. The
// scene is sharp where the lens stands between sessions while photometry
// runs from a start too bright (the longest exposure 250 us at gain step 0)
// and one too dark (60 us); images acquired at the start and at the result
// show, through PIL, the start off the target and the result on it. Then
// the scene is sharp at the binding's focus, and an image acquired at the
// reading distance the focus set-up found leaves the rotor within one step
// of it.
void SceneSetUps(ChildReport& report, const GeneratedTree& tree, const Binding& binding) {
    const std::string n = binding.name;
    const std::string port = binding.port;
    const std::string shape = Shape(binding.anchorRow, binding.anchorCol);
    const std::string control = tree.Root() + "/run/control";
    // One acquisition at the reading distance photometry acquires at first:
    // the lens then stands where it stays through photometry, however far
    // the program's start-up had taken it when the test began.
    const std::string placed =
        Client(binding, {"await-start",
                         "StartAcquireImage1(" + SettingsOf(250, FirstTableGain) + ", " + std::to_string(NearLimit) +
                             ", " + shape + ")",
                         "acquired:" + tree.Root() + "/scene-" + n + "-placed.raw:-1", "EndSession"});
    report.Check(placed.find(n + " FinalizeAcquireImage 0 0 ") != std::string::npos,
                 "an image at the near limit on " + port + ":\n" + placed);
    const long start = RotorOf("\n" + ZulSim::SendControlCommand(tree.Root(), "smotor"));
    report.Check(start >= 0 &&
                     ZulSim::SendControlCommand(tree.Root(), "capture scene " + std::to_string(start)) == "ok" &&
                     ZulSim::SendControlCommand(tree.Root(), "clearlog") == "ok",
                 "the scene sharp at the lens's rotor " + std::to_string(start) + " on " + port);
    const std::string photometry =
        "\n" + Client(binding,
                      {"await-start", "StartPhotometry(250, " + shape + ", " + NoInputs + ")", "FinalizePhotometry(-1)",
                       "StartPhotometry(60, " + shape + ", " + NoInputs + ")", "FinalizePhotometry(-1)", "EndSession"});
    const auto results = PairsAfter(photometry, n + " FinalizePhotometry 0 0 ");
    const bool ended = results.size() == 2 && results[0].second >= 0 && results[1].second >= 0 &&
                       results[0].second < 8 && results[1].second < 8;
    report.Check(ended, "both photometry set-ups end with a setting on " + port + ":" + photometry);
    if (!ended) {
        return;
    }
    const auto [brightExposure, brightStep] = results[0];
    const auto [darkExposure, darkStep] = results[1];
    const long brightGain = FirstTableGain + brightStep;
    const long darkGain = FirstTableGain + darkStep;
    // The starts and the results, each acquired where photometry acquired.
    const std::string folder = tree.Root() + "/scene-" + n;
    const struct {
        const char* what;
        long exposure, gain;
    } images[] = {{"bright-start", 250, FirstTableGain},
                  {"bright-result", brightExposure, brightGain},
                  {"dark-start", 60, FirstTableGain},
                  {"dark-result", darkExposure, darkGain}};
    std::vector<std::string> steps{"await-start"};
    for (const auto& image : images) {
        const std::string path = folder + "-" + image.what + ".raw";
        steps.insert(steps.end(), {"StartAcquireImage1(" + SettingsOf(image.exposure, image.gain) + ", " +
                                       std::to_string(NearLimit) + ", " + shape + ")",
                                   "acquired:" + path + ":-1", "grey:" + path});
    }
    steps.push_back("EndSession");
    const std::string acquired = "\n" + Client(binding, steps);
    std::vector<double> mean(4, -1);
    std::vector<long> level(4, -1), white(4, -1);
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) {
        at = acquired.find("\n" + n + " grey ", at);
        if (at == std::string::npos) {
            break;
        }
        (void)ReadAfter(acquired.substr(at), n + " grey ", mean[i], level[i], white[i]);
        ++at;
    }
    const std::string seen = photometry + acquired;
    report.Check(!LensMoved(SimulatorLog(tree.Root())),
                 "photometry and its images leave the lens where the scene is sharp on " + port);
    report.Check(level[0] > WellExposedHigh && white[0] > 0 && level[2] >= 0 && level[2] < WellExposedLow,
                 "the starts are too bright and too dark on " + port + ":" + seen);
    // Exposure down at gain step 0 from the bright start, gain up from the
    // dark one, to the same brightness within the measure's band.
    const long brightProduct = brightExposure * brightGain;
    const long darkProduct = darkExposure * darkGain;
    report.Check(brightExposure < 250 && brightStep == 0 && darkStep > 0 && darkExposure <= 60 &&
                     brightProduct < 250 * FirstTableGain && darkProduct > 60 * FirstTableGain,
                 "exposure x gain moves towards the target from both starts on " + port + ":" + seen);
    for (size_t i : {1, 3}) {
        report.Check(level[i] >= WellExposedLow && level[i] <= WellExposedHigh && mean[i] > 90 && mean[i] < 140,
                     std::string("the ") + images[i].what + " is well exposed on " + port + ":" + seen);
    }
    report.Check(std::abs(brightProduct - darkProduct) * 100 <= 15 * std::max(brightProduct, darkProduct),
                 "both starts converge on the same exposure x gain on " + port + ":" + seen);

    // Focus, at the bright start's result, from the lens's start.
    const std::string settings = SettingsOf(brightExposure, brightGain);
    report.Check(
        std::abs(start - binding.sceneFocus) > 2 * ZulSim::Capture::SceneMaxBlur / 3 &&
            ZulSim::SendControlCommand(tree.Root(), "capture scene " + std::to_string(binding.sceneFocus)) == "ok",
        "the scene's focus lies away from the lens's start on " + port);
    const std::string focus =
        "\n" + Client(binding, {"await-start", "StartFocus(" + settings + ", " + shape + ", " + NoInputs + ")",
                                "FinalizeFocus(-1)", "EndSession"});
    long distance = -1;
    report.Check(ReadAfter(focus, n + " FinalizeFocus 0 0 ", distance) && distance >= NearLimit && distance <= 400,
                 "the focus set-up ends on " + port + ":" + focus);
    const std::string path = folder + "-focused.raw";
    const std::string focused =
        "\n" + Client(binding, {"await-start",
                                "StartAcquireImage1(" + settings + ", " + std::to_string(distance) + ", " + shape + ")",
                                "acquired:" + path + ":-1", "sim:" + control + ":smotor", "EndSession"});
    const long rotor = RotorOf(focused, n + " sim ");
    report.Check(rotor >= 0 && std::abs(rotor - binding.sceneFocus) <= 1,
                 "the lens at the found reading distance stands within one step of the scene's focus " +
                     std::to_string(binding.sceneFocus) + " on " + port + ":" + focus + focused);
    report.Check(ZulSim::SendControlCommand(tree.Root(), "capture pattern") == "ok", "the test pattern back");
}

void AcquirePhotometryFocus(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program)) {
        return;
    }
    int margin[2] = {-1, -1};  // the border margin the first binding showed, row and column
    for (const Binding& binding : Bindings) {
        const std::string n = binding.name;
        const std::string shape = Shape(binding.anchorRow, binding.anchorCol);
        const std::string pixels = tree.Root() + "/acquired-" + n + ".raw";
        report.Check(ZulSim::SendControlCommand(tree.Root(), "clearlog") == "ok", "the simulator's log cleared");
        const std::string lines = "\n" + Client(
            binding, {"await-start", "StartAcquireImage1(" + Settings + ", 100, " + shape + ")",
                      "acquired:" + pixels + ":-1", "StartPhotometry(250, " + shape + ", " + NoInputs + ")",
                      "FinalizePhotometry(-1)", "StartFocus(" + Settings + ", " + shape + ", " + NoInputs + ")",
                      "FinalizeFocus(-1)", "EndSession"});
        // The image: 0 0, its bytes, the field asked for, the anchors, the
        // frame's size, the anchor asked for, two time stamps, and PIL's
        // verdict on its pixels against the capture's test pattern.
        long code = -1, state = -1, bytes = 0, fovWidth = 0, fovHeight = 0, anchorRow = -1, anchorCol = -1,
             width = 0, height = 0, sensorRow = -1, sensorCol = -1, started = 0, completed = 0;
        std::string verdict;
        const bool acquired =
            ReadAfter(lines, n + " FinalizeAcquireImage ", code, state, bytes, fovWidth, fovHeight, anchorRow,
                      anchorCol, width, height, sensorRow, sensorCol, started, completed, verdict);
        // The capture's window for the acquisition: the crop set before the
        // first format of the image's size since the log was cleared, in
        // sensor pixels that the capture bins by two.
        const std::string log = "\n" + SimulatorLog(tree.Root());
        long left = -1, top = -1, cropWidth = 0, cropHeight = 0, frameWidth = 0, frameHeight = 0;
        bool windowed = false;
        std::string windows;  // the crop and format lines, for the failure's text
        std::istringstream logLines(log);
        for (std::string line; std::getline(logLines, line);) {
            if (line.rfind("video0 s_", 0) == 0) {
                windows += line + "\n";
            }
            if (windowed) {
                continue;
            }
            const std::string text = "\n" + line;
            char comma = 0, by = 0;
            if (line.rfind("video0 s_crop ", 0) == 0) {
                (void)ReadAfter(text, "video0 s_crop ", left, comma, top, cropWidth, by, cropHeight);
            } else if (line.rfind("video0 s_fmt ", 0) == 0) {
                windowed = ReadAfter(text, "video0 s_fmt ", frameWidth, by, frameHeight) && frameWidth == width &&
                           frameHeight == height && left >= 0;
            }
        }
        const long rowMargin = anchorRow - (sensorRow - top / 2);
        const long colMargin = anchorCol - (sensorCol - left / 2);
        if (margin[0] < 0) {
            margin[0] = static_cast<int>(rowMargin);
            margin[1] = static_cast<int>(colMargin);
        }
        report.Check(windowed && acquired && code == 0 && state == 0 && verdict == "pattern" &&
                         fovWidth == 320 && fovHeight == 240 && sensorRow == binding.anchorRow &&
                         sensorCol == binding.anchorCol && bytes == width * height && cropWidth == 2 * width &&
                         cropHeight == 2 * height && 0 < started && started <= completed,
                     "the image is the capture's frame of its window on " + std::string(binding.port) + ":\n" +
                         lines + windows);
        // The field's offset in the window plus one margin per axis, the
        // same on every binding; the window holds the field with both
        // margins, grown by less than one alignment step.
        report.Check(rowMargin > 0 && colMargin > 0 && rowMargin == margin[0] && colMargin == margin[1] &&
                         sensorRow - top / 2 >= 0 && sensorCol - left / 2 >= 0 &&
                         height >= sensorRow - top / 2 + 240 + 2 * rowMargin &&
                         width >= sensorCol - left / 2 + 320 + 2 * colMargin &&
                         height < sensorRow - top / 2 + 240 + 2 * rowMargin + 8 &&
                         width < sensorCol - left / 2 + 320 + 2 * colMargin + 8,
                     "the anchors carry the border margin on " + std::string(binding.port) + ": margins " +
                         std::to_string(rowMargin) + ", " + std::to_string(colMargin) + "\n" + lines + windows);
        // The set-ups end with a setting within the device's limits: the
        // longest exposure 250 us, focus between 40 and 400 (the capture's
        // pattern follows neither the setting nor the lens, so where they
        // end within the limits is not the test's).
        long exposure = 0, gainStep = -1, focus = 0;
        const bool photometry = ReadAfter(lines, n + " FinalizePhotometry 0 0 ", exposure, gainStep);
        const bool focused = ReadAfter(lines, n + " FinalizeFocus 0 0 ", focus);
        report.Check(photometry && focused && exposure > 0 && exposure <= 250 && gainStep >= 0 && focus >= 40 &&
                         focus <= 400 && lines.find(n + " StartPhotometry 0\n") != std::string::npos &&
                         lines.find(n + " StartFocus 0\n") != std::string::npos &&
                         lines.find(n + " EndSession 0\n") != std::string::npos,
                     "the set-ups on " + std::string(binding.port) + ":\n" + lines);
        SceneSetUps(report, tree, binding);
    }
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
}

// The R610Q's lens has no motor: the focus set-up does not start (2) where
// photometry, with the same environment, does.
void FocusWithoutMotor(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r610q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program)) {
        return;
    }
    const std::string shape = Shape(100, 120);
    for (const Binding& binding : Bindings) {
        const std::string n = binding.name;
        // No frame comes while the client runs: the photometry ends by its
        // stop, however late the client sends it, never on its own first.
        // Stopped before its acquisition started it ends Cancelled (2), while
        // the acquisition waits for its frame Failed (1); never with values.
        report.Check(ZulSim::SendControlCommand(tree.Root(), "capture lose 1000000") == "ok", "frames held back");
        const std::string lines =
            Client(binding, {"await-start", "StartFocus(" + Settings + ", " + shape + ", " + NoInputs + ")",
                             "FinalizeFocus(0)", "StartPhotometry(250, " + shape + ", " + NoInputs + ")",
                             "StopPhotometry", "FinalizePhotometry(-1)", "EndSession"});
        const auto expected = [&](const char* stopped) {
            return n + " await-start 0\n" + n + " StartFocus 2\n" + n + " FinalizeFocus 2 128 0\n" + n +
                   " StartPhotometry 0\n" + n + " StopPhotometry 0\n" + n + " FinalizePhotometry 0 " + stopped +
                   " 0 0\n" + n + " EndSession 0\n";
        };
        report.Check(lines == expected("1") || lines == expected("2"),
                     "the focus set-up without a motor on " + std::string(binding.port) + ":\n" + lines);
        report.Check(ZulSim::SendControlCommand(tree.Root(), "capture lose 0") == "ok", "frames let through");
    }
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
}

TEST(ZulappImageSetup, AnImageIsTheCapturedWindowAndTheSetUpsRunOnEveryBinding) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(AcquirePhotometryFocus);
}

TEST(ZulappImageSetup, ABoardWithoutAFocusMotorRefusesTheFocusSetUp) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(FocusWithoutMotor);
}

}  // namespace

}  // namespace zulapp_image_setup_test
