// The running program's web server on both generated trees, with curl as the
// browser: the two XML documents (checked by xmllint), a schema file, an
// absent log file, the web application's "index.html" for "/" and for every
// path that names no file (encoded dot segments and "/xhr/thrift" GETs
// included), the configuration port's GetHardwareInfo against the served
// document, and civetweb's workers: 20 per CPU of the default mask, in the
// normal scheduling class although the program runs round-robin; and a
// template that cannot render, which ends the start naming the variable.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_web_documents_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

constexpr const char* ConfigurationPort = "40000";
const std::string Index = "<html><body>zul web application</body></html>\n";

std::string LastAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int last = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < 64; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                last = cpu;
            }
        }
    }
    return std::to_string(last);
}

struct Reply {
    std::string status;        // "200"
    std::string contentType;
    std::string contentLength; // the header, "" when absent
    std::string body;
};

// A GET with curl, the path sent as written.
Reply Get(const std::string& folder, const std::string& path) {
    const std::string body = folder + "/body";
    const std::string headers = folder + "/headers";
    Reply reply;
    reply.status = ChildReport::Output("curl -s --path-as-is -o " + Quote(body) + " -D " + Quote(headers) +
                                       " -w '%{http_code}' " + Quote("http://127.0.0.1:8080" + path));
    reply.contentType = ChildReport::Output("sed -n 's/^Content-Type: *//Ip' " + Quote(headers) + " | tr -d '\\r\\n'");
    reply.contentLength =
        ChildReport::Output("sed -n 's/^Content-Length: *//Ip' " + Quote(headers) + " | tr -d '\\r\\n'");
    reply.body = ChildReport::Output("cat " + Quote(body));
    return reply;
}

void DocumentsOnBoard(ChildReport& report, const std::string& board) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree(board);
    report.Check(tree.Ok(), "sim/generate " + board);
    if (!tree.Ok()) {
        return;
    }
    const std::string files = tree.WorkingFolder() + "/AppFiles";
    std::ofstream(files + "/WebPage/index.html") << Index;
    std::ofstream(files + "/Schema/job.xsd") << "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"/>\n";
    std::ofstream(tree.Root() + "/outside.txt") << "outside\n";
    const std::string scratch = tree.Root() + "/curl";
    report.Run("mkdir -p " + Quote(scratch));

    const std::string cpu = LastAllowedCpu();
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-defaultmask", cpu, "-webserver", "8080",
                            "-thrift", ConfigurationPort});
    const bool started = program.WaitForLine("Started", seconds(120));
    report.Check(started, board + ": the program starts:\n" + program.Output());
    if (!started) {
        return;
    }

    const Reply hardware = Get(scratch, "/templates/HardwareInfo.xml");
    const Reply environment = Get(scratch, "/defaults/Environment.xml");
    for (const Reply* document : {&hardware, &environment}) {
        report.Check(document->status == "200" && document->contentType == "Application/xml" &&
                         document->contentLength == std::to_string(document->body.size()) && !document->body.empty(),
                     board + ": a document: " + document->status + " " + document->contentType + " " +
                         document->contentLength + "\n" + document->body);
        std::ofstream(scratch + "/document.xml") << document->body;
        report.Check(RunCommand("xmllint --noout " + Quote(scratch + "/document.xml") + " 2>&1").status == 0,
                     board + ": well-formed:\n" + document->body);
    }
    // The push button and the front-panel LEDs are left out; the schemas in
    // byte order (upper case first); a board with a
    // fixed lens has no reading distances.
    report.Check(hardware.body.find("INPUT_BUTTON_1") == std::string::npos &&
                     hardware.body.find("LED_HMI_") == std::string::npos &&
                     hardware.body.find("<schema name=\"apriori\"") != std::string::npos &&
                     hardware.body.find("<schema name=\"Configuration\"") <
                         hardware.body.find("<schema name=\"apriori\""),
                 board + ": the lists:\n" + hardware.body);
    report.Check((hardware.body.find("<readingdistance ") != std::string::npos) == (board == "r510q"),
                 board + ": reading distances only with the motorized lens:\n" + hardware.body);

    const struct {
        std::string path, status, contentType, body;
    } cases[] = {
        {"/schema/job.xsd", "200", "text/xml", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"/>\n"},
        {"/", "200", "text/html", Index},
        {"/no/such/page.html", "200", "text/html", Index},
        {"/%2e%2e/%2e%2e/%2e%2e/%2e%2e/outside.txt", "200", "text/html", Index},
        {"/..%2f..%2f..%2f..%2foutside.txt", "200", "text/html", Index},
        {"/xhr/thrift", "200", "text/html", Index},
    };
    for (const auto& c : cases) {
        const Reply reply = Get(scratch, c.path);
        report.Check(reply.status == c.status && reply.contentType == c.contentType && reply.body == c.body,
                     board + " " + c.path + ": " + reply.status + " " + reply.contentType + "\n" + reply.body);
    }
    const Reply log = Get(scratch, "/log/current.log");
    report.Check(log.status == "404" && log.body.find("Error: File not found") != std::string::npos,
                 board + ": the absent log: " + log.status + "\n" + log.body);

    // The configuration port answers the same document.
    const std::string client = ChildReport::Output("/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/rpc/tests/config_client.py")) + " " +
                                                   Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) + " 127.0.0.1 " + ConfigurationPort +
                                                   " c:GetHardwareInfo 2>&1");
    report.Check(client == "c GetHardwareInfo 0 " + std::to_string(hardware.body.size()) + "\n",
                 board + ": GetHardwareInfo: " + client);

    // civetweb's workers, in the normal class beside the program's
    // round-robin threads.
    std::size_t workers = 0;
    bool normal = true;
    bool roundRobinSeen = false;
    for (const auto& [name, facts] : ThreadsOf(program.Pid())) {
        if (name.rfind("civetweb-worker", 0) == 0) {
            ++workers;
            normal = normal && facts.policy == SCHED_OTHER;
        }
        roundRobinSeen = roundRobinSeen || facts.policy == SCHED_RR;
    }
    report.Check(workers == 20 && normal, board + ": " + std::to_string(workers) + " workers, normal class " +
                                              (normal ? "yes" : "no"));
    report.Check(roundRobinSeen || !HasSysNice(), board + ": the program runs round-robin");
    report.Check(::kill(program.Pid(), SIGTERM) == 0 && program.WaitForExit(seconds(120)) == 0,
                 board + ": the orderly stop:\n" + program.Output());
}

