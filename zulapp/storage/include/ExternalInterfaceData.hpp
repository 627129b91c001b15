// The environment as one value, and the "environment" document that carries
// it to and from clients, back-ups and the web server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EnvironmentRecords.hpp"
#include "IDomNode.hpp"
#include "Schema.hpp"
#include "TrainParameters.hpp"

namespace ORK710_NS {

class BankAccessorBase;
class EnvironmentAccessorBase;
class EnvironmentModifierBase;
class Supervisor;

// How a bank is acquired: its photometry, reading distance, and the area of
// the sensor it was taught on (anchor relative to a caller's origin).
struct AcquisitionRecipe {
    int32_t gain = 0;
    int32_t gainIncreasing = 0;  // 0 to 15
    int32_t exposureTime = 0;
    int32_t focusingDistance = 0;
    uint64_t anchorRow = 0;
    uint64_t anchorColumn = 0;
    uint64_t height = 0;
    uint64_t width = 0;
    bool operator==(const AcquisitionRecipe&) const = default;
};

namespace ExternalInterfaceData {

struct EnvironmentOptions {
    std::vector<InputInstance> inputs;
    std::vector<RemoteInstance> remotes;
    std::vector<OutputInstance> outputs;
    std::vector<LedInstance> leds;
    std::vector<SharedPtr<Label>> labels;
    uint64_t startUpBank = 0;
    bool useTriggersForSetup = false;
    bool vorpadlock = false;
    int32_t illuminatorMode = 2;
    int32_t spot = 0;
    int32_t aiming = 0;
    int32_t assertionDelayInMs = 0;
    DefaultJobOptions defaultJobOptions;
};

// A job as exchanged inside job packages: the bank, its recipe, the image
// and field of view a classification of its model needs, the label of each
// stored sample in sample order, and its job options.
struct JobDataOptions {
    uint64_t bank = 0;
    std::string name;
    AcquisitionRecipe recipe;
    uint64_t imageWidth = 0;
    uint64_t imageHeight = 0;
    uint64_t fovWidth = 0;
    uint64_t fovHeight = 0;
    uint64_t fovAnchorRow = 0;
    uint64_t fovAnchorColumn = 0;
    std::vector<uint32_t> labelIds;
    DefaultJobOptions jobOptions;
};

// What the job documents ask of the acquisition: the sensor window that a
// classification of a rows x columns shape needs around an anchor, under the
// acquisition's current configuration. The program hands in the acquisition
// component's answer (storage does not see that component).
class IAcquisitionWindows {
public:
    struct Window {
        RowColumn size;         // the sensor window
        RowColumn image;        // the image the sensor delivers for it
        RowColumn fieldOfView;  // where the shape starts inside that image
    };
    virtual ~IAcquisitionWindows() = default;
    // False when the sensor cannot give such a window.
    virtual bool WindowFor(const TrainParameters& parameters, uint64_t rows, uint64_t columns,
                           const RowColumn& anchor, Window& window) = 0;
};

// The declaration line and the tree of root as text; false, out untouched,
// when the document cannot be made.
bool Serialise(const SharedPtr<IDomNode>& root, SharedPtr<BytesBuffer>& out);

// The bank's job options as a "job" document.
bool WriteJobXml(BankAccessorBase& bank, SharedPtr<BytesBuffer>& out);
// The job options as a "job" document of the current version.
bool WriteJobOptionsXml(const DefaultJobOptions& options, SharedPtr<BytesBuffer>& out);
// The bank's acquisition recipe, anchor less origin, as an "apriori" document.
bool WriteAprioriXml(BankAccessorBase& bank, const RowColumn& origin, SharedPtr<BytesBuffer>& out);
// The times the trained model promises, for that many processing paths, as
// a "trainstatistics" document. False without a model, without samples or
// with a sample that has no scene map, and when a time does not fit.
bool WriteTrainStatisticsXml(BankAccessorBase& bank, IAcquisitionWindows& acquisition, uint64_t paths,
                             SharedPtr<BytesBuffer>& out);
// The recipe's nine attributes on element. False when a getter fails or
// origin lies below or right of the bank's anchor.
bool WriteAcquisitionRecipe(BankAccessorBase& bank, const RowColumn& origin, const SharedPtr<IDomNode>& element);

// Copies of what a bank's documents are written from, so that a list of
// them can be copied under a lock and written after it. Each writer above
// is its copy followed by the matching writer below, with the same answers.
struct AprioriValues {
    int32_t gain = 0;
    int32_t gainIncreasing = 0;
    int32_t exposureTime = 0;
    int32_t focusingDistance = 0;
    RowColumn anchor;
    RowColumn shape;
};
// The six times of a "trainstatistics" document in milliseconds, in the
// document's order.
struct TrainStatisticsTimes {
    uint64_t milliseconds[6] = {};
};
// False when a getter fails (for the times, as WriteTrainStatisticsXml).
bool ReadJobOptions(BankAccessorBase& bank, DefaultJobOptions& options);
bool ReadAprioriValues(BankAccessorBase& bank, AprioriValues& values);
bool ReadTrainStatisticsTimes(BankAccessorBase& bank, IAcquisitionWindows& acquisition, uint64_t paths,
                              TrainStatisticsTimes& times);
bool WriteAprioriXml(const AprioriValues& values, const RowColumn& origin, SharedPtr<BytesBuffer>& out);
bool WriteTrainStatisticsXml(const TrainStatisticsTimes& times, SharedPtr<BytesBuffer>& out);
// True, recipe set, when all nine attributes are present and are unsigned
// decimal numbers in range; otherwise false with the reason in error and
// recipe untouched.
bool ReadAcquisitionRecipe(const SharedPtr<IDomNode>& element, AcquisitionRecipe& recipe, std::string* error = nullptr);
// Adds the job data content to a "jobdata" root (its "schemaversion" and
// "modelName" children are the package writer's): "name", "bank", then the
// children "apriori", "job" and "images". False without a model or when a
// sample cannot be read.
bool WriteJobData(BankAccessorBase& bank, const RowColumn& origin, IAcquisitionWindows& acquisition,
                  const SharedPtr<IDomNode>& root);
// Reads the content of a "jobdata" root, the job options over defaults.
// False with the reason in error and options untouched when an item is
// missing or malformed.
bool ReadJobData(const SharedPtr<IDomNode>& root, JobDataOptions& options, const DefaultJobOptions& defaults,
                 std::string* error = nullptr);

// The "environment" document of the record; true with out set to its text.
bool WriteEnvironmentOptionsXml(const EnvironmentOptions& options, SharedPtr<BytesBuffer>& out);
// The stored environment as an "environment" document, straight from the
// accessor's getters; false (out untouched) when a getter fails.
bool WriteEnvironmentXml(EnvironmentAccessorBase& environment, SharedPtr<BytesBuffer>& out);
// Fills the record from the accessor (the assertion delay is left as it was);
// false when a getter fails.
bool CreateDefaultEnvironmentOptions(EnvironmentAccessorBase& environment, EnvironmentOptions& options);
// Writes the record's values into the modification; the illuminator mode
// only when asked (a client's document does not set it), the assertion
// delay never (the environment has no writer for it).
void WriteEnvironmentOptions(EnvironmentModifierBase& environment, const EnvironmentOptions& options,
                             bool withIlluminatorMode);

}  // namespace ExternalInterfaceData

// Reads an environment element (its name is not checked) over the defaults
// when given; every value the element leaves out comes from them.
bool ReadEnvironmentOptionsXml(const SharedPtr<IDomNode>& root, const Supervisor& supervisor,
                               ExternalInterfaceData::EnvironmentOptions& options,
                               const ExternalInterfaceData::EnvironmentOptions* defaults);
// The same for the defaults document: an input, output or LED this camera
// does not have is left out with a warning, so that one document serves
// every variant of the board.
bool ReadDefaultEnvironmentOptionsXml(const SharedPtr<IDomNode>& root, const Supervisor& supervisor,
                                      ExternalInterfaceData::EnvironmentOptions& options);
// 0 read, 1 schema version rejected, 2 unparsable text, a root other than
// "environment", no readable "schemaversion", or content that fails to read.
int32_t ReadEnvironmentOptionsDocument(const SharedPtr<BytesBuffer>& text, const Supervisor& supervisor,
                                       ExternalInterfaceData::EnvironmentOptions& options,
                                       const ExternalInterfaceData::EnvironmentOptions* defaults);
// 0 accepted, 1 rejected, 2 missing or unreadable "schemaversion" child.
int32_t CheckSchemaVersion(const Schema& schema, const SharedPtr<IDomNode>& root);

// The client documents of the image methods, as text. Each answers 0 read,
// 1 schema version rejected, 2 absent, unparsable, rootless, without a
// readable "schemaversion" or with content that fails to read.
// An "apriori" document: its "acquisitionRecipe" element's nine attributes.
int32_t ReadAcquisitionRecipe(const SharedPtr<BytesBuffer>& text, AcquisitionRecipe& recipe);
// A "trigger" document: its "inputinstance" entries in document order (none
// is valid); the first entry that cannot be read fails the whole list.
int32_t ReadTriggerInputs(const SharedPtr<BytesBuffer>& text, std::vector<JobInput>& inputs);
// A "job" document (refused under any other root): its job options over
// defaults (options untouched unless the whole document reads).
int32_t ReadJobOptionsDocument(const SharedPtr<BytesBuffer>& text, DefaultJobOptions& options,
                               const DefaultJobOptions& defaults);

}  // namespace ORK710_NS
