/*
 * Checks the schema registry, the rule that accepts or refuses a stored version text, and the
 * version constants of the store formats. The registry test walks the entries and compares their
 * names in order, the version test runs a table of texts through CheckVersion, and the last one
 * reads the store constants. Only a local Schema is ever modified, so the tests can run in any
 * order.
 */
#include "Schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ORK710_NS {
namespace schema_test {
namespace {

TEST(Schema, RegistryOffersSixSchemasInKeyOrder) {
    std::vector<std::string> names;
    for (const auto& entry : SchemaRegistry()) {
        EXPECT_EQ(entry.first, entry.second->name);
        EXPECT_EQ(entry.second->currentVersion.ToString(), "2.0.0");
        EXPECT_EQ(entry.second->lowestAcceptedMajor, 0);
        EXPECT_EQ(entry.second->lowestAcceptedMinor, -1);
        names.push_back(entry.first);
    }
    // The expected order is by byte value: the capital C sorts before the lower-case names, and
    // "job" before the longer "jobdata".
    EXPECT_EQ(names, (std::vector<std::string>{"Configuration", "apriori", "environment", "job", "jobdata", "trigger"}));
    // This schema exists but stays out of the registry, so a lookup by name must not find it.
    EXPECT_EQ(SchemaRegistry().count("trainstatistics"), 0u);
    EXPECT_EQ(Schemas::TrainStatistics().name, "trainstatistics");
    EXPECT_EQ(Schemas::TrainStatistics().currentVersion.ToString(), "2.0.0");
}

TEST(Schema, VersionCheck) {
    // The lower bound becomes 1.3: 0.9.0 fails on the major number, 1.2.0 on the minor, and 1.3.0
    // itself passes. Upwards only the major number counts, so 2.9.9 passes against the current
    // 2.0.0 while 3.0.0 does not.
    Schema bounded("bounded", Schemas::Job().currentVersion);
    bounded.lowestAcceptedMajor = 1;
    bounded.lowestAcceptedMinor = 3;
    const struct {
        const Schema* schema;
        const char* text;
        Schema::CheckResult result;
    } cases[] = {
        {&Schemas::Job(), nullptr, Schema::Unreadable},
        {&Schemas::Job(), "", Schema::Unreadable},
        {&Schemas::Job(), "two", Schema::Unreadable},
        {&Schemas::Job(), "0.1.0", Schema::Accepted},
        {&Schemas::Job(), "2.0.0", Schema::Accepted},
        {&Schemas::Job(), "2.9.9", Schema::Accepted},
        {&Schemas::Job(), "3.0.0", Schema::NotAccepted},
        {&bounded, "0.9.0", Schema::NotAccepted},
        {&bounded, "1.2.0", Schema::NotAccepted},
        {&bounded, "1.3.0", Schema::Accepted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.schema->CheckVersion(c.text), c.result) << c.schema->name << " " << (c.text ? c.text : "(none)");
    }
}

TEST(Schema, StoreFormatVersions) {
    for (const auto* version : {&StoreVersions::KeyValue(), &StoreVersions::Environment(), &StoreVersions::Jobs()}) {
        EXPECT_EQ(version->ToString(), "4.0.0");
        EXPECT_EQ(version->Build, -1);
    }
}

}  // namespace
}  // namespace schema_test
}  // namespace ORK710_NS
