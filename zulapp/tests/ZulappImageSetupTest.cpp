// The image set-up of a configuration session on the simulated camera,
// through the test client on each binding (the TCP configuration port,
// "/ws/thrift" and "/xhr/thrift"): one image acquired in a field of view is
// the simulated capture's frame of the window aligned around it (compared
// with PIL), its anchors the field's offset in that window plus the border
// margin; photometry and focus run to their end; a board without a
// motorized lens refuses the focus set-up. The web server listens on every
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
#include "SimControlClient.hpp"

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

// Each binding acquires its field of view at an anchor of its own, some off
// the capture's alignment step.
struct Binding : ClientBinding {
    int anchorRow;
    int anchorCol;
};
const Binding Bindings[] = {{{"t", ConfigurationTcpPort}, 100, 120},
                            {{"w", "ws:8080"}, 101, 123},
                            {{"h", "http:8080"}, 97, 130}};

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
