#include "JobPackageFormat.hpp"

#include <limits>

#include "CapsuleMatching.hpp"
#include "DomDocument.hpp"
#include "EnvironmentRecords.hpp"
#include "ExternalInterfaceData.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

namespace JobPackage {

const Schema& ManifestSchema() {
    return Schemas::JobData();
}

ManifestCheck ReadManifest(VivedOzuzoveDezezazudNs::ZipArchive& archive, const Schema& schema,
                           Supervisor& supervisor, SharedPtr<IDomNode>& root) {
    // A manifest holds a line per sample (and per key of a back-up): 16 MiB is
    // far beyond any device's, and a larger one is not a package.
    constexpr uint32_t ManifestLimit = 16u * 1024u * 1024u;
    SharedPtr<BytesBuffer> manifest;
    if (archive.Extract(ManifestEntryName, manifest, ManifestLimit) != ResultOk || !manifest) {
        return ManifestCheck::Unreadable;
    }
    const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(manifest);
    const SharedPtr<IDomNode> read = document ? document->GetRoot() : SharedPtr<IDomNode>();
    if (!read) {
        return ManifestCheck::Unreadable;
    }
    switch (CheckSchemaVersion(schema, read)) {
    case Schema::Accepted:
        break;
    case Schema::NotAccepted:
        return ManifestCheck::Incompatible;
    default:
        return ManifestCheck::Unreadable;
    }
    switch (CheckModelCompatibility(read, supervisor)) {
    case 0:
        break;
    case 1:
        return ManifestCheck::Incompatible;
    default:
        return ManifestCheck::Unreadable;
    }
    root = read;
    return ManifestCheck::Accepted;
}

std::string SampleEntryName(uint64_t bank, uint64_t index) {
    return std::to_string(bank) + "_" + std::to_string(index) + ".raw";
}

std::string ModelNameText(const DeviceIdentity& device) {
    return device.familyName + device.separator + device.modelName;
}

std::string ModelNameText(Supervisor& supervisor) {
    return ModelNameText(DeviceIdentity::Of(supervisor));
}

SharedPtr<IDomNode> NewManifestRoot(const std::string& modelName) {
    return NewManifestRoot(ManifestRootName, ManifestSchema(), modelName);
}

SharedPtr<IDomNode> NewManifestRoot(const char* rootName, const Schema& schema, const std::string& modelName) {
    const std::string version = schema.currentVersion.ToString();
    const SharedPtr<IDomNode> root = Records::NewElement(rootName);
    const SharedPtr<IDomNode> schemaVersion = Records::NewElement(SchemaVersionName, &version);
    const SharedPtr<IDomNode> model = Records::NewElement(ModelNameName, &modelName);
    if (!root || !schemaVersion || !model || !root->AppendChild(schemaVersion) || !root->AppendChild(model)) {
        return SharedPtr<IDomNode>();
    }
    return root;
}

bool FromPackageAnchor(const RowColumn& packageAnchor, const RowColumn& margin, RowColumn& deviceAnchor) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    if (margin.row > max - packageAnchor.row || margin.column > max - packageAnchor.column) {
        return false;
    }
    deviceAnchor = RowColumn{packageAnchor.row + margin.row, packageAnchor.column + margin.column};
    return true;
}

bool LessMargin(const RowColumn& anchor, const RowColumn& margin, RowColumn& shifted) {
    if (margin.row > anchor.row || margin.column > anchor.column) {
        return false;
    }
    shifted = RowColumn{anchor.row - margin.row, anchor.column - margin.column};
    return true;
}

bool SampleImageBytes(uint64_t width, uint64_t height, const RowColumn& sensor, uint64_t limit, uint64_t& bytes) {
    if (width == 0 || height == 0 || width > sensor.column || height > sensor.row ||
        width > std::numeric_limits<uint64_t>::max() / height || width * height > limit) {
        return false;
    }
    bytes = width * height;
    return true;
}

}  // namespace JobPackage

}  // namespace ORK710_NS
