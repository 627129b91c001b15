// The documents of one job: its options ("job"), its acquisition recipe
// ("apriori"), the times its trained model promises ("trainstatistics") and
// the job data content of job packages ("jobdata"), written from a bank.
#include <cstdio>
#include <limits>

#include "Bank.hpp"
#include "DomNode.hpp"
#include "ExternalInterfaceData.hpp"
#include "JobStorage.hpp"
#include "SceneMapCost.hpp"

namespace ORK710_NS {

using Records::AddAttribute;
using Records::AddUnsigned;
using Records::Attribute;
using Records::Children;
using Records::NewElement;
using Records::ToXml;

namespace ExternalInterfaceData {

namespace job_documents {
namespace {

// Two uses share this value: as a max for ParseUnsigned it means no limit below 64 bits, and as a
// result of Add or Multiply it marks a sum or product that ran over. ReadTrainStatisticsTimes
// relies on the second meaning when it tests its estimate.
constexpr uint64_t Unbounded = std::numeric_limits<uint64_t>::max();
constexpr uint64_t NanosecondsPerMillisecond = 1000000;

// The reason is optional: a caller that passes null still learns of the failure from the false
// that each caller returns itself right after this call.
void Fail(std::string* error, const std::string& reason) {
    if (error != nullptr) {
        *error = reason;
    }
}

// An unsigned decimal number of at most max: digits only, no sign, no
// blanks, no overflow.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so longer text is refused
    // unread, even when it is only padded with leading zeros.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests parsed * 10 + digit <= max without computing the left side, which could wrap. With
        // max 4294967295 and parsed 429496729, a digit of 5 gives (max - 5) / 10 = 429496729 and
        // passes, while a 6 gives 429496728 and is refused. The subtraction needs a max of at
        // least 9.
        if (parsed > (max - digit) / 10) {
            return false;
        }
        parsed = parsed * 10 + digit;
    }
    // Stored only after the whole text has passed, so malformed text leaves the caller's value as
    // it was.
    value = parsed;
    return true;
}

// A required unsigned attribute; error names it when absent or malformed.
bool Required(const SharedPtr<IDomNode>& node, const char* element, const char* name, uint64_t max, uint64_t& value,
              std::string* error) {
    std::string text;
    if (!Attribute(node, name, text)) {
        Fail(error, std::string("\"") + element + "\" has no \"" + name + "\"");
        return false;
    }
    if (!ParseUnsigned(text, max, value)) {
        Fail(error, std::string("\"") + element + "\" has an invalid \"" + name + "\": \"" + text + "\"");
        return false;
    }
    return true;
}

SharedPtr<IDomNode> SchemaVersion(const Schema& schema) {
    const std::string version = schema.currentVersion.ToString();
    return NewElement("schemaversion", &version);
}

// Null when the bank's options cannot be read, which WriteJobData tests before it goes on. Unlike
// the root that WriteJobOptionsXml makes, this element gets no schema version, since it is nested
// in another document.
SharedPtr<IDomNode> JobElement(BankAccessorBase& bank) {
    DefaultJobOptions options;
    return ReadJobOptions(bank, options) ? ToXml("job", options) : SharedPtr<IDomNode>();
}

// "gainincreasing" carries G + 1 for a stored G of 1 to 15, else 1.
uint32_t GainIncreasingText(int32_t stored) { return stored >= 1 && stored <= 15 ? stored + 1 : 1; }
// Undoes GainIncreasingText: a stored 5 is written as 6 and read back as 5. A text of 0, 1 or more
// than 16 is not an error but reads as 0, so a stored 20, written as 1, also comes back as 0.
int32_t GainIncreasingRead(uint64_t text) { return text >= 2 && text <= 16 ? static_cast<int32_t>(text - 1) : 0; }

// Rounds down, and counts zero paths as no time instead of dividing by zero.
uint64_t PerPath(uint64_t value, uint64_t paths) { return paths == 0 ? 0 : value / paths; }

// Sums that cannot wrap: a total past 64 bits stays at the top.
uint64_t Add(uint64_t a, uint64_t b) { return a > Unbounded - b ? Unbounded : a + b; }
// The test of b comes first because it guards the division. The product exceeds 64 bits exactly
// when a is greater than Unbounded / b rounded down.
uint64_t Multiply(uint64_t a, uint64_t b) { return b != 0 && a > Unbounded / b ? Unbounded : a * b; }

// Milliseconds rounded up; false when they do not fit below 32 bits of ones.
bool Milliseconds(uint64_t nanoseconds, uint64_t& milliseconds) {
    // 1000000 ns gives 1, 1000001 ns gives 2 and 0 stays 0. The result is stored even when the
    // method then returns false, so callers must not use it before they check.
    milliseconds = nanoseconds / NanosecondsPerMillisecond + (nanoseconds % NanosecondsPerMillisecond != 0 ? 1 : 0);
    return milliseconds < std::numeric_limits<uint32_t>::max();
}

}  // namespace
}  // namespace job_documents

