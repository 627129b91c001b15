// The client documents: an acquisition recipe, a trigger input list and a
// job's options read from their text, with the codes of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExternalInterfaceData.hpp"
#include "StorageTestSupport.h"

namespace client_documents_test {
namespace {

using namespace ORK710_NS;
using storagetest::Bytes;

// Complete attribute list from which the refusal cases are cut. hdrselector must stay first and
// take exactly 15 characters, because RefusedRecipesGiveTheirCodes removes or replaces it by
// position.
const std::string FullRecipe =
    R"(hdrselector="0" focusingdistance="250" exposuretime="900" gain="3" gainincreasing="5" )"
    R"(anchor_row="10" anchor_col="20" width="64" height="48")";

std::string Apriori(const std::string& attributes, const char* version = "2.0.0") {
    std::string text = "<apriori>";
    if (version != nullptr) {
        text += std::string("<schemaversion>") + version + "</schemaversion>";
    }
    return text + "<acquisitionRecipe " + attributes + "/></apriori>";
}

// Handles the version as Apriori does. Entries go in as raw XML, so a caller may pass none, one or
// several inputinstance elements.
std::string Trigger(const std::string& entries, const char* version = "2.0.0") {
    std::string text = "<trigger>";
    if (version != nullptr) {
        text += std::string("<schemaversion>") + version + "</schemaversion>";
    }
    return text + entries + "</trigger>";
}

TEST(ClientDocumentsTest, ARecipeReadsAllItsValues) {
    AcquisitionRecipe recipe;
    ASSERT_EQ(ReadAcquisitionRecipe(Bytes(Apriori(FullRecipe)), recipe), 0);
    EXPECT_EQ(recipe.focusingDistance, 250);
    EXPECT_EQ(recipe.exposureTime, 900);
    EXPECT_EQ(recipe.gain, 3);
    // The document says 5 and the recipe holds 4: the text counts from one, the field from zero.
    EXPECT_EQ(recipe.gainIncreasing, 4);
    EXPECT_EQ(recipe.anchorRow, 10u);
    EXPECT_EQ(recipe.anchorColumn, 20u);
    EXPECT_EQ(recipe.width, 64u);
    EXPECT_EQ(recipe.height, 48u);
}

TEST(ClientDocumentsTest, GainIncreasingBecomesAnIndex) {
    // Values 1 to 16 map to value minus one, so 16 gives 15. The neighbours 0 and 17 are not
    // refused: they read with code 0 and give index 0.
    const std::vector<std::pair<const char*, int32_t>> cases{{"0", 0}, {"1", 0}, {"2", 1}, {"16", 15}, {"17", 0}};
    for (const auto& [value, index] : cases) {
        std::string attributes = FullRecipe;
        // 18 is the length of the whole gainincreasing attribute with its quotes, so the swap
        // leaves the other values intact.
        attributes.replace(attributes.find("gainincreasing=\"5\""), 18, std::string("gainincreasing=\"") + value + "\"");
        AcquisitionRecipe recipe;
        ASSERT_EQ(ReadAcquisitionRecipe(Bytes(Apriori(attributes)), recipe), 0) << value;
        EXPECT_EQ(recipe.gainIncreasing, index) << value;
    }
}

TEST(ClientDocumentsTest, RefusedRecipesGiveTheirCodes) {
    std::string noHdr = FullRecipe;
    noHdr.erase(0, std::string("hdrselector=\"0\" ").size());
    // Code 1 is kept for a version that reads but is not accepted; the other faults here give 2.
    // In the non-numeric hdrselector case, substr(15) drops the old attribute but keeps the blank
    // after it, so the attributes stay separated.
    const std::vector<std::pair<SharedPtr<BytesBuffer>, int32_t>> cases{
        {SharedPtr<BytesBuffer>(), 2},
        {Bytes("not xml <"), 2},
        {Bytes(""), 2},
        {Bytes(Apriori(FullRecipe, "3.0.0")), 1},
        {Bytes(Apriori(FullRecipe, nullptr)), 2},
        {Bytes(Apriori(noHdr)), 2},
        {Bytes(Apriori(std::string(R"(hdrselector="high")") + FullRecipe.substr(15))), 2},
        {Bytes("<apriori><schemaversion>2.0.0</schemaversion></apriori>"), 2},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        AcquisitionRecipe recipe;
        // Marker unlike the 3 in FullRecipe, so a reader that stored gain before finding the fault
        // would be caught.
        recipe.gain = 77;
        EXPECT_EQ(ReadAcquisitionRecipe(cases[i].first, recipe), cases[i].second) << i;
        EXPECT_EQ(recipe.gain, 77) << i;
    }
}

TEST(ClientDocumentsTest, TriggerInputsReadInDocumentOrder) {
    std::vector<JobInput> inputs;
    // Input 2 is listed ahead of Input 1, so a reader that sorted by name would fail.
    ASSERT_EQ(ReadTriggerInputs(Bytes(Trigger(R"(<inputinstance ref="Input 2" delay="5" activestate="0"/>)"
                                              R"(<inputinstance ref="Input 1" inputdebouncingtime="3"/>)")),
                                inputs),
              0);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].name, "Input 2");
    EXPECT_EQ(inputs[0].delay, NullableInt(5));
    // A written 0 is a value of its own, distinct from an attribute left out, which leaves its
    // field without a value.
    EXPECT_EQ(inputs[0].activeState, NullableInt(0));
    EXPECT_FALSE(inputs[0].debouncingTime.has_value());
    EXPECT_EQ(inputs[1].name, "Input 1");
    EXPECT_FALSE(inputs[1].delay.has_value());
    EXPECT_EQ(inputs[1].debouncingTime, NullableInt(3));

