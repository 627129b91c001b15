// The documents of a job written from a stored bank and checked with
// xmllint's XPath: the job options, the acquisition recipe (with the
// "gainincreasing" shift both ways), the training statistics against times
// worked out by hand from the simulated camera's latencies, and the job data
// content, which is read back; malformed job data is refused with a reason
// and leaves the caller's record as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Bank.hpp"
#include "DomDocument.hpp"
#include "DomNode.hpp"
#include "ExternalInterfaceData.hpp"
#include "JobStorage.hpp"
#include "StorageTestSupport.h"

namespace job_documents_test {
namespace {

using namespace ORK710_NS;
using namespace ORK710_NS::ExternalInterfaceData;
using storagetest::Shell;
using storagetest::StartedStorage;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::MakeShared;

// The model of storagetest::MakeModel: shape 100 x 130, cells of 40, so the
// scene maps' window is 60 x 80 (the cell-rounded 120 x 160 halved).
constexpr uint64_t MapRows = 64;
constexpr uint64_t MapColumns = 84;

// Windows of a fixed margin around the shape; records the anchors asked for.
class FixedWindows : public IAcquisitionWindows {
public:
    bool WindowFor(const TrainParameters&, uint64_t rows, uint64_t columns, const RowColumn& anchor,
                   Window& window) override {
        anchors.push_back(anchor);
        window.size = RowColumn{rows + 12, columns + 14};
        window.image = RowColumn{rows + 16, columns + 16};
        window.fieldOfView = RowColumn{6, 7};
        return true;
    }
    std::vector<RowColumn> anchors;
};

struct JobSetup {
    BankPhotometry photometry{7, 7, 900};
    std::vector<int32_t> labels{4, 9, 4};
    bool sceneMaps = true;
    NullableInt assertionDelay{25};
};

class JobDocumentsTest : public ::testing::Test {
protected:
    void TearDown() override {
        storage.reset();
        Shell("rm -rf " + root);
    }

    // A bank in slot with sensor anchor (10, 20), shape 100 x 130, reading
    // distance 150; samples of the given labels whose scene maps are all
    // code 0.
    SharedPtr<Bank> Job(uint64_t slot, const JobSetup& setup) {
        SharedPtr<BankFill> fill =
            (*storage)->FillBank(slot, RowColumn{10, 20}, RowColumn{100, 130}, setup.photometry, 150);
        if (!fill) {
            return {};
        }
        ImageGeometry geometry;
        geometry.lineLength = 8;
        geometry.lines = 4;
        const SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
        for (int32_t label : setup.labels) {
            fill->AddSample(label, RowColumn{1, 2}, *image);
        }
        if (setup.sceneMaps) {
            auto end = fill->EndSamplesModifier();
            for (auto it = fill->BeginSamplesModifier(); *it != *end; ++*it) {
                (**it).CreateSceneMap(RowColumn{MapRows, MapColumns}, [](ImageHandler& map) {
                    std::fill_n(map.UnderlyingBuffer(), MapRows * MapColumns, uint8_t{0});
                });
            }
        }
        const DefaultJobOptions& defaults = Defaults();
        const bool keys = fill->SetName("bottles") && fill->SetUnclassifiedName("none") &&
                          fill->SetUnknownName("?") && fill->SetAssertionDelayInMs(setup.assertionDelay) &&
                          fill->SetInputs(defaults.inputs.data(), defaults.inputs.data() + defaults.inputs.size()) &&
                          fill->SetLabels(defaults.labels.data(), defaults.labels.data() + defaults.labels.size()) &&
                          fill->SetChain(*storagetest::MakeModel(0.5f));
        return keys ? fill->Commit(nullptr) : SharedPtr<Bank>();
    }

    const DefaultJobOptions& Defaults() { return (*storage)->Defaults().defaultEnvironmentOptions.defaultJobOptions; }

    // xmllint's answer to an XPath expression over the document.
    std::string XPath(const SharedPtr<BytesBuffer>& document, const std::string& expression) {
        const std::string path = root + "/document.xml";
        std::ofstream(path) << storagetest::Text(document);
        std::string answer = Shell("xmllint --xpath '" + expression + "' " + path + " 2>&1");
        // Numbers come with a line end, strings without.
        if (!answer.empty() && answer.back() == '\n') {
            answer.pop_back();
        }
        return answer;
    }

