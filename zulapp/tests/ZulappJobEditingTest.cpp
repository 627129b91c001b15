// Editing a job through the configuration service of the running program,
// with the test client (python3-thrift with the code generated from the IDL)
// on each binding: the TCP configuration port, the web server's
// "/ws/thrift" and "/xhr/thrift". A new job off the training cell grid is
// refused before anything changes (the store compared with mdb_dump); a new
// job takes its rows from cropHeigth and its columns from cropWidth; a
// stored job renamed and committed is found again after a restart (and by
// mdb_stat and mdb_dump); the editing methods answer by what is loaded; one
// operation is in flight at a time. The web server listens on every
// address, so the tests run in a private network of their own.
#include <signal.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "StorageTestSupport.h"

namespace zulapp_job_editing_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

// Each binding stores its new job in a bank of its own.
struct Binding : ClientBinding {
    int bank;
};
const Binding Bindings[] = {{{"t", ConfigurationTcpPort}, 1}, {{"w", "ws:8080"}, 2}, {{"h", "http:8080"}, 3}};

// An a-priori recipe of the simulated sensor's valid photometry and
// distance with the given field of view (JSON-quoted for the client).
std::string Recipe(int width, int height) {
    return "\"<apriori><schemaversion>2.0.0</schemaversion><acquisitionRecipe hdrselector=\\\"0\\\" "
           "focusingdistance=\\\"100\\\" exposuretime=\\\"100\\\" gain=\\\"1\\\" gainincreasing=\\\"1\\\" "
           "anchor_row=\\\"0\\\" anchor_col=\\\"0\\\" width=\\\"" +
           std::to_string(width) + "\\\" height=\\\"" + std::to_string(height) + "\\\"/></apriori>\"";
}

