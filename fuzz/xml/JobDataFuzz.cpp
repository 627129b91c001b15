// Parses the input as the content of a job package's "jobdata" document and
// reads it over default job options, then the first element as an
// acquisition recipe: a refusal must come with a reason and leave the
// caller's record untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <libxml/xmlerror.h>

#include "DomDocument.hpp"
#include "ExternalInterfaceData.hpp"

using namespace ORK710_NS;

namespace {

void Quiet(void*, const char*, ...) {}

DefaultJobOptions Defaults() {
    DefaultJobOptions defaults;
    JobInput input;
    input.name = "INPUT_1";
    defaults.inputs.push_back(input);
    defaults.labels.push_back(JobLabel{0.5f, "Good"});
    defaults.labels.push_back(JobLabel{0.5f, "Bad"});
    defaults.unclassifiedName = "none";
    defaults.unknownName = "?";
    return defaults;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialized = [] {
        DomDocument::Initialize();
        xmlSetGenericErrorFunc(nullptr, Quiet);
        return true;
    }();
    (void)initialized;
    static const DefaultJobOptions defaults = Defaults();
    if (size > (1u << 20)) {
        return 0;
    }
    SharedPtr<BytesBuffer> bytes = MakeShared<BytesBuffer>(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    SharedPtr<IDomDocument> document = bytes ? DomDocument::CreateFromBuffer(bytes) : SharedPtr<IDomDocument>();
    if (!document) {
        return 0;
    }
    const SharedPtr<IDomNode> root = document->GetRoot();
    ExternalInterfaceData::JobDataOptions options;
    options.bank = 77;
    std::string error;
    if (!ExternalInterfaceData::ReadJobData(root, options, defaults, &error) && (error.empty() || options.bank != 77)) {
        std::abort();
    }
    AcquisitionRecipe recipe;
    recipe.gain = 5;
    error.clear();
    if (!ExternalInterfaceData::ReadAcquisitionRecipe(root, recipe, &error) && (error.empty() || recipe.gain != 5)) {
        std::abort();
    }
    return 0;
}
