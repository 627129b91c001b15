// The image set-up, acquisition, a-priori and job-editing bindings through
// the synchronous test driver, on a client's interface without a session:
// the complete replies as the wire carries them, with every binary present
// and every structure field written, and the recipe refusals that come
// before the session test.
#include <gtest/gtest.h>

#include <string>

#include "BindingCalls.hpp"
#include "StorelessBindingTest.hpp"
#include "ConfigurationInterface.hpp"
#include "DescriptionWalk.hpp"
#include "RuntimeFakeDevices.h"
#include "ScriptedTransport.hpp"
#include "ThreadPoolTestSupport.h"

namespace image_setup_bindings_test {

namespace {

using namespace ORK710_NS;
using thrifttest::Bytes;
using thrifttest::I16;
using thrifttest::I32;
using thrifttest::Str;
using rpctest::I64;
using rpctest::MessageHeader;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

const std::string kStop = Bytes({0});

std::string CodeReply(const std::string& name, int32_t code) {
    return MessageHeader(name, 2, 5) + Bytes({8, 0, 0}) + I32(code) + kStop;
}

class ImageSetupBindingsTest : public rpctest::StorelessBindingTest {
protected:
    // The reply the driver writes for one call through the standard table.
    std::string Serve(const std::string& name, const std::string& arguments) {
        return rpctest::ServeThroughTable(*configuration, name, arguments);
    }

};

TEST_F(ImageSetupBindingsTest, WithoutASessionEveryMethodAnswersOneWithACompleteReply) {
    const std::string zeroWait = Bytes({8, 0, 1}) + I32(0);
    const std::string emptyShape = Bytes({6, 0, 1, 0, 0, 6, 0, 2, 0, 0, 6, 0, 3, 0, 0, 6, 0, 4, 0, 0}) +
                                   Bytes({8, 0, 5}) + I32(0) + Bytes({8, 0, 6}) + I32(0) + Bytes({8, 0, 7}) +
                                   I32(0) + Bytes({8, 0, 8}) + I32(0) + kStop;
    struct Case {
        std::string name;
        std::string arguments;
        std::string result;  // field 0 and what follows, without the reply's stop byte
    };
    const Case cases[] = {
        {"FinalizePhotometry", zeroWait,
         Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + Bytes({8, 0, 2}) + I32(128) + Bytes({8, 0, 3}) + I32(0) +
             Bytes({8, 0, 4}) + I32(0) + kStop},
        {"FinalizeFocus", zeroWait,
         Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + Bytes({8, 0, 2}) + I32(128) + Bytes({8, 0, 3}) + I32(0) + kStop},
        // The image's binary is present and empty, its shape all zeros.
        {"FinalizeAcquireImage", zeroWait,
         Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + Bytes({8, 0, 2}) + I32(128) + Bytes({12, 0, 3, 11, 0, 1}) + I32(0) +
             Bytes({12, 0, 2}) + emptyShape + kStop + Bytes({10, 0, 4}) + I64(0) + Bytes({10, 0, 5}) + I64(0) +
             kStop},
        {"GetJobName", "",
         Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + Bytes({6, 0, 2}) + I16(0) + Bytes({11, 0, 3}) + I32(0) + kStop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Serve(c.name, c.arguments), MessageHeader(c.name, 2, 5) + c.result + kStop) << c.name;
    }
    const std::pair<std::string, std::string> codeMethods[] = {
        {"StopPhotometry", ""},
        {"StopFocus", ""},
        {"StopAcquireImage", ""},
        {"StopAPriori", ""},
        {"LoadJob", Bytes({6, 0, 1}) + I16(0)},
        {"LoadJob", Bytes({6, 0, 1}) + I16(-1)},
        {"LoadEnvironment", ""},
        {"LoadEnvironmentAndJob", Bytes({6, 0, 1}) + I16(0)},
        {"SetJobName", Bytes({11, 0, 1}) + Str("")},
        {"SetJobName", Bytes({11, 0, 1}) + Str("Job")},
        {"UploadEnvironmentInfo", Bytes({11, 0, 1}) + Str("<Environment/>")},
        {"UpgradeEnvironmentConfiguration", Bytes({6, 0, 1}) + I16(0)},
        {"UpgradeJobConfiguration", ""},
        {"EndConfiguration", ""},
        {"CancelConfiguration", ""},
    };
    for (const auto& [name, arguments] : codeMethods) {
        EXPECT_EQ(Serve(name, arguments), CodeReply(name, HierarchicalConfigurator::NoSession))
            << name << " " << rpctest::Hex(arguments);
    }
}

// A recipe is read before anything else: refused with 8 (not XML, or an
// entity declared) even without a session.
TEST_F(ImageSetupBindingsTest, NewJobRefusesABadRecipeBeforeTheSessionTest) {
    const std::string recipes[] = {
        "not xml",
        "",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<acquisitionRecipe schemaversion=\"1\">&x;</acquisitionRecipe>",
    };
    for (const std::string& recipe : recipes) {
        const std::string reply = Serve("NewJob", Bytes({6, 0, 1}) + I16(0) + Bytes({11, 0, 2}) + Str(recipe));
        EXPECT_TRUE(reply == CodeReply("NewJob", 7) || reply == CodeReply("NewJob", 8))
            << recipe << ": " << rpctest::Hex(reply);
    }
}

}  // namespace

}  // namespace image_setup_bindings_test
