// The components' process-wide tables and names, made during static
// initialisation so that each exists with its value when main is entered.
// Each owner builds its own on first use as well; these references only
// bring that first use ahead of main.
#include "CommandTables.hpp"
#include "Schema.hpp"
#include "TerminalNames.hpp"
#include "UBP.hpp"

namespace {

[[maybe_unused]] const bool componentTablesAtStart = [] {
    (void)ORK710_NS::SchemaRegistry();
    (void)ORK710_NS::Schemas::TrainStatistics();
    (void)ORK710_NS::StoreVersions::KeyValue();
    (void)ORK710_NS::StoreVersions::Environment();
    (void)ORK710_NS::StoreVersions::Jobs();
    (void)ORK710_NS::UBP::SingleThreadSyncName();
    (void)ORK710_NS::UBP::StrightSyncName();
    (void)ORK710_NS::UBP::ReverseSyncName();
    (void)ORK710_NS::TerminalNames::ConfigurationInterface();
    (void)ORK710_NS::TerminalNames::PlcInterface();
    (void)ORK710_NS::TerminalNames::TelnetInterface();
    (void)ORK710_NS::TerminalNames::CommandLineCharacters();
    (void)ORK710_NS::TerminalNames::ModelNameSeparator();
    (void)ORK710_NS::PlcCommandTable();
    (void)ORK710_NS::TelnetCommandTable();
    return true;
}();

}  // namespace