namespace job_documents {
namespace {

// Writes the nine attributes that ReadAcquisitionRecipe requires, so a name changed here must
// change there too. The anchor is made relative to origin: an anchor of (100, 200) with an origin
// of (20, 50) is written as 80 and 150. A failure part way leaves the attributes written so far on
// the element.
bool RecipeAttributes(const AprioriValues& values, const RowColumn& origin, const SharedPtr<IDomNode>& element) {
    // An origin past the anchor would wrap the unsigned anchor.
    if (!element || origin.row > values.anchor.row || origin.column > values.anchor.column) {
        return false;
    }
    // Signed values go out as their 32-bit pattern, so -1 is written as 4294967295, and the
    // reader's cast back to int32_t restores it.
    return AddAttribute(element, "hdrselector", "0") &&
           AddUnsigned(element, "focusingdistance", static_cast<uint32_t>(values.focusingDistance)) &&
           AddUnsigned(element, "exposuretime", static_cast<uint32_t>(values.exposureTime)) &&
           AddUnsigned(element, "gain", static_cast<uint32_t>(values.gain)) &&
           AddUnsigned(element, "gainincreasing", GainIncreasingText(values.gainIncreasing)) &&
           AddUnsigned(element, "anchor_row", values.anchor.row - origin.row) &&
           AddUnsigned(element, "anchor_col", values.anchor.column - origin.column) &&
           AddUnsigned(element, "width", values.shape.column) && AddUnsigned(element, "height", values.shape.row);
}

}  // namespace
}  // namespace job_documents

// The chain stops at the first getter that fails, and options may then be partly filled. Both
// callers here use it only after a true result.
bool ReadJobOptions(BankAccessorBase& bank, DefaultJobOptions& options) {
    // Copies: a commit may refresh the bank meanwhile.
    return bank.GetAssertionDelayInMs(options.assertionDelay) && bank.GetInputs(options.inputs) &&
           bank.GetUnclassifiedName(options.unclassifiedName) && bank.GetUnknownName(options.unknownName) &&
           bank.GetLabels(options.labels);
}

// Distance, anchor and shape are read straight into values, while gain, its increase and the
// exposure time pass through a local photometry. After a false result values may hold some new
// fields and must not be used.
bool ReadAprioriValues(BankAccessorBase& bank, AprioriValues& values) {
    BankPhotometry photometry;
    if (!bank.GetPhotometry(photometry) || !bank.GetReadingDistance(values.focusingDistance) ||
        !bank.GetSensorAnchor(values.anchor) || !bank.GetShape(values.shape)) {
        return false;
    }
    values.gain = photometry.gain;
    values.gainIncreasing = photometry.gainIncreasing;
    values.exposureTime = photometry.exposureTime;
    return true;
}

// The attributes land on the element the caller hands in. WriteJobData passes its "apriori"
// element itself, whereas WriteAprioriXml places them one level deeper, on an "acquisitionRecipe"
// child.
bool WriteAcquisitionRecipe(BankAccessorBase& bank, const RowColumn& origin, const SharedPtr<IDomNode>& element) {
    AprioriValues values;
    return element && ReadAprioriValues(bank, values) && job_documents::RecipeAttributes(values, origin, element);
}