    void ExpectXPath(const SharedPtr<BytesBuffer>& document,
                     const std::vector<std::pair<std::string, std::string>>& checks) {
        for (const auto& [expression, expected] : checks) {
            EXPECT_EQ(XPath(document, expression), expected) << expression << "\n" << storagetest::Text(document);
        }
    }

    std::string root = storagetest::NewRoot();
    std::unique_ptr<StartedStorage> storage = std::make_unique<StartedStorage>(root);
};

TEST_F(JobDocumentsTest, JobOptionsDocument) {
    const SharedPtr<Bank> bank = Job(0, JobSetup{});
    ASSERT_TRUE(bank);
    SharedPtr<BytesBuffer> out;
    ASSERT_TRUE(WriteJobXml(*bank, out));
    const std::string inputs = std::to_string(Defaults().inputs.size());
    const std::string labels = std::to_string(Defaults().labels.size());
    ExpectXPath(out, {{"name(/*)", "job"},
                      {"string(/job/@assertiondelay)", "25"},
                      {"count(/job/inputinstance)", inputs},
                      {"string(/job/unclassified)", "none"},
                      {"string(/job/unknown)", "?"},
                      {"count(/job/labelinstance)", labels},
                      {"string(/job/labelinstance[1]/@ref)", Defaults().labels.front().name},
                      {"name(/job/*[last()])", "schemaversion"},
                      {"string(/job/schemaversion)", "2.0.0"}});
    ASSERT_EQ(Shell("xmllint --noout " + root + "/document.xml 2>&1; echo $?"), "0\n");

    JobSetup noDelay;
    noDelay.assertionDelay = NullableInt();
    const SharedPtr<Bank> other = Job(1, noDelay);
    ASSERT_TRUE(other && WriteJobXml(*other, out));
    ExpectXPath(out, {{"count(/job/@assertiondelay)", "0"}});
}

// The stored gain increasing G is written as G + 1 for 1 to 15, else 1, and
// read back as H - 1 for 2 to 16, else 0; the anchor is written less the
// caller's origin, and an origin past the anchor is refused.
TEST_F(JobDocumentsTest, AprioriDocumentAndRecipe) {
    const struct {
        int32_t stored;
        const char* written;
        int32_t readBack;
    } cases[] = {{0, "1", 0}, {1, "2", 1}, {7, "8", 7}, {15, "16", 15}, {16, "1", 0}, {20, "1", 0}, {-3, "1", 0}};
    uint64_t slot = 0;
    for (const auto& c : cases) {
        JobSetup setup;
        setup.photometry = BankPhotometry{12, c.stored, 900};
        const SharedPtr<Bank> bank = Job(slot++, setup);
        ASSERT_TRUE(bank);
        SharedPtr<BytesBuffer> out;
        ASSERT_TRUE(WriteAprioriXml(*bank, RowColumn{4, 5}, out));
        const std::string recipe = "/apriori/acquisitionRecipe";
        ExpectXPath(out, {{"name(/apriori/*[1])", "schemaversion"},
                          {"string(/apriori/schemaversion)", "2.0.0"},
                          {"name(/apriori/*[2])", "acquisitionRecipe"},
                          {"string(" + recipe + "/@hdrselector)", "0"},
                          {"string(" + recipe + "/@focusingdistance)", "150"},
                          {"string(" + recipe + "/@exposuretime)", "900"},
                          {"string(" + recipe + "/@gain)", "12"},
                          {"string(" + recipe + "/@gainincreasing)", c.written},
                          {"string(" + recipe + "/@anchor_row)", "6"},
                          {"string(" + recipe + "/@anchor_col)", "15"},
                          {"string(" + recipe + "/@width)", "130"},
                          {"string(" + recipe + "/@height)", "100"},
                          {"name(" + recipe + "/@*[1])", "hdrselector"},
                          {"name(" + recipe + "/@*[9])", "height"}});
        const SharedPtr<IDomDocument> parsed = DomDocument::CreateFromBuffer(out);
        ASSERT_TRUE(parsed);
        AcquisitionRecipe read;
        ASSERT_TRUE(ReadAcquisitionRecipe(parsed->GetRoot()->GetChild("acquisitionRecipe"), read));
        EXPECT_EQ(read, (AcquisitionRecipe{12, c.readBack, 900, 150, 6, 15, 100, 130})) << c.stored;
    }
    SharedPtr<Bank> bank;
    ASSERT_TRUE((*storage)->Load(0, bank) && bank);
    SharedPtr<BytesBuffer> kept = storagetest::Bytes("kept");
    for (const RowColumn& origin : {RowColumn{11, 0}, RowColumn{0, 21}}) {
        EXPECT_FALSE(WriteAprioriXml(*bank, origin, kept)) << origin.row << "," << origin.column;
        EXPECT_EQ(storagetest::Text(kept), "kept");
    }
}

// The simulated camera's defaults with every latency a thousand times
// larger, so that whole milliseconds show the nanoseconds of the original.
std::string ScaledLatencies() {
    std::string text = storagetest::SimulatedDefaults();
    const size_t begin = text.find("<latencies");
    const size_t end = text.find("</latencies>");
    const std::string section = text.substr(begin, end - begin);
    // Every number of the section, in attributes and in texts.
    const std::regex number(R"re((="|>)(\d+)("|<))re");
    std::string scaled;
    size_t last = 0;
    for (auto it = std::sregex_iterator(section.begin(), section.end(), number); it != std::sregex_iterator(); ++it) {
        scaled += section.substr(last, static_cast<size_t>(it->position(2)) - last) + it->str(2) + "000";
        last = static_cast<size_t>(it->position(2) + it->length(2));
    }
    scaled += section.substr(last);
    return text.replace(begin, end - begin, scaled);
}

// Hand-worked times for two processing paths and for none, from the
// simulated camera's latencies (Gaussian 6/9/5/20000, features 40/55,
// vectors 12/15, processing fixed 350000, per-path 1800 + 40k, acquisition
// 18000/4/500000, fixed 2000000), here scaled by 1000. Model: E x C =
// 120 x 160, n = 2, Kb = 336/16 = 21, Kr = 0, Sb = 0, Sr = 2; acquisition
// window 112 x 144; one sample whose map is all code 0. Unscaled:
//   Gaussian  120 * (160*5 + 5*6 + 4*9 + 20000) = 2503920, / 2 = 1251960
//   kernel    2 * 21 * 40 = 1680, / 2 = 840       decision 2*15 + 350000 = 350030
//   scene     window 60 x 80: 46 items per row, n = 2760, all class 0:
//             mean 1800 * 2760 = 4968000, sigma 2760 * sqrt(2760) = 144998.6,
//             (4968000 + 2.3263478 * 144998.6) / 2 = 2652658.4
//   worst     (171/14*4 + ((171%14+1)/2+1)/2 - 4) * 60 * 2760 / 2 = 45*60*2760/2 = 3726000
//   acquisition 112 * (18000 + 144*4) + 500000 = 2580512
//   estimated processing 4255488.4 -> 4256 ms scaled; safe 1251960+420+350030+3726000 = 5328410 -> 5329;
//   estimated response 4255488.4+2580512+2000000 = 8836000.4 -> 8837; safe response 9908922 -> 9909.
// With no paths: processing 350030 -> 351 twice, responses 4930542 -> 4931 twice.
TEST_F(JobDocumentsTest, TrainingStatisticsDocument) {
    storage.reset();
    storage = std::make_unique<StartedStorage>(root, ScaledLatencies());
    ASSERT_EQ((*storage)->Defaults().latencies.fixed, 2000000000u);
    JobSetup one;
    one.labels = {4};
    const SharedPtr<Bank> bank = Job(0, one);
    ASSERT_TRUE(bank);
    const struct {
        uint64_t paths;
        const char* times[6];
    } cases[] = {{2, {"4256", "5329", "2581", "2581", "8837", "9909"}},
                 {0, {"351", "351", "2581", "2581", "4931", "4931"}}};
    const char* names[6] = {"estimatedprocessingtime", "safeprocessingtime",   "inferenceacquisitiontime",
                            "trainingacquisitiontime", "estimatedresponsetime", "saferesponsetime"};
    for (const auto& c : cases) {
        FixedWindows windows;
        SharedPtr<BytesBuffer> out;
        ASSERT_TRUE(WriteTrainStatisticsXml(*bank, windows, c.paths, out)) << c.paths;
        std::vector<std::pair<std::string, std::string>> checks{
            {"name(/*)", "trainstatistics"},
            {"count(/trainstatistics/@*)", "6"},
            {"name(/trainstatistics/*[last()])", "schemaversion"},
            {"string(/trainstatistics/schemaversion)", "2.0.0"}};
        for (int i = 0; i < 6; ++i) {
            checks.emplace_back(std::string("string(/trainstatistics/@") + names[i] + ")", c.times[i]);
            checks.emplace_back("name(/trainstatistics/@*[" + std::to_string(i + 1) + "])", names[i]);
        }
        ExpectXPath(out, checks);
        ASSERT_EQ(windows.anchors.size(), 1u);
        EXPECT_EQ(windows.anchors.front(), (RowColumn{0, 0})) << "the window is anchored at the origin";
    }

    // No samples, or a sample without a scene map: no statistics, out kept.
    JobSetup empty;
    empty.labels = {};
    JobSetup unmapped;
    unmapped.sceneMaps = false;
    for (const JobSetup& setup : {empty, unmapped}) {
        const SharedPtr<Bank> refused = Job(1, setup);
        ASSERT_TRUE(refused);
        FixedWindows windows;
        SharedPtr<BytesBuffer> kept = storagetest::Bytes("kept");
        EXPECT_FALSE(WriteTrainStatisticsXml(*refused, windows, 2, kept));
        EXPECT_EQ(storagetest::Text(kept), "kept");
    }
}

class JobDataTest : public JobDocumentsTest {
protected:
    // A "jobdata" root as the package writer starts it, with the content.
    SharedPtr<BytesBuffer> Written(Bank& bank, FixedWindows& windows) {
        const std::string version = Schemas::JobData().currentVersion.ToString();
        const std::string model = "ZL-1";
        const SharedPtr<IDomNode> root = Records::NewElement("jobdata");
        SharedPtr<BytesBuffer> out;
        if (!root->AppendChild(Records::NewElement("schemaversion", &version)) ||
            !root->AppendChild(Records::NewElement("modelName", &model)) ||
            !WriteJobData(bank, RowColumn{4, 5}, windows, root) || !Serialise(root, out)) {
            return {};
        }
        return out;
    }