void EditCommitAndRestart(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program)) {
        return;
    }
    const std::string saved = tree.Root() + "/apriori.xml";
    const auto shapeOf = [&] {
        return Trimmed(ChildReport::Output("xmllint --xpath 'string(/apriori/acquisitionRecipe/@height)' " +
                                           Quote(saved))) +
               " x " +
               Trimmed(ChildReport::Output("xmllint --xpath 'string(/apriori/acquisitionRecipe/@width)' " +
                                           Quote(saved)));
    };

    const std::string jobs = tree.WorkingFolder() + "/AppData/Jobs";
    std::string previous;  // the name the binding before gave bank 0
    for (const Binding& binding : Bindings) {
        const std::string bank = std::to_string(binding.bank);
        const std::string n = binding.name;
        // Shapes off the 40-pixel cells on either axis: 8, no job loaded, and
        // the store's file as it was (mdb_dump of a copy, before and after).
        const std::string before = storagetest::Peer("mdb_dump -a", jobs);
        const std::string refused =
            Client(binding, {"await-start", "NewJob(" + bank + ", " + Recipe(630, 480) + ")",
                             "NewJob(" + bank + ", " + Recipe(640, 470) + ")", "GetJobName", "EndSession"});
        const std::string after = storagetest::Peer("mdb_dump -a", jobs);
        report.Check(refused == n + " await-start 0\n" + n + " NewJob 8\n" + n + " NewJob 8\n" + n +
                                    " GetJobName 4 0 \n" + n + " EndSession 0\n" &&
                         before.find("HEADER=END") != std::string::npos && after == before,
                     std::string("new jobs off the cells on ") + binding.port + ":\n" + refused +
                         (after == before ? "" : "the store changed"));
        // 630 columns are not whole 40-pixel cells: 8, and no job is loaded.
        // The new job of 480 rows and 640 columns, its commit refused (no
        // name, not trained) with the job kept loaded, is dropped again.
        // Then bank 0 renamed and committed; the next binding sees the name.
        // (One client run: a TCP session is its connection's.)
        const std::string lines = Client(
            binding, {"await-start", "NewJob(" + bank + ", " + Recipe(630, 480) + ")", "GetJobName",
                      "NewJob1(" + bank + R"(, {"exposureTime": 100, "gain": 1}, 100, {"cropWidth": 640, "cropHeigth": 480}))",
                      "EndConfiguration",
                      "NewJob1(" + bank + R"(, {"exposureTime": 100, "gain": 1}, 100, {"cropWidth": 640, "cropHeigth": 480}))",
                      "SetJobName(\"\")", "SetJobName(\"New-" + n + "\")", "GetJobName",
                      "save:" + saved + ":DownloadAPrioriInfo", "CancelConfiguration", "CancelConfiguration",
                      "LoadJob(-1)", "LoadJob(0)", "GetJobName", "SetJobName(\"Job-" + n + "\")", "EndConfiguration",
                      "EndConfiguration", "EndSession"});
        const std::string created = n + " await-start 0\n" + n + " NewJob 8\n" + n + " GetJobName 4 0 \n" + n +
                                    " NewJob1 0\n" + n + " EndConfiguration 2\n" + n + " NewJob1 6\n" + n +
                                    " SetJobName 8\n" + n +
                                    " SetJobName 0\n" + n + " GetJobName 0 " + bank + " New-" + n + "\n" + n +
                                    " DownloadAPrioriInfo 0 ";
        const std::string renamed = n + " CancelConfiguration 0\n" + n + " CancelConfiguration 2\n" + n +
                                    " LoadJob 8\n" + n + " LoadJob 0\n" + n + " GetJobName 0 0 " + previous;
        const std::string committed = n + " SetJobName 0\n" + n + " EndConfiguration 0\n" + n +
                                      " EndConfiguration 2\n" + n + " EndSession 0\n";
        report.Check(lines.rfind(created, 0) == 0 && lines.find(renamed) != std::string::npos &&
                         lines.size() > committed.size() &&
                         lines.compare(lines.size() - committed.size(), committed.size(), committed) == 0,
                     std::string("the edit on ") + binding.port + ":\n" + lines);
        report.Check(shapeOf() == "480 x 640", "the new job's shape: " + shapeOf());
        // The refused commit says why.
        const std::string reason =
            "Storage: bank " + bank + " is not stored: a new job needs its name, model (no training gave one) set";
        report.Check(program->Output().find(reason) != std::string::npos,
                     "the refusal's reason in the log:\n" + program->Output());
        previous = "Job-" + n;
    }

    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
    program.emplace(tree.WorkingFolder(), tree.Root(), ConfigurationArguments());
    report.Check(program->WaitForLine("Started", seconds(120)), "the program starts again:\n" + program->Output());

    // After the restart the last commit is there, the dropped new jobs not.
    const std::string reloaded = Client(Bindings[0], {"await-start", "LoadJob(0)", "GetJobName", "CancelConfiguration",
                                                      "LoadJob(1)", "EndSession"});
    report.Check(reloaded == "t await-start 0\nt LoadJob 0\nt GetJobName 0 0 " + previous +
                                 "\nt CancelConfiguration 0\nt LoadJob 2\nt EndSession 0\n",
                 "the job after the restart:\n" + reloaded);
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());

    // The store as LMDB's own tools read it (on a copy of its data file):
    // bank 0's databases with the last name committed, none of the dropped
    // new jobs' banks.
    const std::string stat = storagetest::Peer("mdb_stat -a", jobs);
    const std::string bank0 = storagetest::Peer("mdb_dump -p -s 0.ENV", jobs);
    const size_t key = bank0.find("\n name\n");
    const std::string name =
        key == std::string::npos ? "" : bank0.substr(key + 7, bank0.find('\n', key + 7) - (key + 7));
    report.Check(stat.find("Status of 0.ENV\n") != std::string::npos &&
                     stat.find("Status of 1.") == std::string::npos && stat.find("Status of 2.") == std::string::npos &&
                     stat.find("Status of 3.") == std::string::npos &&
                     name.size() > previous.size() + 3 &&
                     name.compare(name.size() - previous.size() - 3, std::string::npos, previous + "\\00") == 0,
                 "mdb_stat and bank 0's name after the restart:\n" + stat + name);
}