// Reads into a local recipe and hands it over only when all attributes parse, so a failure leaves
// the caller's recipe untouched. The first attribute that is absent or malformed ends the chain
// and is the one named in error.
bool ReadAcquisitionRecipe(const SharedPtr<IDomNode>& element, AcquisitionRecipe& recipe, std::string* error) {
    if (!element) {
        job_documents::Fail(error, "no acquisition recipe element");
        return false;
    }
    // The limit for values that are cast to int32_t below. It must span the full unsigned range
    // and not stop at 2147483647, because negative values are written as large unsigned numbers.
    constexpr uint64_t U32 = std::numeric_limits<uint32_t>::max();
    const char* name = "acquisition recipe";
    uint64_t hdr = 0, distance = 0, exposure = 0, gain = 0, increasing = 0;
    AcquisitionRecipe read;
    if (!job_documents::Required(element, name, "hdrselector", U32, hdr, error) ||
        !job_documents::Required(element, name, "focusingdistance", U32, distance, error) ||
        !job_documents::Required(element, name, "exposuretime", U32, exposure, error) ||
        !job_documents::Required(element, name, "gain", U32, gain, error) ||
        !job_documents::Required(element, name, "gainincreasing", U32, increasing, error) ||
        !job_documents::Required(element, name, "anchor_row", job_documents::Unbounded, read.anchorRow, error) ||
        !job_documents::Required(element, name, "anchor_col", job_documents::Unbounded, read.anchorColumn, error) ||
        !job_documents::Required(element, name, "width", job_documents::Unbounded, read.width, error) ||
        !job_documents::Required(element, name, "height", job_documents::Unbounded, read.height, error)) {
        return false;
    }
    read.focusingDistance = static_cast<int32_t>(distance);
    read.exposureTime = static_cast<int32_t>(exposure);
    read.gain = static_cast<int32_t>(gain);
    read.gainIncreasing = job_documents::GainIncreasingRead(increasing);
    recipe = read;
    return true;
}

bool WriteJobXml(BankAccessorBase& bank, SharedPtr<BytesBuffer>& out) {
    DefaultJobOptions options;
    return ReadJobOptions(bank, options) && WriteJobOptionsXml(options, out);
}

bool WriteJobOptionsXml(const DefaultJobOptions& options, SharedPtr<BytesBuffer>& out) {
    const SharedPtr<IDomNode> root = ToXml("job", options);
    return root && root->AppendChild(job_documents::SchemaVersion(Schemas::Job())) && Serialise(root, out);
}

bool WriteAprioriXml(BankAccessorBase& bank, const RowColumn& origin, SharedPtr<BytesBuffer>& out) {
    AprioriValues values;
    return ReadAprioriValues(bank, values) && WriteAprioriXml(values, origin, out);
}

// The recipe is filled before it is attached, and out is passed only to the last step, so an
// origin beyond the anchor fails before anything is serialised.
bool WriteAprioriXml(const AprioriValues& values, const RowColumn& origin, SharedPtr<BytesBuffer>& out) {
    const SharedPtr<IDomNode> root = NewElement("apriori");
    const SharedPtr<IDomNode> recipe = NewElement("acquisitionRecipe");
    return root && recipe && root->AppendChild(job_documents::SchemaVersion(Schemas::APriori())) &&
           job_documents::RecipeAttributes(values, origin, recipe) && root->AppendChild(recipe) && Serialise(root, out);
}

bool WriteTrainStatisticsXml(BankAccessorBase& bank, IAcquisitionWindows& acquisition, uint64_t paths,
                             SharedPtr<BytesBuffer>& out) {
    TrainStatisticsTimes times;
    return ReadTrainStatisticsTimes(bank, acquisition, paths, times) && WriteTrainStatisticsXml(times, out);
}

