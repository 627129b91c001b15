// Device and label records in both forms, the "environment" document with
// its schema check, and the defaults document's reader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

#include "DefaultOptions.hpp"
#include "DigitalIo.hpp"
#include "DomTestSupport.h"
#include "ExternalInterfaceData.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"

namespace environment_records_test {
namespace {

using namespace ORK710_NS;
using ExternalInterfaceData::EnvironmentOptions;
using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::TType;

// A Supervisor over the simulated camera's devices and its defaults record.
class RecordsTest : public ::testing::Test {
protected:
    // The order matters: the supervisor is made over the context after the runtime and the digital
    // devices are set up, and ReadDefaults hands the supervisor on, so it comes last. A fatal
    // failure here keeps the test body from running, so tests can rely on supervisor and defaults.
    void SetUp() override {
        ASSERT_TRUE(storagetest::EnsureRuntimeWithTimer());
        (void)DomDocument::Initialize();
        storagetest::UseRoot(root);
        InstallDigitalIo();
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        ASSERT_TRUE(ReadDefaults(storagetest::SimulatedDefaults(), defaults));
    }
    // gtest runs this after a failed SetUp too, so the folder is removed either way.
    void TearDown() override { (void)system(("rm -rf " + root).c_str()); }

    // False covers two cases, text that does not parse and a record that is refused; the && also
    // keeps GetRoot from being called on an empty document.
    bool ReadDefaults(const std::string& text, DefaultOptions& out) {
        SharedPtr<IDomDocument> document = Testing::Parse(text);
        return document && DefaultOptions::FromIDomNode(document->GetRoot(), *supervisor, out);
    }
    SharedPtr<IDomNode> Root(const std::string& xml) {
        // The document is kept in the list so that it outlives this call; the caller receives a
        // bare node and should not have to hold its document. Text that does not parse stores an
        // empty entry and gives an empty node.
        documents.push_back(Testing::Parse(xml));
        return documents.back() ? documents.back()->GetRoot() : SharedPtr<IDomNode>();
    }
    const EnvironmentOptions& Options() const { return defaults.defaultEnvironmentOptions; }

