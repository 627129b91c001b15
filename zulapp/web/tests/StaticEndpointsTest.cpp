// The web server's document, schema, log and fallback endpoints, checked
// with curl against a server on the loopback address: a table of paths
// (escapes by encoded dot segments and symbolic links included), then the
// same after Stop and Start, which list the schema folder again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ConfigurationInterface.hpp"
#include "RuntimeFakeDevices.h"
#include "StartupParameters.hpp"
#include "StaticEndpoints.hpp"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "WebServer.hpp"

namespace static_endpoints_test {

namespace {

using ORK710_NS::WebServer;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// Runs the command through the shell and collects what it prints. A failed popen gives an empty
// string and the exit status is dropped, so a failing command shows only as text that does not
// match.
std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char chunk[4096];
    std::size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        text.append(chunk, count);
    }
    (void)::pclose(pipe);
    return text;
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step. A failed open goes unreported.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives the test a temporary folder and a server that is built but not started; the test body
// calls Start itself.
class StaticEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        // mkdtemp overwrites the X's in place, so this must be a writable array; afterwards it
        // holds the folder's real name.
        char pattern[] = "/tmp/zulweb-static-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        root = folder + "/WebPage";
        schemas = folder + "/Schema";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(schemas.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/app").c_str(), 0755), 0);
        WriteFile(root + "/index.html", "<html>index</html>");
        WriteFile(root + "/app/main.js", "main();");
        // Lies beside the document root, not in it. The two links below lead out to it: link.txt
        // directly, up by way of the parent folder as /up/secret.txt.
        WriteFile(folder + "/secret.txt", "secret");
        ASSERT_EQ(::symlink((folder + "/secret.txt").c_str(), (root + "/link.txt").c_str()), 0);
        ASSERT_EQ(::symlink(folder.c_str(), (root + "/up").c_str()), 0);
        WriteFile(schemas + "/job.xsd", "<xs:schema/>");

        CommandLineSettings data;
        data.timeoutMs = 5000;
        supervisor = MakeShared<ORK710_NS::Supervisor>(context, data);
        ASSERT_TRUE(supervisor && supervisor->StartFinalizationQueue());
        WebServer::Settings settings;
        settings.address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so Get asks the server for its port at each
        // request.
        settings.port = 0;
        settings.documentRoot = root;
        settings.schemaFolder = schemas;
        settings.workerThreads = 2;
        settings.registerServerThreads = false;
        settings.buildInterface = [](ORK710_NS::ConfigurationInterface&, const SharedPtr<ORK710_NS::Supervisor>&) {};
        settings.writeDefaultEnvironment = [](const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& d) {
            // The length leaves out the terminating null: "<environment/>" is 14 characters.
            d = MakeShared<BytesBuffer>("<environment/>", 14);
            return true;
        };
        settings.renderHardwareInfo = [](const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& d) {
            d = MakeShared<BytesBuffer>("<hardwareinfo/>", 15);
            return true;
        };
        server = MakeShared<WebServer>(settings);
        server->Build(supervisor);
    }
    void TearDown() override {
        // The server goes before the finalization queue of the supervisor it was built with is
        // stopped.
        server.Reset();
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
        }
        (void)std::system(("rm -rf '" + folder + "'").c_str());
    }
    // "<status> <content type> <body>" of a GET, the path sent as given.
    std::string Get(const std::string& path) {
        // curl would fold "/../" away before sending; --path-as-is keeps it. The body is printed
        // first, then status and type, as in "main(); 200 application/javascript". The path stands
        // in single quotes, so it must not contain one.
        return Output("curl -s --path-as-is -o - -w ' %{http_code} %{content_type}' 'http://127.0.0.1:" +
                      std::to_string(server->Port()) + path + "'");
    }

    // Declared first and so destroyed last, after the supervisor made with it.
    runtimetest::FakeContext context;
    SharedPtr<ORK710_NS::Supervisor> supervisor;
    SharedPtr<WebServer> server;
    std::string folder, root, schemas;
};

TEST_F(StaticEndpointsTest, PathsTableAndAStartAfterStopListsTheSchemasAgain) {
    ASSERT_TRUE(server->Start());
    // A second Start on a running server is refused, and the requests below show that the first
    // keeps serving.
    EXPECT_FALSE(server->Start());
    const std::string index = "<html>index</html> 200 text/html";
    // Unknown paths and escapes answer with the index page and status 200, so the body tells them
    // from a leak. For example, "/app/%2e%2e%2f%2e%2e%2fsecret.txt" decodes to
    // "/app/../../secret.txt", which would climb from app past the root to the secret file.
    const struct {
        const char* path;
        std::string expected;
    } cases[] = {
        {"/templates/HardwareInfo.xml", "<hardwareinfo/> 200 Application/xml"},
        {"/defaults/Environment.xml", "<environment/> 200 Application/xml"},
        {"/schema/job.xsd", "<xs:schema/> 200 text/xml"},
        {"/", index},
        {"/no/such/page", index},
        {"/app/main.js", "main(); 200 application/javascript"},
        {"/%2e%2e/secret.txt", index},
        {"/app/%2e%2e%2f%2e%2e%2fsecret.txt", index},
        {"/../secret.txt", index},
        {"/link.txt", index},
        {"/up/secret.txt", index},
        {"/xhr/thrift", index},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Get(c.path), c.expected) << c.path;
    }
    // Unlike other unknown paths, a missing log answers 404 instead of the index page.
    const std::string missing = Get("/log/current.log");
    EXPECT_NE(missing.find("Error: File not found"), std::string::npos) << missing;
    EXPECT_NE(missing.find(" 404 "), std::string::npos) << missing;

    // A schema added while running gets its handler at the next start only.
    WriteFile(schemas + "/trigger.xsd", "<trigger/>");
    EXPECT_EQ(Get("/schema/trigger.xsd"), index);
    ASSERT_TRUE(server->Stop());
    // A stopped server holds no hardware document; the request after the restart finds it again.
    EXPECT_FALSE(server->GetHardwareInfoDocument());
    ASSERT_TRUE(server->Start());
    EXPECT_EQ(Get("/schema/trigger.xsd"), "<trigger/> 200 text/xml");
    EXPECT_EQ(Get("/schema/job.xsd"), "<xs:schema/> 200 text/xml");
    EXPECT_EQ(Get("/templates/HardwareInfo.xml"), "<hardwareinfo/> 200 Application/xml");
    EXPECT_EQ(Get("/nothing"), index);
}

TEST(ResolvesInsideRootTest, Table) {
    char pattern[] = "/tmp/zulweb-root-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    ASSERT_EQ(::mkdir((base + "/root").c_str(), 0755), 0);
    // Shares the prefix "root" with the real root, so a plain text comparison of the paths would
    // wrongly count it as inside.
    ASSERT_EQ(::mkdir((base + "/rootsibling").c_str(), 0755), 0);
    WriteFile(base + "/root/a.html", "a");
    // The root itself counts as inside. "/missing" would lie inside but does not exist, and that
    // also gives false.
    const struct {
        const char* path;
        bool inside;
    } cases[] = {{"/", true}, {"/a.html", true}, {"/missing", false}, {"/../rootsibling", false}, {"/..", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(ORK710_NS::ResolvesInsideRoot(base + "/root", c.path), c.inside) << c.path;
    }
    (void)std::system(("rm -rf '" + base + "'").c_str());
}

}  // namespace

}  // namespace static_endpoints_test