// A template that cannot render on the board (reading distances on a fixed
// lens) fails the web server's start with a line naming the variable; the
// Supervisor's start check then ends the program.
void UnrenderableTemplate(ChildReport& report) {
    if (!report.Run("ip link add eth0 type veth peer name zulpeer0") || !report.Run("ip link set eth0 up") ||
        !report.Run("ip addr add 10.77.1.2/24 dev eth0")) {
        return;
    }
    GeneratedTree tree("r610q");
    report.Check(tree.Ok(), "sim/generate r610q");
    if (!tree.Ok()) {
        return;
    }
    std::ofstream(tree.WorkingFolder() + "/AppFiles/Templates/HardwareInfo.xml")
        << "<lens min=\"<<? echo minreadingdistance ?>>\"/>\n";
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-webserver", "8080"});
    const int status = program.WaitForExit(seconds(120));
    const std::string output = WithoutLogStamps(program.Output());
    report.Check(status != 0 &&
                     output.find("WebServer: HardwareInfo.xml cannot be rendered: no value for "
                                 "\"minreadingdistance\"\n") != std::string::npos &&
                     output.find("webServer->Start()") != std::string::npos &&
                     output.find("\nWebServer: Started\n") == std::string::npos,
                 "the failed start (status " + std::to_string(status) + "):\n" + output);
}

TEST(ZulappWebDocuments, DocumentsFilesAndFallbackOnR510q) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork([](ChildReport& report) { DocumentsOnBoard(report, "r510q"); });
}

TEST(ZulappWebDocuments, DocumentsFilesAndFallbackOnR610q) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork([](ChildReport& report) { DocumentsOnBoard(report, "r610q"); });
}

}  // namespace

namespace {

TEST(ZulappWebDocuments, ATemplateThatCannotRenderFailsTheStartNamingTheVariable) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(UnrenderableTemplate);
}

}  // namespace

}  // namespace zulapp_web_documents_test
