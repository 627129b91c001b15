// The hardware-information document's computed values and its rendering
// from a snapshot: the edge cases of the gain window, the default gain step,
// anisotropy and the exposure clamps, values that cannot be given, escaping,
// and the shipped template checked by xmllint on both lens kinds.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HardwareInfoDocument.hpp"
#include "TestPaths.hpp"

namespace hardware_info_document_test {

namespace {

using ORK710_NS::HardwareInfoSources;
using ORK710_NS::HardwareInfoValues;
using ORK710_NS::RenderHardwareInfo;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::SharedPtr;

// Fills the first field of each step from the list and sets the second to 0, so a test can state
// its gain steps as plain totals.
std::vector<HardwareInfoSources::GainStep> Totals(std::initializer_list<uint32_t> totals) {
    std::vector<HardwareInfoSources::GainStep> steps;
    for (const uint32_t total : totals) {
        steps.push_back({total, 0});
    }
    return steps;
}

// The result is a zero-based index into the steps, not a gain. The current gain is first brought
// into minGain..maxGain and then matched to the closest total; an empty list gives 0.
TEST(HardwareInfoValuesTest, DefaultStepIsTheNearestStepTiesUpwards) {
    struct Case {
        std::vector<uint32_t> totals;
        uint32_t current, minGain, maxGain;
        int64_t expected;
    };
    // A gain of 3 lies 1 away from both 2 and 4, and the tie goes to the higher one, index 2. A
    // gain of 5 is 1 from 4 and 3 from 8, so it also gives index 2.
    const Case cases[] = {
        {{1, 2, 4, 8}, 3, 1, UINT32_MAX, 2}, {{1, 2, 4, 8}, 5, 1, UINT32_MAX, 2},
        {{1, 2, 4, 8}, 9, 1, UINT32_MAX, 3}, {{1, 2, 4, 8}, 1, 1, UINT32_MAX, 0},
        {{1, 2, 4, 8}, 7, 1, UINT32_MAX, 3}, {{}, 5, 1, UINT32_MAX, 0},
        // The current gain raised to the minimum, lowered to the maximum.
        {{1, 2, 4, 8}, 1, 4, UINT32_MAX, 2}, {{1, 2, 4, 8}, 8, 1, 2, 1},
    };
    for (const Case& c : cases) {
        std::vector<HardwareInfoSources::GainStep> steps;
        for (const uint32_t total : c.totals) {
            steps.push_back({total, 0});
        }
        EXPECT_EQ(HardwareInfoValues::DefaultStep(steps, c.current, c.minGain, c.maxGain), c.expected)
            << "current " << c.current << " min " << c.minGain << " max " << c.maxGain;
    }
}

// The gain limits count positions from 1, while begin and end are a zero-based half-open range.
// With 4 entries and limits 2..100 the window is 1 to 4, which holds three entries.
TEST(HardwareInfoValuesTest, GainWindowAndTotals) {
    struct Case {
        std::size_t count;
        uint32_t minGain, maxGain;
        std::size_t begin, end;
    };
    const Case cases[] = {
        {4, 0, UINT32_MAX, 0, 4},   // MinGain 0 behaves as 1
        {4, 2, 100, 1, 4},          // MaxGain beyond the list keeps all from MinGain on
        {4, 3, 2, 0, 0},            // empty
        {4, 1, 2, 0, 2},
        {0, 1, UINT32_MAX, 0, 0},
    };
    for (const Case& c : cases) {
        // Both start at the same value outside the expected ranges, so a window that is never
        // written has width 0 and fails the cases that expect entries.
        std::size_t begin = 99;
        std::size_t end = 99;
        HardwareInfoValues::GainWindow(c.count, c.minGain, c.maxGain, begin, end);
        // The width is compared in all cases, but the start just where the window has entries,
        // because an empty window may lie anywhere.
        EXPECT_EQ(end - begin, c.end - c.begin) << c.minGain << ".." << c.maxGain;
        if (c.end > c.begin) {
            EXPECT_EQ(begin, c.begin);
        }
    }
    // The second argument adds multiples of the first: 3 x (1 + 1) is 6 and 3 x (1 + 15) is 48. At
    // 16 the multiplier no longer applies and the first argument comes back alone.
    EXPECT_EQ(HardwareInfoValues::TotalGain(3, 0), 3u);
    EXPECT_EQ(HardwareInfoValues::TotalGain(3, 1), 6u);
    EXPECT_EQ(HardwareInfoValues::TotalGain(3, 15), 48u);
    EXPECT_EQ(HardwareInfoValues::TotalGain(3, 16), 3u);
}

// The expected ratios fit powers of two just above the highest set bit: 3 counts as 4 and 1 as 2,
// which reduces to 2:1. Zero counts as 1, so it still gives a ratio. 0x80000000 counts as 2 to the
// power of 32, which no longer fits in 32 bits.
TEST(HardwareInfoValuesTest, Anisotropy) {
    const struct {
        uint32_t h, v;
        const char* expected;
    } cases[] = {{3, 1, "2:1"}, {5, 5, "1:1"}, {0, 1, "1:2"}, {1, 0, "2:1"}, {0, 0, "1:1"}, {0x80000000u, 1, "2147483648:1"}};
    for (const auto& c : cases) {
        EXPECT_EQ(HardwareInfoValues::Anisotropy(c.h, c.v), c.expected) << c.h << " " << c.v;
    }
}

// The two filters read the same function code but differ: 7 is dropped from the inputs and kept
// for the LEDs, while 8 and 12 are the other way round. The remaining codes here pass both.
TEST(HardwareInfoValuesTest, PushButtonAndFrontPanelLedsAreLeftOut) {
    const struct {
        int32_t function;
        bool input, led;
    } cases[] = {{3, true, true}, {6, true, true}, {7, false, true}, {8, true, false}, {12, true, false},
                 {13, true, true}, {20, true, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(HardwareInfoValues::ListsInput(c.function), c.input) << c.function;
        EXPECT_EQ(HardwareInfoValues::ListsLed(c.function), c.led) << c.function;
    }
}

// Shared snapshot with a fixed lens and no LEDs. The expected texts in the tests below depend on
// these numbers, so a change here has to be carried over to them.
HardwareInfoSources Sample() {
    HardwareInfoSources s;
    s.serial = "SIM0001";
    s.family = "Zul";
    s.publicModel = "Zul 628";
    s.separator = " ";
    s.softwareVersion = "1.5.0+6";
    // The three exposure ranges overlap so that the limits come from different sources: the
    // highest minimum is the sensor's 20 and the lowest maximum the illuminator's 400. The current
    // 600 is rendered as 500, held to the device's own maximum and not to the narrower 400.
    s.deviceMinExposure = 0;
    s.deviceMaxExposure = 500;
    s.illuminatorMinExposure = 10;
    s.illuminatorMaxExposure = 400;
    s.sensorMinExposure = 20;
    s.sensorMaxExposure = 1000;
    s.currentExposure = 600;
    // The device and lens ranges meet in 50 to 400, which is rendered once the lens is motorized.
    // With the fixed lens the current distance of 10 is raised to the device minimum, 40.
    s.deviceMinFocus = 40;
    s.deviceMaxFocus = 400;
    s.lensMinDistance = 50;
    s.lensMaxDistance = 500;
    s.currentDistance = 10;
    s.gainSteps = Totals({1, 2, 4, 8});
    // Halfway between the totals 2 and 4, so the default step comes out as index 2.
    s.currentAnalogGain = 3;
    // The last value is the id of the default debounce entry: the document shows 2, not that
    // entry's 50.
    s.inputs.push_back({"INPUT_1", {{1, 10}, {2, 50}}, 2});
    s.outputs = {"OUTPUT_1"};
    s.modelNames = {"628-105", "710-200"};
    // The expected order is Zeta before alpha; a sort that ignores case would swap them.
    s.schemas = {{"Zeta", "2.0.0"}, {"alpha", "2.0.0"}};
    s.capsules = {{"app<&\"", "1.0.0"}};
    return s;
}

// Returns the rendered text, or the marker "<failed>" when rendering reports failure. If asked
// for, the variable name is handed out in both cases.
std::string Render(const HardwareInfoSources& sources, const std::string& text, std::string* failed = nullptr) {
    SharedPtr<BytesBuffer> document;
    std::string variable;
    const bool rendered = RenderHardwareInfo(sources, text, document, variable);
    if (failed != nullptr) {
        *failed = variable;
    }
    if (!rendered) {
        return "<failed>";
    }
    // Reached after a successful rendering, so the document can be read here. The text is taken by
    // its length and needs no terminator.
    return std::string(reinterpret_cast<const char*>(document->GetBuffer()), static_cast<size_t>(document->GetLength()));
}

TEST(HardwareInfoDocumentTest, ValuesTable) {
    HardwareInfoSources s = Sample();
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"plain text", "plain text"},
        {"<<? echo minexposuretime ?>>-<<? echo maxexposuretime ?>>-<<? echo defaultexposuretime ?>>", "20-400-500"},
        {"<<? echo defaultstep ?>>", "2"},
        {"<<? echo model ?>>", "Zul Zul 628"},
        {"<<? for compatibilitiesinstance ?>>[<<? echo modelName ?>>]<<? endfor ?>>", "[Zul 628-105][Zul 710-200]"},
        {"<<? for schemasinstance ?>><<? echo schemaName ?>>,<<? endfor ?>>", "Zeta,alpha,"},
        {"<<? for packageinstance ?>><<? echo packagename ?>><<? endfor ?>>", "app&lt;&amp;&quot;"},
        {"<<? for inputinstance ?>><<? echo inputname ?>>:<<? echo defaultdebouncevalue ?>>"
         "<<? for debounceinstance ?>>/<<? echo debounceid ?>>=<<? echo debouncevalue ?>><<? endfor ?>><<? endfor ?>>",
         "INPUT_1:2/1=10/2=50"},
        {"<<? for ledinstance ?>>x<<? endfor ?>>", ""},
        {"<<? for gaininstance ?>><<? echo stepvalue ?>>/<<? echo stepgainincreasing ?>> <<? endfor ?>>",
         "1/1 2/1 4/1 8/1 "},
        {"<<? echo defaultreadingdistance ?>>", "40"},
        {"<<? if motorizedlens ?>>M<<? else ?>>F<<? endif ?>>", "F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Render(s, c.text), c.expected) << c.text;
    }
    // The separator stands between family and public model; the space inside "Zul 628" belongs to
    // the model name and stays.
    s.separator.clear();
    EXPECT_EQ(Render(s, "<<? echo model ?>>"), "ZulZul 628");
    // The reading distance limits have a value with a motorized lens; with the fixed lens of the
    // sample they make the rendering fail, as the next test checks.
    s.motorizedLens = true;
    EXPECT_EQ(Render(s, "<<? echo minreadingdistance ?>>-<<? echo maxreadingdistance ?>>"), "50-400");
}

// No value: the compilation fails and the variable is named; nothing ends.
TEST(HardwareInfoDocumentTest, MissingValuesFailNamingTheVariable) {
    HardwareInfoSources s = Sample();
    // INPUT_1 has a default debounce value and this one has none, so the loop succeeds on its
    // first pass and fails on the second. The whole rendering must then fail rather than return
    // the part already produced.
    s.inputs.push_back({"INPUT_2", {{1, 10}}, std::nullopt});
    const struct {
        const char* text;
        const char* variable;
    } cases[] = {
        {"<<? echo minreadingdistance ?>>", "minreadingdistance"},
        {"<<? echo inputname ?>>", "inputname"},
        {"<<? echo outputname ?>>", "outputname"},
        {"<<? for inputinstance ?>><<? echo ledname ?>><<? endfor ?>>", "ledname"},
        {"<<? echo stepgain ?>>", "stepgain"},
        {"<<? echo schemaVersion ?>>", "schemaVersion"},
        {"<<? for inputinstance ?>><<? echo defaultdebouncevalue ?>><<? endfor ?>>", "defaultdebouncevalue"},
        {"<<? echo unknownname ?>>", ""},
    };
    for (const auto& c : cases) {
        std::string failed;
        // Names that belong to a loop fail outside it, and ledname fails inside the inputs' loop
        // too. A name that is not known at all fails with an empty variable name.
        EXPECT_EQ(Render(s, c.text, &failed), "<failed>") << c.text;
        EXPECT_EQ(failed, c.variable) << c.text;
    }
    // An empty template counts as a failure, not as an empty document.
    EXPECT_EQ(Render(s, ""), "<failed>");
}

// The shipped template uses every variable and renders well-formed on both
// lens kinds, also with texts that need escaping.
TEST(HardwareInfoDocumentTest, ShippedTemplateIsWellFormed) {
    std::ifstream file(testpaths::SourcePath("zulapp/web/files/HardwareInfo.xml"));
    ASSERT_TRUE(file) << testpaths::SourcePath("zulapp/web/files/HardwareInfo.xml");
    std::stringstream text;
    text << file.rdbuf();
    for (const char* name :
         {"inputinstance", "inputname", "debounceinstance", "debounceid", "debouncevalue", "defaultdebouncevalue",
          "outputinstance", "outputname", "ledinstance", "ledname", "serial", "family", "model", "softwareversion",
          "numberofbanks", "maxnumberofimages", "sensorwidth", "sensorheight", "cropwidth", "cropheight",
          "cropwidthalignment", "cropheightalignment", "anisotropy", "minreadingdistance", "maxreadingdistance",
          "defaultreadingdistance", "minexposuretime", "maxexposuretime", "defaultexposuretime", "minresponsetime",
          "maxresponsetime", "mintriggerdelay", "maxtriggerdelay", "minoutputholdtime", "maxoutputholdtime",
          "minnumclasses", "gaininstance", "defaultstep", "stepvalue", "stepgain", "stepgainincreasing",
          "packageinstance", "packagename", "packageversion", "compatibilitiesinstance", "modelName",
          "schemasinstance", "schemaName", "schemaVersion"}) {
        // The leading space and the closing mark make this a whole-name match, so "model" is not
        // satisfied by "modelName" nor "stepgain" by "stepgainincreasing". It covers loops and
        // echoes alike.
        EXPECT_NE(text.str().find(std::string(" ") + name + " ?>>"), std::string::npos) << name;
    }
    for (const bool motorized : {false, true}) {
        HardwareInfoSources s = Sample();
        s.motorizedLens = motorized;
        // Markup characters, both kinds of quotes and a tab, to show that escaping holds wherever
        // the template places the serial.
        s.serial = "<&'\"\t";
        const std::string document = Render(s, text.str());
        ASSERT_NE(document, "<failed>");
        // The element with the distance limits must appear for the motorized lens and be absent
        // for the fixed one, where its variables have no value.
        EXPECT_EQ(document.find("readingdistance min=") != std::string::npos, motorized);
        const std::string path = testing::TempDir() + "/HardwareInfo.xml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before xmllint opens it.
        std::ofstream(path) << document;
        // Needs xmllint on the search path. Without a schema it checks well-formedness alone, and
        // the document is printed when the check fails.
        EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0) << document;
        // The failed expectation above does not end the test, so the file is removed in that case
        // too and the next pass can reuse the path.
        std::remove(path.c_str());
    }
}

}  // namespace

}  // namespace hardware_info_document_test