    std::string root = storagetest::NewRoot();
    storagetest::CameraContext context;
    // Declared after context and before defaults. Members are destroyed in reverse order, so the
    // defaults and then the supervisor go before the context the supervisor was made on.
    SharedPtr<Supervisor> supervisor;
    DefaultOptions defaults;
    std::vector<SharedPtr<IDomDocument>> documents;
};

// The schema version follows the given children as the last element; a null version leaves it out.
// With startupbank 31 as attribute and no children the result is an environment element holding
// schemaversion 2.0.0 and nothing else.
std::string Environment(const std::string& attributes, const std::string& children, const char* version = "2.0.0") {
    std::string text = "<environment " + attributes + ">" + children;
    if (version != nullptr) {
        text += std::string("<schemaversion>") + version + "</schemaversion>";
    }
    return text + "</environment>";
}

TEST_F(RecordsTest, TheSimulatedDefaultsDocumentReadsCompletely) {
    const EnvironmentOptions& o = Options();
    // INPUT_1 the trigger input, INPUT_2 the front panel's remote input.
    ASSERT_EQ(o.inputs.size(), 1u);
    EXPECT_EQ(o.inputs[0].function, HalNs::INPUT_1);
    EXPECT_TRUE(o.inputs[0].input);
    EXPECT_EQ(o.inputs[0].electricalSetup, 4);
    ASSERT_EQ(o.remotes.size(), 1u);
    EXPECT_EQ(o.remotes[0].function, HalNs::INPUT_2);
    EXPECT_TRUE(o.remotes[0].input);
    ASSERT_EQ(o.outputs.size(), 3u);
    EXPECT_EQ(o.outputs[0].polarity, 1);
    EXPECT_EQ(o.outputs[0].electricalSetup, 4);
    ASSERT_EQ(o.labels.size(), 4u);
    EXPECT_EQ(o.labels[0]->name, "Good");
    ASSERT_EQ(o.labels[0]->outputActions.size(), 1u);
    EXPECT_EQ(o.labels[0]->outputActions[0].hold, 50);
    EXPECT_TRUE(o.labels[0]->outputActions[0].output);
    EXPECT_EQ(o.defaultJobOptions.unclassifiedName, "Unclassified");
    EXPECT_FALSE(o.defaultJobOptions.assertionDelay.has_value());
    ASSERT_EQ(o.defaultJobOptions.labels.size(), 2u);
    EXPECT_FLOAT_EQ(o.defaultJobOptions.labels[1].openness, 0.5f);
    EXPECT_EQ(defaults.modelNames, (std::vector<std::string>{"628-105", "Zul 628"}));
    // The last of the 25 per-path costs: 1800 + 40 * 24 = 2760, the value that the test of refused
    // documents edits.
    EXPECT_EQ(defaults.latencies.encodingPerPath[24], 1800u + 40u * 24u);
    EXPECT_EQ(defaults.minNumClasses, 2u);
    EXPECT_TRUE(defaults.jobConsistencyCheckPipelineLatency);
}

TEST_F(RecordsTest, OnACameraWithoutTheNamedDevicesTheDefaultsLeaveThemOut) {
    // The same defaults text is read for a camera without devices. The read succeeds, logs what it
    // leaves out, and keeps the four labels, the first now without its action.
    storagetest::EmptyContext empty;
    SharedPtr<Supervisor> bare = MakeShared<Supervisor>(empty, CommandLineSettings{});
    DefaultOptions read;
    SharedPtr<IDomDocument> document = Testing::Parse(storagetest::SimulatedDefaults());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(DefaultOptions::FromIDomNode(document->GetRoot(), *bare, read));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("the defaults name OUTPUT_1, which this camera does not have"), std::string::npos) << log;
    EXPECT_TRUE(read.defaultEnvironmentOptions.inputs.empty());
    ASSERT_EQ(read.defaultEnvironmentOptions.labels.size(), 4u);
    EXPECT_TRUE(read.defaultEnvironmentOptions.labels[0]->outputActions.empty());
    // An uploaded document is not lenient: a device the camera lacks fails.
    EnvironmentOptions upload;
    // INPUT_1 is in the defaults passed as base, so the missing device is what refuses the upload.
    EXPECT_FALSE(ReadEnvironmentOptionsXml(Root(Environment("", "<inputinstance name=\"INPUT_1\"/>")), *bare, upload,
                                           &Options()));
}

TEST_F(RecordsTest, DefaultsDocumentFaultsAreRefused) {
    const std::string text = storagetest::SimulatedDefaults();
    // The first argument is a regular expression and its matches are replaced throughout the text.
    // A pattern that does not occur leaves the text unchanged, so the patterns have to follow the
    // simulated document exactly, tabs and line feeds included.
    auto with = [&](const std::string& from, const std::string& to) {
        return std::regex_replace(text, std::regex(from), to);
    };
    // The simulated document holds 25 costs, the last being 2760. Removing it leaves 24 and adding
    // one after it gives 26; both are refused, as the count has to be exact.
    std::string perPath24 = with("<perpath>2760</perpath>\n", "");
    std::string perPath26 = with("<perpath>2760</perpath>", "<perpath>2760</perpath><perpath>1</perpath>");
    struct Case {
        const char* title;
        std::string document;
        bool accepted;
    };
    // The flag is accepted as True or False, while TRUE and 1 are refused. A number may have a
    // space before it and text behind it, so " 250abc" reads as 250, but a letter in front refuses
    // it. Renaming defaultenvironmentoptions changes start and end tags alike, so the missing
    // element is what fails and not the parse.
    const std::vector<Case> cases = {
        {"no model names", with("\t<modelName>628-105</modelName>\n", ""), true},
        {"24 per-path costs", perPath24, false},
        {"26 per-path costs", perPath26, false},
        {"pipelinelatency in capitals", with("pipelinelatency=\"True\"", "pipelinelatency=\"TRUE\""), false},
        {"pipelinelatency as a digit", with("pipelinelatency=\"True\"", "pipelinelatency=\"1\""), false},
        {"pipelinelatency false", with("pipelinelatency=\"True\"", "pipelinelatency=\"False\""), true},
        {"limit with text after the number", with("maxnumberofimages=\"200\"", "maxnumberofimages=\" 250abc\""), true},
        {"limit beginning with a letter", with("maxnumberofimages=\"200\"", "maxnumberofimages=\"x250\""), false},
        {"second latencies ignored", with("</defaults>", "<latencies/></defaults>"), true},
        {"no minnumclasses", with(" minnumclasses=\"2\"", ""), false},
        {"no environment", with("defaultenvironmentoptions", "other"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        DefaultOptions read;
        EXPECT_EQ(ReadDefaults(c.document, read), c.accepted);
        if (std::string(c.title) == "limit with text after the number") {
            EXPECT_EQ(read.maxNumberOfImages, 250u);
        }
    }
}

TEST_F(RecordsTest, BinaryRecordsTakeWhatTheyLeaveOutFromTheirDefault) {
    // An input naming only its device.
    BytesBuffer input;
    ASSERT_TRUE(input.WriteFieldBegin<TType::String>(FieldHeader{0, 2}) && input.WriteBinary(std::string("INPUT_2")) &&
                input.WriteFieldStop());
    // base names another device and holds no reference, so INPUT_2 and the supervisor's own device
    // show that these come from the record, while 20, 1, 2 and 30 show what was filled in.
    InputInstance base{20, HalNs::INPUT_1, SharedPtr<Input>(), 1, 2, 30};
    InputInstance readInput;
    uint64_t position = 0;
    ASSERT_TRUE(Records::Read(input, position, readInput, &base, *supervisor));
    EXPECT_EQ(readInput.function, HalNs::INPUT_2);
    EXPECT_EQ(readInput.input.Get(), supervisor->GetInput(HalNs::INPUT_2).Get());
    EXPECT_EQ(std::make_tuple(readInput.delay, readInput.activeState, readInput.electricalSetup,
                              readInput.debouncingTime),
              std::make_tuple(20, 1, 2, 30));
    // Read moves position forward, so it goes back to 0 before the same bytes are read again.
    position = 0;
    EXPECT_FALSE(Records::Read(input, position, readInput, nullptr, *supervisor)) << "no default for the rest";

    // An action with its output and hold only.
    BytesBuffer action;
    // The fields come as 3 and then 2, so the order of these two in the record does not matter.
    // Hold 300 replaces the 50 of the default, and the missing delay becomes its 10.
    ASSERT_TRUE(action.WriteFieldBegin<TType::String>(FieldHeader{0, 3}) &&
                action.WriteBinary(std::string("OUTPUT_2")) && action.WriteFieldBegin<TType::I32>(FieldHeader{0, 2}) &&
                action.WriteI32(300) && action.WriteFieldStop());
    OutputAction baseAction{10, 50, HalNs::OUTPUT_2, SharedPtr<Output>()};
    OutputAction readAction;
    position = 0;
    // Actions look up their output in the list of outputs passed in, not in the supervisor as
    // inputs do.
    ASSERT_TRUE(Records::Read(action, position, readAction, &baseAction, Options().outputs));
    EXPECT_EQ(readAction.delay, 10u);
    EXPECT_EQ(readAction.hold, 300);
    EXPECT_TRUE(readAction.output);

    // A value of a nullable integer before its has-value mark fails.
    BytesBuffer nullable;
    ASSERT_TRUE(nullable.WriteFieldBegin<TType::I32>(FieldHeader{0, 2}) && nullable.WriteI32(5) &&
                nullable.WriteFieldStop());
    NullableInt value;
    position = 0;
    EXPECT_FALSE(Records::Read(nullable, position, value));

    // A label written and read back over nothing is the same label.
    const Label& good = *Options().labels[0];
    BytesBuffer label;
    ASSERT_TRUE(Records::Write(label, good));
    Label readLabel;
    position = 0;
    // No default is passed, so the record has to hold what the label needs. The position check at
    // the end shows that the read used the bytes up exactly.
    ASSERT_TRUE(Records::Read(label, position, readLabel, nullptr, Options().outputs, Options().leds));
    EXPECT_EQ(readLabel.name, good.name);
    EXPECT_EQ(readLabel.description, good.description);
    ASSERT_EQ(readLabel.leds.size(), 1u);
    EXPECT_EQ(readLabel.leds[0].function, HalNs::LED_GREEN_SPOT);
    EXPECT_EQ(position, static_cast<uint64_t>(label.Count()));
}

// Each field of a stored record: absent, it refuses the record, takes the
// defaults' value or keeps the record's own; an unknown field is skipped; a
// field whose bytes do not read as its type refuses the record.
TEST_F(RecordsTest, BinaryRecordFieldsFollowTheirTables) {
    using Build = std::function<bool(BytesBuffer&)>;
    // The builders return functions that run later, when the loop fills the buffer, so they
    // capture their arguments by value.
    const auto i32 = [](int16_t id, int32_t value) -> Build {
        return [=](BytesBuffer& b) { return Records::I32Field(b, id, value); };
    };
    const auto text = [](int16_t id, const std::string& value) -> Build {
        return [=](BytesBuffer& b) { return Records::StringField(b, id, value); };
    };
    const auto real = [](int16_t id, float value) -> Build {
        return [=](BytesBuffer& b) { return Records::Begin<TType::Float>(b, id) && b.WriteFloat(value); };
    };
    // A structure field holding the given fields.
    const auto group = [](int16_t id, std::vector<Build> fields) -> Build {
        return [=](BytesBuffer& b) {
            bool ok = Records::Begin<TType::Struct>(b, id);
            for (const Build& field : fields) {
                // Later fields are skipped once one has failed; the stop mark written below closes
                // the inner structure, separately from the record's own.
                ok = ok && field(b);
            }
            return ok && b.WriteFieldStop();
        };
    };
    const auto nullable = [](int16_t id, NullableInt value) -> Build {
        return [=](BytesBuffer& b) { return Records::Begin<TType::Struct>(b, id) && Records::Write(b, value); };
    };

    // These stand in as defaults. Their numbers differ from those in the records, so a result
    // tells which source it came from.
    const JobLabel labelBase{0.25f, "L"};
    const JobInput jobInputBase{7, "INPUT_1", 1, 2, 3};
    const RemoteInstance remoteBase{HalNs::INPUT_1, SharedPtr<Input>(), 1, 4, 40};
    const OutputInstance outputBase{HalNs::OUTPUT_1, SharedPtr<Output>(), 0, 4};
    Label labelDefaults;
    labelDefaults.description = "from the defaults";
    const std::vector<OutputInstance> noOutputs;

    struct Case {
        const char* title;
        std::vector<Build> fields;
        // Reads the record at position; checks what an accepted read gave.
        std::function<bool(const BytesBuffer&, uint64_t&)> read;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"job label without its name", {real(1, 0.5f)},
         [&](const BytesBuffer& in, uint64_t& p) {
             JobLabel r;
             // The base has the name L, yet the read fails: a name has to be in the record itself.
             return Records::Read(in, p, r, &labelBase);
         },
         false},
        {"job label without openness or defaults", {text(2, "L")},
         [&](const BytesBuffer& in, uint64_t& p) {
             JobLabel r;
             return Records::Read(in, p, r, nullptr);
         },
         false},
        {"job label's openness from the defaults", {text(2, "L")},
         [&](const BytesBuffer& in, uint64_t& p) {
             JobLabel r;
             const bool ok = Records::Read(in, p, r, &labelBase);
             EXPECT_FLOAT_EQ(r.openness, 0.25f);
             return ok;
         },
         true},
        {"job label with unknown fields around its own", {text(9, "skip"), real(1, 0.5f), i32(3, 4), text(2, "L")},
         [&](const BytesBuffer& in, uint64_t& p) {
             JobLabel r;
             const bool ok = Records::Read(in, p, r, nullptr);
             EXPECT_EQ(std::make_pair(r.name, r.openness), std::make_pair(std::string("L"), 0.5f));
             // Fields 9 and 3 are unknown. Stopping exactly at the end of the buffer shows that
             // their bytes were skipped by the right length.
             EXPECT_EQ(p, static_cast<uint64_t>(in.Count()));
             return ok;
         },
         true},
        {"job label whose name is an integer", {real(1, 0.5f), i32(2, 5)},
         [&](const BytesBuffer& in, uint64_t& p) {
             JobLabel r;
             // A known field with the wrong type is refused, not skipped like an unknown one, even
             // though a base is given.
             return Records::Read(in, p, r, &labelBase);
         },
         false},
        {"job input without its delay or defaults", {text(2, "INPUT_1"), group(3, {})},
         [&](const BytesBuffer& in, uint64_t& p) {
             JobInput r;
             return Records::Read(in, p, r, nullptr);
         },
         false},
        {"job input's values left out keep the record's without defaults",
         {nullable(1, 9), text(2, "INPUT_1"), group(3, {nullable(2, 5)})},
         [&](const BytesBuffer& in, uint64_t& p) {
             JobInput r;
             const bool ok = Records::Read(in, p, r, nullptr);
             // Without defaults, values missing inside the group keep what the new record starts
             // with, here no value. The delay is different: missing without defaults it refuses
             // the record, as in the case above.
             EXPECT_EQ(std::make_tuple(r.delay, r.activeState, r.electricalSetup, r.debouncingTime),
                       std::make_tuple(NullableInt(9), NullableInt(), NullableInt(5), NullableInt()));
             return ok;
         },
         true},
        {"job input's values left out come from the defaults", {text(2, "INPUT_1"), group(3, {nullable(2, 5)})},
         [&](const BytesBuffer& in, uint64_t& p) {
             JobInput r;
             const bool ok = Records::Read(in, p, r, &jobInputBase);
             // The delay 7, active state 1 and debouncing time 3 are filled in from jobInputBase;
             // the setup 5 from the record wins over its 2.
             EXPECT_EQ(std::make_tuple(r.delay, r.activeState, r.electricalSetup, r.debouncingTime),
                       std::make_tuple(NullableInt(7), NullableInt(1), NullableInt(5), NullableInt(3)));
             return ok;
         },
         true},
        {"remote's values left out come from the defaults", {text(1, "INPUT_2"), group(2, {i32(1, 0)})},
         [&](const BytesBuffer& in, uint64_t& p) {
             RemoteInstance r;
             const bool ok = Records::Read(in, p, r, &remoteBase, *supervisor);
             EXPECT_EQ(std::make_tuple(r.function, r.activeState, r.electricalSetup, r.debouncingTime),
                       std::make_tuple(HalNs::INPUT_2, 0, 4, 40));
             return ok;
         },
         true},
        {"remote without values or defaults", {text(1, "INPUT_2")},
         [&](const BytesBuffer& in, uint64_t& p) {
             RemoteInstance r;
             return Records::Read(in, p, r, nullptr, *supervisor);
         },
         false},
        {"remote naming no device", {text(1, "NONE"), group(2, {})},
         [&](const BytesBuffer& in, uint64_t& p) {
             RemoteInstance r;
             // NONE is no device, and the default INPUT_1 does not take its place.
             return Records::Read(in, p, r, &remoteBase, *supervisor);
         },
         false},
        {"output's line from the defaults", {text(1, "OUTPUT_2")},
         [&](const BytesBuffer& in, uint64_t& p) {
             OutputInstance r;
             const bool ok = Records::Read(in, p, r, &outputBase, *supervisor);
             // The group is missing altogether, so both values of outputBase are taken, 0 and 4.
             EXPECT_EQ(std::make_pair(r.polarity, r.electricalSetup), std::make_pair(0, 4));
             return ok;
         },
         true},
        {"output's line leaving a value out keeps the record's", {text(1, "OUTPUT_2"), group(2, {i32(2, 2)})},
         [&](const BytesBuffer& in, uint64_t& p) {
             OutputInstance r;
             const bool ok = Records::Read(in, p, r, &outputBase, *supervisor);
             // Here the group is present but leaves the polarity out. The result is 1, the value a
             // new record starts with, and not the 0 of outputBase: the defaults stand in for a
             // missing group, not for a gap inside it. Job inputs and remotes differ, as they fill
             // single gaps from the defaults.
             EXPECT_EQ(std::make_pair(r.polarity, r.electricalSetup), std::make_pair(1, 2));
             return ok;
         },
         true},
        {"output without its line or defaults", {text(1, "OUTPUT_2")},
         [&](const BytesBuffer& in, uint64_t& p) {
             OutputInstance r;
             return Records::Read(in, p, r, nullptr, *supervisor);
         },
         false},
        {"action on an output the environment lacks", {i32(1, 1), i32(2, 2), text(3, "OUTPUT_2")},
         [&](const BytesBuffer& in, uint64_t& p) {
             OutputAction r;
             // The camera has OUTPUT_2, but the list passed in is empty, which is enough to refuse
             // the action.
             return Records::Read(in, p, r, nullptr, noOutputs);
         },
         false},
        {"action without its hold or defaults", {i32(1, 1), text(3, "OUTPUT_2")},
         [&](const BytesBuffer& in, uint64_t& p) {
             OutputAction r;
             return Records::Read(in, p, r, nullptr, Options().outputs);
         },
         false},
        {"label's description from the defaults", {text(1, "Good")},
         [&](const BytesBuffer& in, uint64_t& p) {
             Label r;
             const bool ok = Records::Read(in, p, r, &labelDefaults, Options().outputs, Options().leds);
             // The lists are missing from the record as well and are taken from labelDefaults,
             // where they are empty.
             EXPECT_EQ(r.description, "from the defaults");
             return ok;
         },
         true},
        {"label without its lists or defaults", {text(1, "Good"), text(4, "described")},
         [&](const BytesBuffer& in, uint64_t& p) {
             Label r;
             return Records::Read(in, p, r, nullptr, Options().outputs, Options().leds);
         },
         false},
        {"label whose actions are not a list", {text(1, "Good"), i32(2, 0)},
         [&](const BytesBuffer& in, uint64_t& p) {
             Label r;
             return Records::Read(in, p, r, &labelDefaults, Options().outputs, Options().leds);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        BytesBuffer record;
        for (const Build& field : c.fields) {
            ASSERT_TRUE(field(record));
        }
        ASSERT_TRUE(record.WriteFieldStop());
        uint64_t position = 0;
        EXPECT_EQ(c.read(record, position), c.accepted);
    }
}

TEST_F(RecordsTest, AJobLabelListKeepsTheDefaultsOrder) {
    const std::vector<JobLabel> base = {{0.1f, "A"}, {0.2f, "B"}, {0.3f, "C"}};
    auto list = [](std::vector<JobLabel> labels) {
        BytesBuffer out;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // buffer.
        EXPECT_TRUE(Records::Write(out, labels));
        return out;
    };
    std::vector<JobLabel> read;
    uint64_t position = 0;
    // The list names B alone. A and C are filled in around it from base, so three entries come
    // back in the order A, B, C, and B has 0.9.
    BytesBuffer second = list({{0.9f, "B"}});
    ASSERT_TRUE(Records::Read(second, position, read, &base));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].name, "A");
    EXPECT_FLOAT_EQ(read[1].openness, 0.9f);
    EXPECT_EQ(read[2].name, "C");
    position = 0;
    // C before A goes against the base's order and fails; the list after it fails because D is not
    // in the base.
    BytesBuffer backwards = list({{0.9f, "C"}, {0.9f, "A"}});
    EXPECT_FALSE(Records::Read(backwards, position, read, &base)) << "out of the defaults' order";
    position = 0;
    BytesBuffer stranger = list({{0.9f, "D"}});
    EXPECT_FALSE(Records::Read(stranger, position, read, &base));
}

TEST_F(RecordsTest, XmlRecordsFollowTheirRules) {
    const InputInstance base{5, HalNs::INPUT_1, SharedPtr<Input>(), 1, 2, 30};
    InputInstance input;
    ASSERT_TRUE(Records::FromXml(Root("<inputinstance name=\"INPUT_1\" delay=\"20\"/>"), input, &base, *supervisor));
    // The delay 20 comes from the attribute, active state 1 and debouncing time 30 from base. The
    // electrical setup is 4 although base has 2: the XML form does not take it from the base.
    EXPECT_EQ(std::make_tuple(input.delay, input.activeState, input.electricalSetup, input.debouncingTime),
              std::make_tuple(20, 1, 4, 30));

    struct LineCase {
        const char* line;
        bool accepted;
        int32_t polarity;
        int32_t setup;
    };
    // The line type stands for a pair of polarity and electrical setup: 0 is (1, 1), 1 is (1, 2),
    // 2 is (0, 4) and 3 is (1, 4); 4 and x are refused. An accepted one is written back as the
    // same digit, so reading and writing have to use the same mapping.
    for (const LineCase& c : std::vector<LineCase>{{"0", true, 1, 1}, {"1", true, 1, 2}, {"2", true, 0, 4},
                                                    {"3", true, 1, 4}, {"4", false, 0, 0}, {"x", false, 0, 0}}) {
        SCOPED_TRACE(c.line);
        OutputInstance output;
        const bool read = Records::FromXml(
            Root(std::string("<outputinstance name=\"OUTPUT_1\" linetype=\"") + c.line + "\"/>"), output, nullptr,
            *supervisor);
        ASSERT_EQ(read, c.accepted);
        if (read) {
            EXPECT_EQ(output.polarity, c.polarity);
            EXPECT_EQ(output.electricalSetup, c.setup);
            EXPECT_EQ(Testing::Str(Records::ToXml("o", output)->ToXmlString()),
                      std::string("<o name=\"OUTPUT_1\" linetype=\"") + c.line + "\"/>\n");
        }
    }
    // Polarity 0 with setup 1 is in no line type, so there is no text for it and ToXml gives an
    // empty reference.
    OutputInstance unknownPair{HalNs::OUTPUT_1, SharedPtr<Output>(), 0, 1};
    EXPECT_FALSE(Records::ToXml("o", unknownPair)) << "written only for the four known pairs";

    DefaultJobOptions options;
    ASSERT_TRUE(Records::FromXml(Root("<defaultjoboptions/>"), options, &Options().defaultJobOptions));
    EXPECT_FALSE(options.assertionDelay.has_value());
    JobLabel label{0.5f, "Good"};
    EXPECT_EQ(Testing::Str(Records::ToXml("labelinstance", label)->ToXmlString()),
              "<labelinstance ref=\"Good\" openness=\"0.500000000\"/>\n");
}

TEST_F(RecordsTest, EnvironmentDocumentsAreCheckedAndReadOverTheDefaults) {
    struct Case {
        const char* title;
        std::string text;
        int32_t result;
    };
    // The result is 0 when the document was read, 1 for the newer major version and 2 for the
    // other refusals. The entity case is refused although its version would expand to 2.0.0.
    // INPUT_1 exists on the camera but is an input of the defaults and not a remote, so naming it
    // as a remote fails. Labels have to follow the defaults' order, Good before Bad, and an output
    // named under a label needs a default action there.
    const std::vector<Case> cases = {
        {"newer minor", Environment("", "", "2.1.0"), 0},
        {"older major", Environment("", "", "1.0.0"), 0},
        {"newer major", Environment("", "", "3.0.0"), 1},
        {"no version", Environment("", "", nullptr), 2},
        {"not XML", "<environment>", 2},
        {"job root", "<job><schemaversion>2.0.0</schemaversion></job>", 2},
        {"unknown root", "<environments><schemaversion>2.0.0</schemaversion></environments>", 2},
        {"entity", "<!DOCTYPE environment [<!ENTITY v \"2.0.0\">]>" + Environment("", "", "&v;"), 2},
        {"bank out of range", Environment("startupbank=\"32\"", ""), 2},
        {"last bank", Environment("startupbank=\"31\"", ""), 0},
        {"lock yes", Environment("vorpadlock=\"yes\"", ""), 2},
        {"lock TRUE", Environment("vorpadlock=\"TRUE\"", ""), 2},
        {"lock true", Environment("vorpadlock=\"true\"", ""), 0},
        {"unknown remote", Environment("", "<remoteinstance name=\"INPUT_1\"/>"), 2},
        {"known remote", Environment("", "<remoteinstance name=\"INPUT_2\" activestate=\"0\"/>"), 0},
        {"label out of order", Environment("", "<labelinstance name=\"Bad\"/><labelinstance name=\"Good\"/>"), 2},
        {"unknown label", Environment("", "<labelinstance name=\"Odd\"/>"), 2},
        {"action on an output without default action",
         Environment("", "<labelinstance name=\"Good\"><outputref ref=\"OUTPUT_2\"/></labelinstance>"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EnvironmentOptions read;
        EXPECT_EQ(ReadEnvironmentOptionsDocument(Testing::Bytes(c.text), *supervisor, read, &Options()), c.result);
    }
    EnvironmentOptions read;
    // An environment that names nothing takes its remotes from the defaults.
    ASSERT_EQ(ReadEnvironmentOptionsDocument(Testing::Bytes(Environment("", "")), *supervisor, read, &Options()), 0);
    ASSERT_EQ(read.remotes.size(), 1u);
    EXPECT_EQ(read.remotes[0].function, HalNs::INPUT_2);
    ASSERT_EQ(ReadEnvironmentOptionsDocument(
                  Testing::Bytes(Environment("", "<labelinstance name=\"Bad\" description=\"no\"/>")), *supervisor,
                  read, &Options()),
              0);
    ASSERT_EQ(read.labels.size(), 4u);
    // Compared as pointers: a label the document does not name is the very object of the defaults,
    // shared and not copied, so changing it would change both.
    EXPECT_EQ(read.labels[0].Get(), Options().labels[0].Get()) << "the defaults around it stay";
    EXPECT_EQ(read.labels[1]->description, "no");
    // The description comes from the document, while the action it does not mention stays from the
    // defaults.
    EXPECT_EQ(read.labels[1]->outputActions.size(), 1u);
}

TEST_F(RecordsTest, TheDefaultsWrittenAndReadBackAreTheSameRecord) {
    SharedPtr<BytesBuffer> text;
    ASSERT_TRUE(ExternalInterfaceData::WriteEnvironmentOptionsXml(Options(), text));
    const std::string written = Testing::Str(text);
    // rfind with position 0 looks at the start of the text and nowhere else, so a result of 0
    // means that the text begins with this string.
    EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<environment startupbank=\"0\" "
                            "vorpadlock=\"False\" illuminatormode=\"2\" usetriggersforsetup=\"False\" spot=\"0\" "
                            "aiming=\"0\" assertiondelay=\"0\">",
                            0),
              0u)
        << written;
    EXPECT_NE(written.find("\t<schemaversion>2.0.0</schemaversion>\n</environment>"), std::string::npos);
    if (Testing::HaveXmllint()) {
        int status = -1;
        Testing::RunXmllint({"--noout", Testing::WriteTempFile("env.xml", written)}, status);
        EXPECT_EQ(status, 0);
    }
    EnvironmentOptions read;
    ASSERT_EQ(ReadEnvironmentOptionsDocument(text, *supervisor, read, &Options()), 0);
    SharedPtr<BytesBuffer> again;
    ASSERT_TRUE(ExternalInterfaceData::WriteEnvironmentOptionsXml(read, again));
    // Comparing the second text with the first covers what the writer puts out, without listing
    // the fields one by one.
    EXPECT_EQ(Testing::Str(again), written);
    ASSERT_EQ(read.labels.size(), Options().labels.size());
    for (size_t i = 0; i < read.labels.size(); ++i) {
        EXPECT_EQ(read.labels[i]->outputActions.size(), Options().labels[i]->outputActions.size());
        EXPECT_EQ(read.labels[i]->leds.size(), Options().labels[i]->leds.size());
    }
}

}  // namespace
}  // namespace environment_records_test