    bool Read(const std::string& text, JobDataOptions& options, std::string& error) {
        const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(storagetest::Bytes(text));
        return document && ReadJobData(document->GetRoot(), options, Defaults(), &error);
    }
};

TEST_F(JobDataTest, ContentIsWrittenInSampleOrderAndReadBack) {
    const SharedPtr<Bank> bank = Job(3, JobSetup{});
    ASSERT_TRUE(bank);
    FixedWindows windows;
    const SharedPtr<BytesBuffer> out = Written(*bank, windows);
    ASSERT_TRUE(out);
    ASSERT_EQ(windows.anchors.size(), 1u);
    EXPECT_EQ(windows.anchors.front(), (RowColumn{10, 20})) << "centred on the bank's sensor anchor";
    ExpectXPath(out, {{"name(/jobdata/*[1])", "schemaversion"},
                      {"name(/jobdata/*[2])", "modelName"},
                      {"string(/jobdata/@name)", "bottles"},
                      {"string(/jobdata/@bank)", "3"},
                      {"name(/jobdata/*[3])", "apriori"},
                      {"string(/jobdata/apriori/@anchor_row)", "6"},
                      {"string(/jobdata/apriori/@gainincreasing)", "8"},
                      {"name(/jobdata/*[4])", "job"},
                      {"string(/jobdata/job/@assertiondelay)", "25"},
                      {"name(/jobdata/*[5])", "images"},
                      {"string(/jobdata/images/@width)", "146"},
                      {"string(/jobdata/images/@height)", "116"},
                      {"string(/jobdata/images/@fov_width)", "130"},
                      {"string(/jobdata/images/@fov_height)", "100"},
                      {"string(/jobdata/images/@fov_anchor_row)", "6"},
                      {"string(/jobdata/images/@fov_anchor_col)", "7"},
                      {"count(/jobdata/images/tag)", "3"},
                      {"string(/jobdata/images/tag[1]/@label)", "4"},
                      {"string(/jobdata/images/tag[2]/@label)", "9"},
                      {"string(/jobdata/images/tag[3]/@label)", "4"}});

    JobDataOptions read;
    std::string error;
    ASSERT_TRUE(Read(storagetest::Text(out), read, error)) << error;
    EXPECT_EQ(read.bank, 3u);
    EXPECT_EQ(read.name, "bottles");
    EXPECT_EQ(read.recipe, (AcquisitionRecipe{7, 7, 900, 150, 6, 15, 100, 130}));
    EXPECT_EQ(read.imageWidth, 146u);
    EXPECT_EQ(read.imageHeight, 116u);
    EXPECT_EQ(read.fovWidth, 130u);
    EXPECT_EQ(read.fovHeight, 100u);
    EXPECT_EQ(read.fovAnchorRow, 6u);
    EXPECT_EQ(read.fovAnchorColumn, 7u);
    EXPECT_EQ(read.labelIds, (std::vector<uint32_t>{4, 9, 4}));
    EXPECT_EQ(read.jobOptions.unclassifiedName, "none");
    EXPECT_EQ(read.jobOptions.assertionDelay, NullableInt(25));
    EXPECT_EQ(read.jobOptions.labels.size(), Defaults().labels.size());

    // A bank without samples: an "images" element without tags.
    JobSetup empty;
    empty.labels = {};
    const SharedPtr<Bank> none = Job(4, empty);
    ASSERT_TRUE(none);
    const SharedPtr<BytesBuffer> bare = Written(*none, windows);
    ASSERT_TRUE(bare);
    ExpectXPath(bare, {{"count(/jobdata/images)", "1"}, {"count(/jobdata/images/tag)", "0"}});
}

// Each malformed variant of a good document is refused with a reason naming
// what is wrong, and the caller's record is left as it was.
TEST_F(JobDataTest, MalformedContentIsRefused) {
    const SharedPtr<Bank> bank = Job(0, JobSetup{});
    ASSERT_TRUE(bank);
    FixedWindows windows;
    const std::string good = storagetest::Text(Written(*bank, windows));
    const struct {
        const char* what;
        const char* pattern;
        const char* replacement;
        const char* reason;
    } cases[] = {
        {"no bank", R"( bank="0")", "", "\"bank\""},
        {"a negative bank", R"( bank="0")", R"( bank="-1")", "\"bank\""},
        {"a bank with trailing text", R"( bank="0")", R"( bank="0x")", "\"bank\""},
        {"no name", R"( name="bottles")", "", "\"name\""},
        {"no apriori", R"(<apriori [^>]*/>)", "", "\"apriori\""},
        {"no gain", R"( gain="7")", "", "\"gain\""},
        {"a gain past 32 bits", R"( gain="7")", R"( gain="4294967296")", "\"gain\""},
        {"no job", R"(<job[ >][\s\S]*</job>)", "", "\"job\""},
        {"a job label the defaults lack", R"(<labelinstance ref="[^"]*")", R"(<labelinstance ref="nosuchlabel")",
         "\"job\""},
        {"no images", R"(<images [\s\S]*</images>)", "", "\"images\""},
        {"no field-of-view column", R"( fov_anchor_col="7")", "", "\"fov_anchor_col\""},
        {"a huge width", R"( width="146")", R"( width="99999999999999999999999")", "\"width\""},
        {"a tag without label", R"(<tag label="9"/>)", "<tag/>", "\"label\""},
        {"a tag with a word", R"(<tag label="9"/>)", R"(<tag label="nine"/>)", "\"label\""},
    };
    for (const auto& c : cases) {
        const std::string text = std::regex_replace(good, std::regex(c.pattern), c.replacement,
                                                    std::regex_constants::format_first_only);
        ASSERT_NE(text, good) << c.what << ": the pattern did not match";
        JobDataOptions options;
        options.bank = 77;
        options.name = "kept";
        options.labelIds = {1, 2};
        std::string error;
        EXPECT_FALSE(Read(text, options, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(options.bank, 77u) << c.what;
        EXPECT_EQ(options.name, "kept") << c.what;
        EXPECT_EQ(options.labelIds, (std::vector<uint32_t>{1, 2})) << c.what;
    }
    std::string error;
    EXPECT_FALSE(ReadJobData(SharedPtr<IDomNode>(), *std::make_unique<JobDataOptions>(), Defaults(), &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace job_documents_test