// Builds each time in nanoseconds from the model's dimensions and the configured latencies, using
// sums that stop at the top instead of wrapping, and converts to milliseconds at the end. The
// caller's times are replaced only when all six fit.
bool ReadTrainStatisticsTimes(BankAccessorBase& bank, IAcquisitionWindows& acquisition, uint64_t paths,
                              TrainStatisticsTimes& read) {
    SharedPtr<ModelParameters> model;
    RowColumn anchor;
    BankPhotometry photometry;
    if (!bank.GetChain(model) || !model || !bank.GetSensorAnchor(anchor) || !bank.GetPhotometry(photometry)) {
        return false;
    }
    const Latencies& l = bank.Storage().Defaults().latencies;
    const uint64_t a = paths;
    const uint64_t e = model->cellRows;
    const uint64_t c = model->cellColumns;

    // The columns plus 4 are costed in groups of 32 and a remainder of single ones. For c = 50 the
    // 54 columns make one group at the normal cost and 22 at the odd cost.
    const uint64_t vertical = job_documents::Add(job_documents::Multiply((c + 4) / 32, l.gaussianNormalVertical),
                                                 job_documents::Multiply((c + 4) % 32, l.gaussianOddVertical));
    // Cost of one row times the number of rows, shared over the paths. The division comes last so
    // that rounding down happens once and not per row.
    const uint64_t gaussian = job_documents::PerPath(
        job_documents::Multiply(
            e, job_documents::Add(job_documents::Add(job_documents::Multiply(c, l.gaussianHorizontal), vertical),
                                  l.gaussianHorizontalFixed)),
        a);
    const uint64_t kernel = job_documents::PerPath(
        job_documents::Multiply(model->supportVectorCount,
                                job_documents::Add(job_documents::Multiply(model->featureBlocks, l.normalFeatures),
                                                   job_documents::Multiply(model->featureRemainder, l.oddFeatures))),
        a);
    // This part is not divided by the paths: it enters the total in full however many there are.
    const uint64_t decision =
        job_documents::Add(job_documents::Add(job_documents::Multiply(model->supportVectorBlocks, l.normalSv),
                                              job_documents::Multiply(model->supportVectorRemainder, l.oddSv)),
                           l.processingFixed);
    const uint64_t scene =
        EstimateProcessingDelay(RowColumn{e, c}, a, l.encodingPerPath, bank.BeginSamples(), bank.EndSamples());
    // The marker for a missing estimate must be caught here, before it is added to the other parts
    // as if it were a time.
    if (scene == SceneMapCost::NoEstimate) {
        return false;
    }
    // The paths of a window row at their dearest; a row narrower than one
    // run counts none (the sum would fall below zero).
    const uint64_t widest = (c + 11) / 14 * 4 + (((c + 11) % 14 + 1) / 2 + 1) / 2;
    uint64_t pmax = 0;
    for (uint64_t p : l.encodingPerPath) {
        pmax = p > pmax ? p : pmax;
    }
    // For c = 60 the formula above gives 71 / 14 * 4 = 20 plus 1, so widest is 21 and 17 paths
    // count per row. With e = 40 that makes 17 * 20 = 340 paths at the dearest cost. For c = 3
    // widest is 4, and the guard yields 0 instead of wrapping.
    const uint64_t worstScene = job_documents::PerPath(
        job_documents::Multiply(job_documents::Multiply(widest > 4 ? widest - 4 : 0, e / 2), pmax), a);

    // Only the size of the window is used here, so a zero anchor serves. WriteJobData asks with
    // the real sensor anchor because it also writes the position of the field of view.
    IAcquisitionWindows::Window window;
    if (!acquisition.WindowFor(model->trainParameters, model->shapeRows, model->shapeColumns, RowColumn{0, 0},
                               window)) {
        return false;
    }
    // Each row costs a fixed share plus a share per column. With 100 rows, 200 columns and
    // coefficients of, say, 10 and 2, this is 100 * (10 + 400) = 41000 ns plus the fixed part.
    const uint64_t acquisitionTime = job_documents::Add(
        job_documents::Multiply(
            window.size.row,
            job_documents::Add(l.acquisitionRowCoefficient,
                               job_documents::Multiply(window.size.column, l.acquisitionColumnCoefficient))),
        l.acquisitionFixed);

    const uint64_t estimated =
        job_documents::Add(job_documents::Add(job_documents::Add(gaussian, kernel), decision), scene);
    const uint64_t safe = job_documents::Add(
        job_documents::Add(job_documents::Add(gaussian, job_documents::PerPath(kernel, a)), decision), worstScene);
    if (estimated == job_documents::Unbounded) {
        return false;
    }
    TrainStatisticsTimes copy;
    uint64_t* times = copy.milliseconds;
    // The order is a contract with WriteTrainStatisticsXml, which picks the times by index. The
    // one acquisition time fills two places, for inference and for training.
    const uint64_t nanoseconds[6] = {estimated,
                                     safe,
                                     acquisitionTime,
                                     acquisitionTime,
                                     job_documents::Add(job_documents::Add(estimated, acquisitionTime), l.fixed),
                                     job_documents::Add(job_documents::Add(safe, acquisitionTime), l.fixed)};
    // Each time is rounded up by itself, so a response time can be less than the sum of its
    // rounded parts: 1.2 ms and 1.3 ms are written as 2 and 2, but their sum of 2.5 ms as 3.
    for (int i = 0; i < 6; ++i) {
        if (!job_documents::Milliseconds(nanoseconds[i], times[i])) {
            return false;
        }
    }
    read = copy;
    return true;
}

