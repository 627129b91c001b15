// The information, document, live-image, check and network-read methods of
// the running program, called by the test client over the configuration
// port, "/ws/thrift" and "/xhr/thrift" alike, in a private network whose
// "eth0" is a dummy interface with a static address and no gateway. A bank
// loaded and renamed shows in the session's list only; every document
// passes xmllint with its root, an older job comes back in the current form
// and an entity reads no file; a live registration delivers one whole frame
// of the simulated sensor per trigger; the checks refuse what they must; a
// DHCP client's pid file makes the address DHCP's.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "SimControlClient.hpp"

namespace zulapp_information_methods_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

const ClientBinding Bindings[] = {{"t", ConfigurationTcpPort}, {"w", "ws:8080"}, {"h", "http:8080"}};

// A dummy "eth0" (a bridge without ports where the kernel has no dummy) with
// a static address and no gateway.
bool StaticEth0(ChildReport& report) {
    if (std::system("ip link add eth0 type dummy >/dev/null 2>&1") != 0 &&
        std::system("ip link add eth0 type bridge >/dev/null 2>&1") != 0) {
        report.Skip("no dummy or bridge interface can be made in the namespace");
        return false;
    }
    return report.Run("ip link set eth0 up") && report.Run("ip addr add 192.168.200.129/25 dev eth0");
}

// xmllint's verdict on a saved document and its root's name.
std::string Checked(const std::string& path) {
    const Outcome valid = RunCommand("xmllint --noout " + Quote(path) + " 2>&1");
    if (valid.status != 0) {
        return "invalid " + valid.output;
    }
    return Trimmed(ChildReport::Output("xmllint --xpath 'name(/*)' " + Quote(path) + " 2>&1")) + " " +
           (Trimmed(ChildReport::Output("xmllint --xpath 'count(/*/schemaversion)' " + Quote(path) + " 2>&1")) ==
                    "1"
                ? "versioned"
                : "unversioned");
}

// PIL's verdict on the raw live image: "whole frame" when every pixel
// follows the sensor's pattern from the first one (binned by two: two levels
// per column and per row).
std::string SensorFrame(const std::string& path, long width, long height) {
    return Trimmed(ChildReport::Output(
        "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
        "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
        "image = Image.frombytes(\"L\", (w, h), open(sys.argv[1], \"rb\").read())\n"
        "pixels = image.load()\n"
        "bad = [(x, y) for y in range(h) for x in range(w) if pixels[x, y] != (pixels[0, 0] + 2 * (x + y)) % 256]\n"
        "print(\"whole frame\" if not bad else \"torn at %d,%d\" % bad[0])' " +
        Quote(path) + " " + std::to_string(width) + " " + std::to_string(height) + " 2>&1"));
}