    // Three stale entries show that a successful read replaces the list instead of appending to
    // it.
    inputs.resize(3);
    ASSERT_EQ(ReadTriggerInputs(Bytes(Trigger("")), inputs), 0);
    EXPECT_TRUE(inputs.empty());
}

TEST(ClientDocumentsTest, RefusedTriggerListsGiveTheirCodesAndKeepTheOutput) {
    // The entry without ref follows a valid one: a single bad entry refuses the whole list, and
    // the good one must not reach the output.
    const std::vector<std::pair<SharedPtr<BytesBuffer>, int32_t>> cases{
        {SharedPtr<BytesBuffer>(), 2},
        {Bytes("<trigger>"), 2},
        {Bytes(Trigger("", "9.0.0")), 1},
        {Bytes(Trigger("", nullptr)), 2},
        {Bytes(Trigger(R"(<inputinstance ref="Input 1"/><inputinstance delay="3"/>)")), 2},
        {Bytes(Trigger(R"(<inputinstance ref="Input 1" delay="soon"/>)")), 2},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<JobInput> inputs(1);
        inputs[0].name = "kept";
        EXPECT_EQ(ReadTriggerInputs(cases[i].first, inputs), cases[i].second) << i;
        ASSERT_EQ(inputs.size(), 1u) << i;
        EXPECT_EQ(inputs[0].name, "kept") << i;
    }
}

// A job document over defaults of two inputs and two labels: what it
// leaves out comes from them, and a refused document keeps the output.
TEST(ClientDocumentsTest, JobOptionsReadOverDefaultsAndRefusalsKeepTheOutput) {
    DefaultJobOptions defaults;
    defaults.inputs.resize(2);
    defaults.inputs[0].name = "INPUT_1";
    defaults.inputs[1].name = "INPUT_2";
    defaults.labels = {JobLabel{0.5f, "Good"}, JobLabel{0.5f, "Bad"}};
    defaults.unclassifiedName = "Unclassified";
    defaults.unknownName = "Unknown";
    DefaultJobOptions options;
    ASSERT_EQ(ReadJobOptionsDocument(Bytes("<job assertiondelay=\"40\"><schemaversion>1.0.0</schemaversion>"
                                           "<inputinstance ref=\"INPUT_2\" delay=\"7\"/><unknown>?</unknown></job>"),
                                     options, defaults),
              0);
    // One input, not two: the document's inputinstance replaces the default list instead of being
    // merged into it, so INPUT_1 is gone.
    ASSERT_EQ(options.inputs.size(), 1u);
    EXPECT_EQ(options.inputs[0].delay, NullableInt(7));
    ASSERT_EQ(options.labels.size(), 2u);
    EXPECT_EQ(options.unclassifiedName, "Unclassified");
    EXPECT_EQ(options.unknownName, "?");
    EXPECT_EQ(options.assertionDelay, NullableInt(40));

    // Root names are matched exactly, so environment and Job are both refused. Other is neither of
    // the default labels, Good and Bad. The DOCTYPE case would set unknownName to Other if its
    // entity were expanded and the document accepted.
    const std::vector<std::pair<std::string, int32_t>> refused{
        {"<job><schemaversion>3.0.0</schemaversion></job>", 1},
        {"<job><schemaversion>x</schemaversion></job>", 2},
        {"<job/>", 2},
        {"<job", 2},
        {"<job><schemaversion>2.0.0</schemaversion><labelinstance ref=\"Other\"/></job>", 2},
        {"<job><schemaversion>2.0.0</schemaversion><inputinstance delay=\"1\"/></job>", 2},
        {"<environment><schemaversion>2.0.0</schemaversion></environment>", 2},
        {"<Job><schemaversion>2.0.0</schemaversion></Job>", 2},
        {"<!DOCTYPE job [<!ENTITY n \"Other\">]><job><schemaversion>2.0.0</schemaversion>"
         "<unknown>&n;</unknown></job>",
         2},
    };
    for (const auto& [text, code] : refused) {
        EXPECT_EQ(ReadJobOptionsDocument(Bytes(text), options, defaults), code) << text;
        // options still holds the result of the first read. Its values differ from the defaults,
        // Unknown and two inputs, so defaults copied in before a refusal would be noticed too.
        EXPECT_EQ(options.unknownName, "?") << text;
        EXPECT_EQ(options.inputs.size(), 1u) << text;
    }
    EXPECT_EQ(ReadJobOptionsDocument(SharedPtr<BytesBuffer>(), options, defaults), 2);
}

}  // namespace
}  // namespace client_documents_test