bool WriteTrainStatisticsXml(const TrainStatisticsTimes& statistics, SharedPtr<BytesBuffer>& out) {
    const uint64_t* times = statistics.milliseconds;
    const SharedPtr<IDomNode> root = NewElement("trainstatistics");
    return root && AddUnsigned(root, "estimatedprocessingtime", times[0]) &&
           AddUnsigned(root, "safeprocessingtime", times[1]) &&
           AddUnsigned(root, "inferenceacquisitiontime", times[2]) &&
           AddUnsigned(root, "trainingacquisitiontime", times[3]) &&
           AddUnsigned(root, "estimatedresponsetime", times[4]) && AddUnsigned(root, "saferesponsetime", times[5]) &&
           root->AppendChild(job_documents::SchemaVersion(Schemas::TrainStatistics())) && Serialise(root, out);
}

// Builds the "apriori", "job" and "images" elements unattached and adds them to root in the last
// statement. A bank that cannot be read therefore leaves root unchanged; only a failure within
// that last chain can leave it partly filled.
bool WriteJobData(BankAccessorBase& bank, const RowColumn& origin, IAcquisitionWindows& acquisition,
                  const SharedPtr<IDomNode>& root) {
    std::string name;
    SharedPtr<ModelParameters> model;
    RowColumn anchor;
    if (!root || !bank.GetName(name) || !bank.GetChain(model) || !model || !bank.GetSensorAnchor(anchor)) {
        return false;
    }
    const SharedPtr<IDomNode> apriori = NewElement("apriori");
    if (!apriori || !WriteAcquisitionRecipe(bank, origin, apriori)) {
        return false;
    }
    const SharedPtr<IDomNode> job = job_documents::JobElement(bank);
    IAcquisitionWindows::Window window;
    if (!job || !acquisition.WindowFor(model->trainParameters, model->shapeRows, model->shapeColumns, anchor, window)) {
        return false;
    }
    const SharedPtr<IDomNode> images = NewElement("images");
    if (!images || !AddUnsigned(images, "width", static_cast<uint32_t>(window.image.column)) ||
        !AddUnsigned(images, "height", static_cast<uint32_t>(window.image.row)) ||
        !AddUnsigned(images, "fov_width", model->shapeColumns) || !AddUnsigned(images, "fov_height", model->shapeRows) ||
        !AddUnsigned(images, "fov_anchor_row", window.fieldOfView.row) ||
        !AddUnsigned(images, "fov_anchor_col", window.fieldOfView.column)) {
        return false;
    }
    const SampleIterator begin = bank.BeginSamples();
    const SampleIterator end = bank.EndSamples();
    if (!begin || !end) {
        return false;
    }
    // The reference names the same iterator as begin, so the loop moves begin itself and it cannot
    // be used for a second pass. Each sample gives one "tag" in bank order, and a bank without
    // samples gives an "images" element without tags, which ReadJobData reads as an empty label
    // list.
    for (const SampleIterator& it = begin; *it != *end; ++*it) {
        BankSample sample;
        const SharedPtr<IDomNode> tag = NewElement("tag");
        if (!(**it).GetSample(sample) || !tag || !AddUnsigned(tag, "label", static_cast<uint32_t>(sample.labelId)) ||
            !images->AppendChild(tag)) {
            return false;
        }
    }
    return AddAttribute(root, "name", name) && AddUnsigned(root, "bank", bank.BankId()) &&
           root->AppendChild(apriori) && root->AppendChild(job) && root->AppendChild(images);
}