// The one operation in flight: other kinds' Stop and Finalize give 6 and
// leave it running, an a-priori run ends with StopAPriori, a single
// acquisition is collected once (its field of view and the border margin in
// its shape), then Finalize gives 2; one waiting for its trigger is running
// (15) until stopped, then collected cancelled.
void OperationInFlight(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program)) {
        return;
    }
    const std::string shape = R"({"cropWidth": 320, "cropHeigth": 240, "sensorAnchorRow": 100, "sensorAnchorCol": 100})";
    const std::string values = R"({"exposureTime": 100, "gain": 1}, 100, )" + shape;
    const std::string triggered =
        R"("<trigger><schemaversion>2.0.0</schemaversion><inputinstance ref=\"INPUT_1\"/></trigger>")";
    for (const Binding& binding : Bindings) {
        const std::string n = binding.name;
        const std::string lines = Client(
            binding, {"await-start", "StartAPriori1(" + values + ")", "FinalizeAcquireImage(0)", "StopAcquireImage",
                      "StopPhotometry", "FinalizeFocus(0)", "StartAcquireImage1(" + values + ")", "LoadJob(0)",
                      "StopAPriori", "StopAPriori", "FinalizeAcquireImage(-2)", "StartAcquireImage1(" + values + ")",
                      "StopPhotometry", "FinalizePhotometry(-1)", "FinalizeAcquireImage(-1)", "FinalizeAcquireImage(0)",
                      "StartAcquireImage(" + Recipe(320, 240) + ", " + triggered + ")", "FinalizeAcquireImage(0)",
                      "FinalizePhotometry(0)", "StopPhotometry", "StopAcquireImage", "FinalizeAcquireImage(-1)",
                      "FinalizeAcquireImage(0)", "EndSession"});
        const std::string none = " 2 128 0 0 0 0 0 0 0 0 0 0 0\n";
        const std::string expectedStart = n + " await-start 0\n" + n + " StartAPriori1 0\n" + n +
                                          " FinalizeAcquireImage 6 128 0 0 0 0 0 0 0 0 0 0 0\n" + n +
                                          " StopAcquireImage 6\n" + n + " StopPhotometry 6\n" + n +
                                          " FinalizeFocus 6 128 0\n" + n + " StartAcquireImage1 6\n" + n +
                                          " LoadJob 6\n" + n + " StopAPriori 0\n" + n + " StopAPriori 2\n" + n +
                                          " FinalizeAcquireImage" + none + n + " StartAcquireImage1 0\n" + n +
                                          " StopPhotometry 6\n" + n + " FinalizePhotometry 6 128 0 0\n" + n +
                                          " FinalizeAcquireImage 0 0 ";
        // The image: its byte count, the field of view asked for, and
        // anchors of at least the border margin.
        // An acquisition that waits for an input which never comes: still
        // running at the first look, then stopped and collected cancelled.
        const std::string expectedEnd = n + " FinalizeAcquireImage" + none + n + " StartAcquireImage 0\n" + n +
                                        " FinalizeAcquireImage 15 128 0 0 0 0 0 0 0 0 0 0 0\n" + n +
                                        " FinalizePhotometry 6 128 0 0\n" + n + " StopPhotometry 6\n" + n +
                                        " StopAcquireImage 0\n" + n +
                                        " FinalizeAcquireImage 0 2 0 0 0 0 0 0 0 0 0 0 0\n" + n +
                                        " FinalizeAcquireImage" + none + n + " EndSession 0\n";
        bool shaped = false;
        if (lines.rfind(expectedStart, 0) == 0) {
            std::istringstream image(lines.substr(expectedStart.size()));
            long bytes = 0, cropWidth = 0, cropHeigth = 0, anchorRow = 0, anchorCol = 0, width = 0, height = 0,
                 sensorRow = 0, sensorCol = 0;
            image >> bytes >> cropWidth >> cropHeigth >> anchorRow >> anchorCol >> width >> height >> sensorRow >>
                sensorCol;
            shaped = cropWidth == 320 && cropHeigth == 240 && sensorRow == 100 && sensorCol == 100 &&
                     width >= 320 && height >= 240 && bytes == width * height && anchorRow > 0 && anchorCol > 0 &&
                     anchorRow + cropHeigth <= height && anchorCol + cropWidth <= width;
        }
        report.Check(shaped && lines.size() > expectedEnd.size() &&
                         lines.compare(lines.size() - expectedEnd.size(), expectedEnd.size(), expectedEnd) == 0,
                     std::string("the operation in flight on ") + binding.port + ":\n" + lines);
    }
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
}

// The editing methods' codes with nothing, an environment, a job or both
// loaded, each group started from nothing and left with nothing loaded; the
// bank indices -1, the last bank (N-1, empty) and N (the R510Q has 32).
struct Call {
    std::string call;      // the client's step
    std::string answered;  // the line after "NAME METHOD "
};
struct EditState {
    const char* loaded;
    std::vector<Call> calls;
};

std::string EditTableReplies(const std::string& n, const std::vector<EditState>& table,
                             std::vector<std::string>& steps) {
    std::string expected;
    for (const EditState& state : table) {
        for (const Call& call : state.calls) {
            steps.push_back(call.call);
            expected += n + " " + call.call.substr(0, call.call.find('(')) + " " + call.answered + "\n";
        }
    }
    return expected;
}