void Information(ChildReport& report) {
    if (!StaticEth0(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program)) {
        return;
    }
    const std::string field = R"({"cropWidth": 320, "cropHeigth": 240, "sensorAnchorRow": 100, "sensorAnchorCol": 100})";
    const std::string live = R"({"exposureTime": 100, "gain": 1}, 100, )" + field;
    const std::string triggered =
        R"("<trigger><schemaversion>2.0.0</schemaversion><inputinstance ref=\"INPUT_1\"/></trigger>")";
    // An older job document, and documents whose entity names a local file.
    const std::string older =
        R"("<job><schemaversion>1.0.0</schemaversion><unclassified>Older</unclassified></job>")";
    const std::string entity = R"("<?xml version=\"1.0\"?><!DOCTYPE job [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>)"
                               R"(<job><schemaversion>2.0.0</schemaversion><unclassified>&x;</unclassified></job>")";
    const std::string entityManifest =
        R"("<?xml version=\"1.0\"?><!DOCTYPE manifest [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>)"
        R"(<manifest><schemaversion>2.0.0</schemaversion><modelName>&x;</modelName></manifest>")";
    for (const ClientBinding& binding : Bindings) {
        const std::string n = binding.name;
        const std::string folder = tree.Root() + "/documents-" + n;
        (void)::mkdir(folder.c_str(), 0755);
        // Live images come on each trigger of the loaded job's INPUT_1
        // (GPIO 48), pulsed until the client is done.
        std::atomic<bool> done{false};
        std::thread pulser([&] {
            while (!done) {
                (void)ZulSim::SendControlCommand(tree.Root(), "gpio 48 1");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                (void)ZulSim::SendControlCommand(tree.Root(), "gpio 48 0");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const std::string lines = Client(
            binding,
            {"GetLiveImage", "CheckStorageValidity", "CheckActualStorageValidity", "await-start", "LoadJob(0)",
             "CheckStorageValidity", "CheckActualStorageValidity", "SetJobName(\"Renamed-" + n + "\")", "GetJobList",
             "GetActualJobList", "save-all:" + folder + "/job:DownloadCumulativeJobInfo",
             "save-all:" + folder + "/stored:DownloadActualCumulativeJobInfo",
             "save-all:" + folder + "/apriori:DownloadCumulativeAPrioriInfo",
             "save-all:" + folder + "/stats:DownloadActualCumulativeTrainingStats",
             "save:" + folder + "/environment.xml:DownloadEnvironmentInfo",
             "save:" + folder + "/single.xml:DownloadJobInfo", "save:" + folder + "/actual.xml:DownloadActualJobInfo",
             "UpConvertJobInfo(\"not xml\")", "save:" + folder + "/older.xml:UpConvertJobInfo(" + older + ")",
             "save:" + folder + "/entity.xml:UpConvertJobInfo(" + entity + ")",
             "CheckManifestCompatibility(" + entityManifest + ")",
             "GetCurrentTimeStamp", "GetKeepAliveMs", "KeepAlive", "GetRunningJob", "GetActualRunningJob",
             "save:" + folder + "/hardware.xml:GetHardwareInfo", "CheckDeviceCompatibility(\"\")",
             "CheckDeviceCompatibility(\"" + std::string(5000, 'x') + "\")", "CheckManifestCompatibility(\"\")",
             "CheckManifestCompatibility(\"not xml\")", "CheckManifestCompatibility(\"<unknown/>\")",
             "GetLiveImage", "RegisterToLive(" + live + ")", "RegisterToLive(" + live + ")",
             "await-live:" + folder + "/live.raw", "UnRegisterToLive", "UnRegisterToLive",
             "StartPhotometry(100, " + field + ", " + triggered + ")", "RegisterToLive(" + live + ")", "StopPhotometry",
             "CancelConfiguration",
             "GetNetworkConfiguration", "CancelSession"});
        done = true;
        pulser.join();
        // Outside the session the running job's recorded state, inside it
        // the loaded job's trial build.
        const std::string expected = n + " GetLiveImage 1 0 0 0 0 0 0 0 0 0 0 0 0\n" + n + " CheckStorageValidity 0 0\n" +
                                     n + " CheckActualStorageValidity 0 0\n" + n + " await-start 0\n" + n +
                                     " LoadJob 0\n" + n + " CheckStorageValidity 0 0\n" + n +
                                     " CheckActualStorageValidity 0 0\n" + n + " SetJobName 0\n";
        report.Check(lines.rfind(expected, 0) == 0, "the session on " + std::string(binding.port) + ":\n" + lines);
        const auto has = [&](const std::string& line) {
            report.Check(lines.find(n + " " + line + "\n") != std::string::npos,
                         "'" + line + "' on " + binding.port + ":\n" + lines);
        };
        // The renamed bank in the session's list, the stored name in the other.
        report.Check(lines.find("name='Renamed-" + n + "'") != std::string::npos &&
                         Count(lines, "name='Renamed-" + n + "'") == 1,
                     "the renamed bank on " + std::string(binding.port) + ":\n" + lines);
        // Both job lists hold every bank slot in order, the empty ones
        // unnamed; the bank lists hold the one job (id 0) only.
        const auto ids = [&](const std::string& method) {
            const size_t begin = lines.find(n + " " + method + " 0 [");
            const size_t end = begin == std::string::npos ? begin : lines.find('\n', begin);
            const std::string line = begin == std::string::npos ? "" : lines.substr(begin, end - begin);
            int next = 0;
            for (size_t at = line.find("Job(id="); at != std::string::npos; at = line.find("Job(id=", at + 1)) {
                if (line.compare(at, 7 + std::to_string(next).size() + 1, "Job(id=" + std::to_string(next) + ",") != 0) {
                    return -1;
                }
                ++next;
            }
            return static_cast<int>(Count(line, "name='')")) == next - 1 ? next : -1;
        };
        report.Check(ids("GetJobList") > 1 && ids("GetJobList") == ids("GetActualJobList"),
                     "the job lists on " + std::string(binding.port) + ":\n" + lines);
        has("DownloadCumulativeJobInfo 0 0");
        has("DownloadActualCumulativeJobInfo 0 0");
        has("DownloadCumulativeAPrioriInfo 0 0");
        has("DownloadActualCumulativeTrainingStats 0 0");
        // Not XML, and a document declaring an entity: both refused.
        report.Check(Count(lines, n + " UpConvertJobInfo 2 0\n") == 2, "two up-conversions refused:\n" + lines);
        has("CheckDeviceCompatibility 7");
        has("CheckManifestCompatibility 7");
        report.Check(Count(lines, n + " CheckManifestCompatibility 7\n") == 4, "four manifests refused:\n" + lines);
        // The remaining reply shapes decode: a plain i64 and i32, the
        // keep-alive (a job loaded: level 2) and running-job structures, a
        // rendered document.
        for (const char* shape : {" GetCurrentTimeStamp ", " GetKeepAliveMs 60000\n", " KeepAlive 0 2 False\n",
                                  " GetRunningJob 0 0\n", " GetActualRunningJob 0 0\n", " GetHardwareInfo 0 "}) {
            report.Check(lines.find(n + shape) != std::string::npos,
                         "'" + std::string(shape) + "' on " + binding.port + ":\n" + lines);
        }
        // The older job in the current form; nothing of the entity's file.
        const auto xpath = [](const std::string& path, const std::string& expression) {
            return Trimmed(ChildReport::Output("xmllint --xpath " + Quote(expression) + " " + Quote(path) + " 2>&1"));
        };
        report.Check(xpath(folder + "/older.xml", "string(/job/schemaversion)") ==
                             xpath(folder + "/single.xml", "string(/job/schemaversion)") &&
                         xpath(folder + "/older.xml", "string(/job/unclassified)") == "Older",
                     "the up-converted job: " + xpath(folder + "/older.xml", "/"));
        report.Check(ChildReport::Output("grep -c root: " + Quote(folder + "/entity.xml") + " 2>&1") == "0\n",
                     "the entity's file is not read: " + ChildReport::Output("cat " + Quote(folder + "/entity.xml")));
        has("CancelConfiguration 0");
        has("GetLiveImage 2 0 0 0 0 0 0 0 0 0 0 0 0");
        // One image: packed rows of the field asked for and the margins
        // around it.
        const std::string registered = n + " GetLiveImage 2 0 0 0 0 0 0 0 0 0 0 0 0\n" + n + " RegisterToLive 0\n" +
                                       n + " RegisterToLive 6\n" + n + " await-live ";
        // A photometry set-up pending: no live registration beside it.
        const std::string unregistered = n + " UnRegisterToLive 0\n" + n + " UnRegisterToLive 2\n" + n +
                                         " StartPhotometry 0\n" + n + " RegisterToLive 6\n" + n +
                                         " StopPhotometry 0\n" + n + " CancelConfiguration 0\n";
        const size_t at = lines.find(registered);
        int code = -1;
        long width = 0, height = 0, bytes = -1;
        std::string rest;
        if (at != std::string::npos) {
            std::istringstream live(lines.substr(at + registered.size()));
            live >> code >> width >> height >> bytes;
            std::getline(live, rest);
            std::getline(live, rest, '\0');
        }
        report.Check(code == 0 && width >= 320 && height >= 240 && width * height == bytes &&
                         rest.rfind(unregistered, 0) == 0,
                     "the live registration on " + std::string(binding.port) + ":\n" + lines);
        // The pixels are one whole frame of the simulated sensor, whose
        // pattern is the frame's number plus column plus row (mod 256),
        // although later frames came while the reply was on its way.
        report.Check(SensorFrame(folder + "/live.raw", width, height) == "whole frame",
                     "the live image on " + std::string(binding.port) + ": " +
                         SensorFrame(folder + "/live.raw", width, height));
        has("GetNetworkConfiguration 0 0 192.168.200.129 255.255.255.128 0.0.0.0");
        has("CancelSession 0");
        const std::pair<std::string, std::string> documents[] = {
            {folder + "/job/0.xml", "job versioned"},
            {folder + "/stored/0.xml", "job versioned"},
            {folder + "/apriori/0.xml", "apriori versioned"},
            {folder + "/stats/0.xml", "trainstatistics versioned"},
            {folder + "/environment.xml", "environment versioned"},
            {folder + "/single.xml", "job versioned"},
            {folder + "/actual.xml", "job versioned"},
            {folder + "/older.xml", "job versioned"},
        };
        for (const auto& [path, verdict] : documents) {
            report.Check(Checked(path) == verdict, path + ": " + Checked(path));
        }
    }

    // A DHCP client's pid file in the tree: the address comes from DHCP. The
    // job's labels record spoilt meanwhile: the job lists answer 2 and no
    // document on every binding.
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
    report.Run("mkdir -p " + Quote(tree.Root() + "/var/run/dhcpcd") + " && echo 1 > " +
               Quote(tree.Root() + "/var/run/dhcpcd/eth0.pid"));
    report.Run("/usr/bin/python3 -c \"import lmdb,sys; e=lmdb.open(sys.argv[1], max_dbs=200); "
               "d=e.open_db(b'0.ENV', create=False); t=e.begin(write=True); t.put(b'labels', b'?', db=d); "
               "t.commit()\" " +
               Quote(tree.WorkingFolder() + "/AppData/Jobs"));
    program.emplace(tree.WorkingFolder(), tree.Root(), ConfigurationArguments());
    report.Check(program->WaitForLine("Started", seconds(120)), "the program starts again:\n" + program->Output());
    const std::string dhcp = Client(Bindings[0], {"GetNetworkConfiguration"});
    report.Check(dhcp == "t GetNetworkConfiguration 0 3 192.168.200.129 255.255.255.128 0.0.0.0\n", "DHCP:\n" + dhcp);
    for (const ClientBinding& binding : Bindings) {
        const std::string n = binding.name;
        const std::string lists = Client(binding, {"DownloadCumulativeJobInfo", "DownloadActualCumulativeJobInfo"});
        report.Check(lists == n + " DownloadCumulativeJobInfo 2 []\n" + n + " DownloadActualCumulativeJobInfo 2 []\n",
                     "the lists with a spoilt bank on " + std::string(binding.port) + ":\n" + lists);
    }
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
}

// A newcomer's first live image on the shipped defaults of a fresh tree (no
// job stored): right after StartSession the registration is taken, without
// and with the environment loaded, and the environment's trigger input
// (INPUT_1, GPIO 48) gives its images. Refused registrations say why in
// the program's log.
void FirstLiveImage(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return;
    }
    RunningProgram program(tree.WorkingFolder(), tree.Root(), ConfigurationArguments());
    if (!program.WaitForLine("Started", seconds(120))) {
        report.Check(false, "the program starts:\n" + program.Output());
        return;
    }
    const std::string field = R"({"cropWidth": 120, "cropHeigth": 80, "sensorAnchorRow": 128, "sensorAnchorCol": 192})";
    const std::string live = "RegisterToLive(" + std::string(R"({"exposureTime": 250, "gain": 1, "gainIncreasing": 1}, 40, )") +
                             field + ")";
    const std::string tooLong = "RegisterToLive(" +
                                std::string(R"({"exposureTime": 1000000, "gain": 1, "gainIncreasing": 1}, 40, )") +
                                field + ")";
    std::atomic<bool> done{false};
    std::thread pulser([&] {
        while (!done) {
            (void)ZulSim::SendControlCommand(tree.Root(), "gpio 48 1");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)ZulSim::SendControlCommand(tree.Root(), "gpio 48 0");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string lines =
        Client(Bindings[0], {"await-start", live, "await-live:" + tree.Root() + "/first.raw", live, "UnRegisterToLive",
                             tooLong, "LoadEnvironment", live, "await-live:" + tree.Root() + "/loaded.raw",
                             "UnRegisterToLive", "CancelSession"});
    done = true;
    pulser.join();
    // Each image holds the field asked for with the margins around it.
    const auto image = [&](size_t from) {
        const size_t at = lines.find("t await-live ", from);
        long code = -1, width = 0, height = 0, bytes = -1;
        if (at != std::string::npos) {
            std::istringstream values(lines.substr(at + 13));
            values >> code >> width >> height >> bytes;
        }
        return code == 0 && width >= 120 && height >= 80 && width * height == bytes;
    };
    const size_t second = lines.find("t await-live ", lines.find("t await-live ") + 1);
    std::string codes;
    std::istringstream all(lines);
    for (std::string line; std::getline(all, line);) {
        codes += line.substr(0, line.find(' ', line.find(' ', 2) + 1)) + "\n";
    }
    report.Check(codes == "t await-start 0\nt RegisterToLive 0\nt await-live 0\nt RegisterToLive 6\n"
                          "t UnRegisterToLive 0\nt RegisterToLive 8\nt LoadEnvironment 0\nt RegisterToLive 0\n"
                          "t await-live 0\nt UnRegisterToLive 0\nt CancelSession 0\n" &&
                     image(0) && second != std::string::npos && image(second),
                 "the first live registrations:\n" + lines);
    const std::string output = program.Output();
    for (const char* reason : {"RegisterToLive refused (6): another operation of the session is under way",
                               "RegisterToLive refused (8): the acquisition refuses exposure time 1000000, gain 1"}) {
        report.Check(output.find(reason) != std::string::npos, std::string("the log says: ") + reason + "\n" + output);
    }
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program.Output());
}

TEST(ZulappInformationMethods, AFreshSessionsFirstLiveImageAndRefusalsThatSayWhy) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(FirstLiveImage);
}

TEST(ZulappInformationMethods, ListsDocumentsLiveChecksAndNetworkOnEveryBinding) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(Information);
}

}  // namespace

}  // namespace zulapp_information_methods_test