// Collects everything in a local and moves it to options at the very end, so a document refused
// half way changes nothing for the caller. Children are found by name, so their order does not
// matter, and of several with the same name only the first is read.
bool ReadJobData(const SharedPtr<IDomNode>& root, JobDataOptions& options, const DefaultJobOptions& defaults,
                 std::string* error) {
    if (!root) {
        job_documents::Fail(error, "no \"jobdata\" element");
        return false;
    }
    JobDataOptions read;
    if (!job_documents::Required(root, "jobdata", "bank", job_documents::Unbounded, read.bank, error)) {
        return false;
    }
    if (!Attribute(root, "name", read.name)) {
        job_documents::Fail(error, "\"jobdata\" has no \"name\"");
        return false;
    }
    const std::vector<SharedPtr<IDomNode>> apriori = Children(root, "apriori");
    if (apriori.empty()) {
        job_documents::Fail(error, "\"jobdata\" has no \"apriori\"");
        return false;
    }
    if (!ReadAcquisitionRecipe(apriori.front(), read.recipe, error)) {
        return false;
    }
    const std::vector<SharedPtr<IDomNode>> images = Children(root, "images");
    if (images.empty()) {
        job_documents::Fail(error, "\"jobdata\" has no \"images\"");
        return false;
    }
    const SharedPtr<IDomNode>& list = images.front();
    if (!job_documents::Required(list, "images", "width", job_documents::Unbounded, read.imageWidth, error) ||
        !job_documents::Required(list, "images", "height", job_documents::Unbounded, read.imageHeight, error) ||
        !job_documents::Required(list, "images", "fov_width", job_documents::Unbounded, read.fovWidth, error) ||
        !job_documents::Required(list, "images", "fov_height", job_documents::Unbounded, read.fovHeight, error) ||
        !job_documents::Required(list, "images", "fov_anchor_row", job_documents::Unbounded, read.fovAnchorRow,
                                 error) ||
        !job_documents::Required(list, "images", "fov_anchor_col", job_documents::Unbounded, read.fovAnchorColumn,
                                 error)) {
        return false;
    }
    // Labels keep the order of the tags, repeated ones included, so the position of a label is
    // that of its sample in the written bank. One malformed tag refuses the whole document.
    for (const SharedPtr<IDomNode>& tag : Children(list, "tag")) {
        uint64_t label = 0;
        if (!job_documents::Required(tag, "tag", "label", std::numeric_limits<uint32_t>::max(), label, error)) {
            return false;
        }
        read.labelIds.push_back(static_cast<uint32_t>(label));
    }
    const std::vector<SharedPtr<IDomNode>> job = Children(root, "job");
    if (job.empty()) {
        job_documents::Fail(error, "\"jobdata\" has no \"job\"");
        return false;
    }
    if (!Records::FromXml(job.front(), read.jobOptions, &defaults)) {
        job_documents::Fail(error, "the \"job\" of \"jobdata\" does not read over the default job options");
        return false;
    }
    options = std::move(read);
    return true;
}

}  // namespace ExternalInterfaceData

}  // namespace ORK710_NS