void EditTable(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program)) {
        return;
    }
    const std::string values = R"({"exposureTime": 100, "gain": 1}, 100, {"cropWidth": 320, "cropHeigth": 240})";
    // A document of a schema version the device does not read.
    const std::string newer = R"("<environment><schemaversion>9.0.0</schemaversion></environment>")";
    const std::string demo = "Demo: stripes";  // the demonstration job in bank 0
    const std::vector<EditState> table = {
        {"nothing",
         {{"GetJobName", "4 0 "}, {"SetJobName(\"\")", "4"}, {"SetJobName(\"A\")", "4"},
          {"UploadEnvironmentInfo(" + newer + ")", "5"}, {"UpgradeJobConfiguration", "2"},
          {"UpgradeEnvironmentConfiguration(0)", "2"}, {"EndConfiguration", "2"}, {"CancelConfiguration", "2"},
          {"LoadJob(-1)", "8"}, {"LoadJob(32)", "8"}, {"LoadJob(31)", "2"}, {"LoadEnvironmentAndJob(-1)", "8"},
          {"LoadEnvironmentAndJob(32)", "8"}, {"LoadEnvironmentAndJob(31)", "2"}, {"NewJob1(-1, " + values + ")", "8"},
          {"NewJob1(32, " + values + ")", "8"}, {"GetJobName", "4 0 "}}},
        {"an environment",
         {{"LoadEnvironment", "0"}, {"LoadEnvironment", "6"}, {"LoadEnvironmentAndJob(0)", "6"},
          {"UploadEnvironmentInfo(" + newer + ")", "7"}, {"GetJobName", "4 0 "}, {"SetJobName(\"A\")", "4"},
          {"UpgradeJobConfiguration", "2"}, {"UpgradeEnvironmentConfiguration(-1)", "8"},
          {"UpgradeEnvironmentConfiguration(32)", "8"}, {"UpgradeEnvironmentConfiguration(31)", "2"},
          {"CancelConfiguration", "0"}, {"CancelConfiguration", "2"}}},
        {"a job",
         {{"LoadJob(0)", "0"}, {"LoadJob(0)", "6"}, {"LoadJob(1)", "6"}, {"NewJob1(1, " + values + ")", "6"},
          {"LoadEnvironmentAndJob(0)", "6"}, {"UploadEnvironmentInfo(" + newer + ")", "5"},
          {"UpgradeEnvironmentConfiguration(0)", "2"}, {"SetJobName(\"\")", "8"}, {"GetJobName", "0 0 " + demo},
          {"CancelConfiguration", "0"}, {"CancelConfiguration", "2"}}},
        {"both",
         {{"LoadEnvironment", "0"}, {"UpgradeEnvironmentConfiguration(0)", "0"}, {"GetJobName", "0 0 " + demo},
          {"LoadJob(0)", "6"}, {"LoadEnvironment", "6"}, {"LoadEnvironmentAndJob(0)", "6"},
          {"UpgradeEnvironmentConfiguration(0)", "2"}, {"UpgradeJobConfiguration", "2"},
          {"NewJob1(1, " + values + ")", "6"}, {"UploadEnvironmentInfo(" + newer + ")", "7"},
          {"CancelConfiguration", "0"}, {"LoadJob(0)", "0"}, {"UpgradeJobConfiguration", "0"},
          {"UpgradeJobConfiguration", "2"}, {"LoadEnvironment", "6"}, {"EndConfiguration", "0"},
          {"LoadEnvironmentAndJob(0)", "0"}, {"LoadEnvironmentAndJob(0)", "6"}, {"GetJobName", "0 0 " + demo},
          {"EndConfiguration", "0"}, {"EndConfiguration", "2"}}},
        {"a new job in the last bank, nameless until named",
         {{"NewJob1(31, " + values + ")", "0"}, {"GetJobName", "2 0 "}, {"SetJobName(\"Last\")", "0"},
          {"GetJobName", "0 31 Last"}, {"CancelConfiguration", "0"}, {"LoadJob(31)", "2"}}},
    };
    for (const Binding& binding : Bindings) {
        const std::string n = binding.name;
        std::vector<std::string> steps{"await-start"};
        const std::string expected =
            n + " await-start 0\n" + EditTableReplies(n, table, steps) + n + " EndSession 0\n";
        steps.push_back("EndSession");
        const std::string lines = Client(binding, steps);
        report.Check(lines == expected, std::string("the edit table on ") + binding.port + ":\n" + lines +
                                            "\nexpected:\n" + expected);
    }
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
}

TEST(ZulappJobEditing, NewJobsAreCheckedNamedCommittedAndKeptOverARestartOnEveryBinding) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(EditCommitAndRestart);
}

TEST(ZulappJobEditing, TheEditingMethodsAnswerByWhatIsLoaded) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(EditTable);
}

TEST(ZulappJobEditing, OneOperationIsInFlightAndIsCollectedOnce) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(OperationInFlight);
}

}  // namespace

}  // namespace zulapp_job_editing_test
