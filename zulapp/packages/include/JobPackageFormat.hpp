// The layout of a job package, shared by the side that packs a bank and the
// side that fills a bank from a package: the manifest entry and its root,
// the schema of the manifest, the device's model name text, the names of the
// sample entries, and the arithmetic both sides do on the package's values
// (anchors shifted by the sensor border margin, the size of a sample image).
//
// A package is a ZIP archive: "package.manifest" first, then one
// "<bank>_<k>.raw" entry per training sample in the bank's sample order,
// each holding "height" lines of "width" bytes without padding or header.
#pragma once

#include <cstdint>
#include <string>

#include "IDomNode.hpp"
#include "Schema.hpp"
#include "TrainParameters.hpp"

namespace VivedOzuzoveDezezazudNs {
class ImageHandler;
class ZipArchive;
}

namespace ORK710_NS {

class BankAccessorBase;
class Supervisor;
struct BankSample;
struct DeviceIdentity;

namespace JobPackage {

// The archive's first entry.
inline constexpr char ManifestEntryName[] = "package.manifest";
// The manifest's root and its first two children; the job data follows them.
inline constexpr char ManifestRootName[] = "jobdata";
inline constexpr char SchemaVersionName[] = "schemaversion";
inline constexpr char ModelNameName[] = "modelName";

// The manifest's schema: the job-data schema, version 2.0.0.
const Schema& ManifestSchema();

// The entry of the sample at index (0-based, in the bank's sample order) of
// bank: both numbers in decimal without padding, "3_0.raw" for the first
// sample of bank 3.
std::string SampleEntryName(uint64_t bank, uint64_t index);

// The device's model name as packages carry it: the public family name, the
// family/model separator and the public model name, joined as they are.
std::string ModelNameText(const DeviceIdentity& device);
// The same for the device of the Supervisor, which must hold its job storage.
std::string ModelNameText(Supervisor& supervisor);

// A "jobdata" root holding "schemaversion" (the manifest schema's version)
// and "modelName" (the text given); null when a node cannot be made.
SharedPtr<IDomNode> NewManifestRoot(const std::string& modelName);
// The same for another package's manifest: root rootName, the version of
// schema. (The back-up's "Configuration" starts alike.)
SharedPtr<IDomNode> NewManifestRoot(const char* rootName, const Schema& schema, const std::string& modelName);

// What reading a package's manifest found.
enum class ManifestCheck { Accepted, Incompatible, Unreadable };
// Reads the manifest entry of archive (at most 16 MiB) and checks it against
// schema and the model of the Supervisor's device: Accepted with root set;
// Incompatible for another schema version or model; Unreadable for a missing,
// oversized or malformed manifest. Job and back-up packages both start so.
ManifestCheck ReadManifest(VivedOzuzoveDezezazudNs::ZipArchive& archive, const Schema& schema,
                           Supervisor& supervisor, SharedPtr<IDomNode>& root);

// The device's anchor for a package's: the package's anchor plus the margin.
// False, out untouched, when a sum does not fit in 64 bits.
bool FromPackageAnchor(const RowColumn& packageAnchor, const RowColumn& margin, RowColumn& deviceAnchor);
// An anchor less a margin, row from row and column from column (a device's
// anchor as a package carries it, a package's training anchor on a device).
// False, out untouched, when the margin exceeds it.
bool LessMargin(const RowColumn& anchor, const RowColumn& margin, RowColumn& shifted);

// The bytes of one sample image of width x height. False, bytes untouched,
// when either is zero, when width exceeds the sensor's columns or height its
// rows, or when the product overflows or exceeds limit.
bool SampleImageBytes(uint64_t width, uint64_t height, const RowColumn& sensor, uint64_t limit, uint64_t& bytes);

// The one geometry a package gives all samples of a bank: size (lines,
// pixels per line) and the training anchor inside it. The applying side
// reads every sample entry as this size with this anchor, so the packing
// side lays each stored sample into it.
struct SampleFrame {
    RowColumn size;
    RowColumn trainAnchor;
};

// The smallest frame that holds each sample of bank with its training anchor
// at the frame's anchor: (0, 0) sizes for a bank without samples. A bank
// whose samples share one geometry gets exactly that geometry. False when a
// sample cannot be read or the frame would exceed limit bytes.
bool FrameOfSamples(BankAccessorBase& bank, uint64_t limit, SampleFrame& frame);

// Sets "width", "height", "fov_anchor_row" and "fov_anchor_col" of the
// "images" child of a job-data element to frame, the anchor plus margin (the
// applying side takes its margin off again). False when the element or an
// attribute is missing or a value does not fit.
bool DescribeFrame(const SharedPtr<IDomNode>& jobData, const SampleFrame& frame, const RowColumn& margin);

// The sample's pixels packed without padding into frame, its training
// anchor on the frame's, zero where the sample has no pixels. Empty when
// the image is not usable or the frame cannot be allocated.
SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> PackIntoFrame(const BankSample& sample, const SampleFrame& frame);

// The largest sample image a package holds, in bytes.
inline constexpr uint64_t MaxSampleBytes = uint64_t{1} << 30;

}  // namespace JobPackage

}  // namespace ORK710_NS
