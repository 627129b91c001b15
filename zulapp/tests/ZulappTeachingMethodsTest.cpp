// Teaching a job through the configuration service of the running program
// (classifying on two CPUs), with the test client on each binding: on the
// TCP port a new job gets twenty textures made with PIL (stripes across and
// along, ten each) staged, is trained, classifies held-out textures with
// both starts and is committed; after a restart with a limit of ten images
// the web bindings find the staged image as it was uploaded, classify
// again, and meet the per-label and per-job limits; bad upload sizes and
// anchors are answered 2 on the TCP port; the taught job runs
// live on INPUT_1 raised through the tree's control socket and continuously
// on its own, each stopped by its own Stop method only.
#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "SimControlClient.hpp"

namespace zulapp_teaching_methods_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

// The client's bindings: the TCP port, "/ws/thrift" and "/xhr/thrift".
const ClientBinding Tcp{"t", ConfigurationTcpPort};
const ClientBinding Ws{"w", "ws:8080"};
const ClientBinding Xhr{"h", "http:8080"};

std::string NewJob(int bank) {
    return "NewJob1(" + std::to_string(bank) +
           R"(, {"exposureTime": 100, "gain": 1}, 100, {"cropWidth": 80, "cropHeigth": 80, "sensorAnchorRow": 100, )"
           R"("sensorAnchorCol": 100}))";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The imageId of each "NAME StageImage 0 ID" line, in order.
std::vector<std::string> StagedIds(const std::string& output, const std::string& name) {
    std::vector<std::string> ids;
    const std::string prefix = name + " StageImage 0 ";
    for (const std::string& line : Lines(output)) {
        if (line.rfind(prefix, 0) == 0) {
            ids.push_back(line.substr(prefix.size()));
        }
    }
    return ids;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The code sequence the output's lines begin with: each expected line is a
// prefix of the output's line at the same position.
bool Begins(const std::vector<std::string>& lines, size_t from, const std::vector<std::string>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
        if (from + i >= lines.size() || lines[from + i].rfind(expected[i], 0) != 0) {
            return false;
        }
    }
    return true;
}

void TeachCommitAndRestart(ChildReport& report, const std::string& cpus) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program, ConfigurationArguments(cpus))) {
        return;
    }

    // Teaching on the TCP port: ten textures of each kind staged, trained,
    // a held-out texture of each kind classified by both starts.
    const std::string uploaded = tree.Root() + "/first-texture.raw";
    std::vector<std::string> steps{"await-start", NewJob(1), "unstaged-geometry"};
    for (int i = 0; i < 10; ++i) {
        steps.push_back("upload-texture:0:" + std::to_string(100 + i) + (i == 0 ? ":" + uploaded : ""));
        steps.push_back("StageImage(0)");
        steps.push_back("upload-texture:1:" + std::to_string(200 + i));
        steps.push_back("StageImage(1)");
    }
    steps.insert(steps.end(), {"GetStagedImageList", "StartTrain", "FinalizeTrain(-1)"});
    for (const char* kind : {"0", "1"}) {
        steps.insert(steps.end(), {std::string("upload-texture:") + kind + ":90" + kind, "StartProcessUnstagedImage",
                                   "FinalizeProcessUnstagedImage(-1)", "StartProcessUnstagedImageSingleThread",
                                   "FinalizeProcessUnstagedImage(-1)"});
    }
    steps.insert(steps.end(), {"SetJobName(\"Taught\")", "EndConfiguration", "EndSession"});
    const std::string teaching = Client(Tcp, steps);
    const std::vector<std::string> lines = Lines(teaching);
    const std::vector<std::string> ids = StagedIds(teaching, "t");
    bool listed = false, classified = false;
    if (lines.size() == steps.size()) {
        const size_t list = 3 + 40;
        listed = lines[list].rfind("t GetStagedImageList 0 [", 0) == 0 && Count(lines[list], "TaggedImage(") == 20 &&
                 Count(lines[list], "label=0") == 10 && Count(lines[list], "label=1") == 10;
        classified = Begins(lines, list + 1,
                            {"t StartTrain 0", "t FinalizeTrain 0 0 ", "t UploadUnstagedImage 0",
                             "t StartProcessUnstagedImage 0", "t FinalizeProcessUnstagedImage 0 True 0 100.0 ",
                             "t StartProcessUnstagedImageSingleThread 0",
                             "t FinalizeProcessUnstagedImage 0 True 0 100.0 ", "t UploadUnstagedImage 0",
                             "t StartProcessUnstagedImage 0", "t FinalizeProcessUnstagedImage 0 True 1 100.0 ",
                             "t StartProcessUnstagedImageSingleThread 0",
                             "t FinalizeProcessUnstagedImage 0 True 1 100.0 ", "t SetJobName 0", "t EndConfiguration 0",
                             "t EndSession 0"});
    }
    (void)OutputHolds(*program, "End call to EndSession");
    report.Check(Begins(lines, 0, {"t await-start 0", "t NewJob1 0", "t unstaged-geometry 0 0 0 "}) &&
                     Count(teaching, "t UploadUnstagedImage 0\n") == 22 && ids.size() == 20 && listed && classified,
                 "the teaching on the TCP port:\n" + teaching + "\nthe program's output:\n" + program->Output());
    if (ids.empty() || !classified) {
        return;
    }

    // A restart with a limit of ten images (nine per label of the two).
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
    const Outcome limited = RunCommand("sed -i 's/maxnumberofimages=\"[0-9]*\"/maxnumberofimages=\"10\"/' " +
                                       Quote(tree.WorkingFolder() + "/AppFiles/Defaults/Defaults.xml") + " 2>&1");
    report.Check(limited.status == 0, "the limit set:\n" + limited.output);
    program.emplace(tree.WorkingFolder(), tree.Root(), ConfigurationArguments(cpus));
    if (!program->WaitForLine("Started", seconds(120))) {
        report.Check(false, "the program starts again:\n" + program->Output());
        return;
    }

    // Over "/xhr/thrift": the committed samples, the first as uploaded, and
    // a classification; the job is past the new limit.
    const std::string downloaded = tree.Root() + "/first-staged.raw";
    const std::string again =
        Client(Xhr,
               {"await-start", "LoadJob(1)", "save-staged:" + ids[0] + ":" + downloaded, "unstaged-geometry",
                "upload-texture:1:951", "StartProcessUnstagedImage", "FinalizeProcessUnstagedImage(-1)",
                "StageImage(0)", "UnStageImage(" + ids[0] + ")", "DownloadUnstagedImage", "CancelConfiguration",
                "EndSession"});
    const std::vector<std::string> h = Lines(again);
    // The sample taken out is the unstaged image with its size and anchor.
    std::string restored = "no geometry";
    if (h.size() > 3) {
        std::istringstream geometry(h[3].substr(std::min(h[3].size(), std::string("h unstaged-geometry 0 0 0 ").size())));
        long width = 0, height = 0, row = 0, column = 0;
        geometry >> width >> height >> row >> column;
        restored = "h DownloadUnstagedImage 0 0 " + std::to_string(width * height) + " 80 80 " + std::to_string(row) +
                   " " + std::to_string(column) + " " + std::to_string(width) + " " + std::to_string(height) + " ";
    }
    report.Check(Begins(h, 0,
                        {"h await-start 0", "h LoadJob 0", "h DownloadStagedImage 0 0 ", "h unstaged-geometry 0 0 0 ",
                         "h UploadUnstagedImage 0", "h StartProcessUnstagedImage 0",
                         "h FinalizeProcessUnstagedImage 0 True 1 100.0 ", "h StageImage 11 0", "h UnStageImage 0",
                         restored, "h CancelConfiguration 0", "h EndSession 0"}) &&
                     h.size() == 12,
                 "the committed job over /xhr/thrift:\n" + again);
    const std::string sent = FileBytes(uploaded);
    report.Check(!sent.empty() && FileBytes(downloaded) == sent, "the staged image comes back as uploaded");

    // Uploads of bad sizes and anchors on the TCP port, each answered 2 and
    // leaving no unstaged image (the good one at the acquired image's anchor;
    // the anchor one below the margin is the wire tests' case).
    long anchorRow = -1, anchorColumn = -1, sensorRow = -1, sensorColumn = -1;
    if (h.size() > 3) {
        std::istringstream geometry(h[3].substr(std::min(h[3].size(), std::string("h unstaged-geometry 0 0 0 ").size())));
        long skipped = 0;
        geometry >> skipped >> skipped >> anchorRow >> anchorColumn >> sensorRow >> sensorColumn;
    }
    const std::string row = std::to_string(anchorRow), column = std::to_string(anchorColumn);
    const std::vector<std::string> uploads = {
        "8:8:" + row + ":" + column + ":64",        "0:8:" + row + ":" + column + ":64",
        "13:5:" + row + ":" + column + ":64",       "-8:-8:" + row + ":" + column + ":64",
        "65537:65537:" + row + ":" + column + ":64", "8:8:-1:" + column + ":64",
        "8:8:" + row + ":-1:64"};
    std::vector<std::string> uploadSteps{"await-start", "LoadJob(1)"};
    std::string uploadExpected = "t await-start 0\nt LoadJob 0\n";
    for (size_t i = 0; i < uploads.size(); ++i) {
        uploadSteps.insert(uploadSteps.end(), {"upload-raw:" + uploads[i], "DownloadUnstagedImage"});
        uploadExpected += i == 0 ? "t UploadUnstagedImage 0\nt DownloadUnstagedImage 0 0 64 80 80 " + row + " " +
                                       column + " 8 8 " + std::to_string(sensorRow) + " " +
                                       std::to_string(sensorColumn) + "\n"
                                 : "t UploadUnstagedImage 2\nt DownloadUnstagedImage 2 0 0 0 0 0 0 0 0 0 0\n";
    }
    uploadSteps.insert(uploadSteps.end(), {"upload-raw:" + uploads[0], "CancelConfiguration", "EndSession"});
    uploadExpected += "t UploadUnstagedImage 0\nt CancelConfiguration 0\nt EndSession 0\n";
    const std::string answered = Client(Tcp, uploadSteps);
    report.Check(anchorRow >= 0 && answered == uploadExpected, "the bad uploads on the TCP port (" + (h.size() > 3 ? h[3] : "") + "):\n" + answered);

    // Over "/ws/thrift": a new job meets the limits; a label past the list
    // keeps the image; a sample taken out is the unstaged image again.
    std::vector<std::string> limits{"await-start", NewJob(2), "unstaged-geometry"};
    for (int i = 0; i < 10; ++i) {
        limits.push_back("upload-texture:0:" + std::to_string(300 + i));
        limits.push_back("StageImage(0)");
    }
    limits.insert(limits.end(), {"StageImage(1)", "upload-texture:1:400", "StageImage(1)", "StageImage(2)",
                                 "StageImage(-1)", "GetStagedImageList", "CancelConfiguration", "EndSession"});
    const std::string staged = Client(Ws, limits);
    const std::vector<std::string> w = Lines(staged);
    bool limitsHeld = false;
    if (w.size() == limits.size()) {
        limitsHeld = Count(staged, "w StageImage 0 ") == 10 && w[3 + 17] == "w StageImage 0 " + StagedIds(staged, "w")[8] &&
                     Begins(w, 3 + 19,
                            {"w StageImage 11 0", "w StageImage 0 ", "w UploadUnstagedImage 0", "w StageImage 11 0",
                             "w StageImage 8 0", "w StageImage 8 0", "w GetStagedImageList 0 ",
                             "w CancelConfiguration 0", "w EndSession 0"}) &&
                     Count(w[3 + 25], "TaggedImage(") == 10;
    }
    report.Check(Begins(w, 0, {"w await-start 0", "w NewJob1 0", "w unstaged-geometry 0 0 0 "}) && limitsHeld,
                 "the limits over /ws/thrift:\n" + staged);

    // The taught job live over "/xhr/thrift" (a web session outlives the
    // client's process): a rising edge of INPUT_1 (GPIO 48) is classified;
    // StopContinuous does not end it, StopLive does; the continuous run
    // classifies without a trigger.
    const auto completed = [&] { return Count(program->Output(), ": processing completed"); };
    const std::string live = Client(Xhr, {"await-start", "LoadJob(1)", "StartLive"});
    const size_t before = completed();
    const bool raised = ZulSim::SendControlCommand(tree.Root(), "gpio 48 1") == "ok";
    const bool triggered = raised && OutputHolds(*program, ": processing completed", before + 1);
    const bool lowered = ZulSim::SendControlCommand(tree.Root(), "gpio 48 0") == "ok";
    const std::string switched =
        Client(Xhr, {"StopContinuous", "StopLive", "StopLive", "StartContinuous"});
    const bool continuous = OutputHolds(*program, ": processing completed", completed() + 2);
    const std::string stopped =
        Client(Xhr, {"StopLive", "StopContinuous", "CancelConfiguration", "EndSession"});
    report.Check(live == "h await-start 0\nh LoadJob 0\nh StartLive 0\n" && raised && lowered && triggered &&
                     switched == "h StopContinuous 6\nh StopLive 0\nh StopLive 2\nh StartContinuous 0\n" &&
                     continuous &&
                     stopped == "h StopLive 6\nh StopContinuous 0\nh CancelConfiguration 0\nh EndSession 0\n",
                 "live and continuous over /xhr/thrift:\n" + live + switched + stopped +
                     "\ntriggered: " + std::to_string(triggered) + ", continuous: " + std::to_string(continuous));

    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
}

TEST(ZulappTeachingMethods, TexturesAreStagedTrainedClassifiedAndKeptOverARestartOnEveryBinding) {
    SKIP_UNLESS_ROOT();
    const std::string cpus = TwoCpus();
    if (cpus.empty()) {
        GTEST_SKIP() << "the running job classifies on two CPUs";
    }
    RunInPrivateNetwork([&](ChildReport& report) { TeachCommitAndRestart(report, cpus); });
}

}  // namespace

}  // namespace zulapp_teaching_methods_test
