/*
 * Holds the rules shared by job packages: checking a manifest, building a new manifest root,
 * naming sample entries and fitting samples of different sizes into one frame. FrameOfSamples
 * computes a frame that covers a bank's samples; DescribeFrame writes that frame into the
 * manifest, and PackIntoFrame places a sample in it so that the anchors coincide. Failures are
 * reported through the return value, and out parameters are set only on success.
 */
#include "JobPackageFormat.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Bank.hpp"
#include "CapsuleMatching.hpp"
#include "DomDocument.hpp"
#include "EnvironmentRecords.hpp"
#include "ExternalInterfaceData.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

namespace JobPackage {

const Schema& ManifestSchema() {
    return Schemas::JobData();
}

// Works from the container inwards: extraction, parsing, schema version, then device model, each
// step needing the one before. Incompatible is kept for a manifest that could be read but does not
// suit this schema or device; other failures are Unreadable.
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
    // 0 means that the model fits and 1 that it does not; any other value counts as a manifest
    // that cannot be judged.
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

// Bank 2, index 15 gives "2_15.raw". Numbers are not padded, so sorting by name is not sorting by
// index: "2_10.raw" comes before "2_9.raw".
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
    // The null tests come before the appends, so a failed element is never dereferenced. The
    // schema version is appended first, then the model name.
    if (!root || !schemaVersion || !model || !root->AppendChild(schemaVersion) || !root->AppendChild(model)) {
        return SharedPtr<IDomNode>();
    }
    return root;
}

// Adds the margin to each coordinate: row 10 with margin 5 gives 15. Comparing with max minus the
// anchor detects an overflow without performing the sum that would wrap.
bool FromPackageAnchor(const RowColumn& packageAnchor, const RowColumn& margin, RowColumn& deviceAnchor) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    if (margin.row > max - packageAnchor.row || margin.column > max - packageAnchor.column) {
        return false;
    }
    deviceAnchor = RowColumn{packageAnchor.row + margin.row, packageAnchor.column + margin.column};
    return true;
}

// Undoes FromPackageAnchor: row 15 less margin 5 gives 10. A margin larger than the anchor is
// refused, as the unsigned difference would wrap to a huge value.
bool LessMargin(const RowColumn& anchor, const RowColumn& margin, RowColumn& shifted) {
    if (margin.row > anchor.row || margin.column > anchor.column) {
        return false;
    }
    shifted = RowColumn{anchor.row - margin.row, anchor.column - margin.column};
    return true;
}

// The zero tests must stay ahead of the division by height, and the division ahead of the product,
// which could wrap otherwise. The limit is inclusive: 640 by 480 passes with a limit of 307200.
// Width is held against the sensor's columns and height against its rows.
bool SampleImageBytes(uint64_t width, uint64_t height, const RowColumn& sensor, uint64_t limit, uint64_t& bytes) {
    if (width == 0 || height == 0 || width > sensor.column || height > sensor.row ||
        width > std::numeric_limits<uint64_t>::max() / height || width * height > limit) {
        return false;
    }
    bytes = width * height;
    return true;
}

// Splits each sample at its anchor and keeps the largest part before it and the largest part from
// it on, separately for rows and columns. Take 100 rows by 80 columns anchored at (50, 40) and 60
// by 120 anchored at (40, 20): the anchor becomes (50, 40), the rest (50, 100), and the frame 100
// by 140, wider than either sample.
bool FrameOfSamples(BankAccessorBase& bank, uint64_t limit, SampleFrame& frame) {
    // Anchors and extents are held to 2^31 so that the sums below cannot wrap.
    constexpr uint64_t side = uint64_t{1} << 31;
    RowColumn anchor;
    RowColumn below;
    const SampleIterator end = bank.EndSamples();
    const SampleIterator it = bank.BeginSamples();
    if (!it || !end) {
        return false;
    }
    for (; *it != *end; ++*it) {
        BankSample sample;
        // One sample that cannot be read or used fails the whole bank, so a frame never silently
        // leaves a sample out.
        if (!(**it).GetSample(sample) || !sample.image || !sample.image->IsUsable()) {
            return false;
        }
        const RowColumn size{static_cast<uint64_t>(sample.image->GetLines()),
                             static_cast<uint64_t>(sample.image->GetLineLength())};
        const RowColumn& at = sample.trainAnchor;
        if (at.row >= side || at.column >= side || size.row >= side || size.column >= side) {
            return false;
        }
        anchor = RowColumn{std::max(anchor.row, at.row), std::max(anchor.column, at.column)};
        // An anchor at or beyond the image's edge adds 0 here; the plain unsigned difference would
        // wrap.
        below = RowColumn{std::max(below.row, size.row > at.row ? size.row - at.row : 0),
                          std::max(below.column, size.column > at.column ? size.column - at.column : 0)};
    }
    const RowColumn size{anchor.row + below.row, anchor.column + below.column};
    // Compares the area with the limit without multiplying. With 30 rows and a limit of 100, at
    // most 3 columns pass. The zero test avoids a division by zero for a frame without rows.
    if (size.row != 0 && size.column > limit / size.row) {
        return false;
    }
    frame = SampleFrame{size, anchor};
    return true;
}

// The margin moves only the anchor that is written; width and height are the frame's own. The
// "images" element and its four attributes must already exist, as nothing is created here. Values
// set before a failure stay in the document.
bool DescribeFrame(const SharedPtr<IDomNode>& jobData, const SampleFrame& frame, const RowColumn& margin) {
    RowColumn anchor;
    constexpr uint64_t max32 = std::numeric_limits<uint32_t>::max();
    if (!jobData || frame.size.row > max32 || frame.size.column > max32 ||
        !FromPackageAnchor(frame.trainAnchor, margin, anchor)) {
        return false;
    }
    const SharedPtr<IDomNode> images = jobData->GetChild("images");
    if (!images) {
        return false;
    }
    const std::pair<const char*, uint64_t> values[] = {{"width", frame.size.column},
                                                       {"height", frame.size.row},
                                                       {"fov_anchor_row", anchor.row},
                                                       {"fov_anchor_col", anchor.column}};
    for (const auto& [name, value] : values) {
        const SharedPtr<IDomNode> attribute = images->GetAttribute(name);
        if (!attribute || !attribute->SetValue(MakeShared<String>(std::to_string(value)))) {
            return false;
        }
    }
    return true;
}

SharedPtr<ImageHandler> PackIntoFrame(const BankSample& sample, const SampleFrame& frame) {
    if (!sample.image || !sample.image->IsUsable()) {
        return SharedPtr<ImageHandler>();
    }
    const ImageHandler& image = *sample.image;
    // A sample that already has the frame's size and anchor needs no shifting, so no new frame is
    // built for it.
    if (static_cast<uint64_t>(image.GetLines()) == frame.size.row &&
        static_cast<uint64_t>(image.GetLineLength()) == frame.size.column &&
        sample.trainAnchor.row == frame.trainAnchor.row && sample.trainAnchor.column == frame.trainAnchor.column) {
        return ImageHandler::Compact(sample.image, true);
    }
    ImageGeometry geometry;
    geometry.lineLength = static_cast<int64_t>(frame.size.column);
    geometry.lines = static_cast<int64_t>(frame.size.row);
    const SharedPtr<ImageHandler> framed = MakeShared<ImageHandler>(geometry);
    // The anchors are compared before they are subtracted: a sample anchor beyond the frame's
    // would make the unsigned shifts below wrap.
    if (!framed || !framed->IsUsable() || sample.trainAnchor.row > frame.trainAnchor.row ||
        sample.trainAnchor.column > frame.trainAnchor.column) {
        return SharedPtr<ImageHandler>();
    }
    RawView from;
    RawView to;
    ImageHandler::GetRawView(from, image);
    ImageHandler::GetRawView(to, *framed);
    // The frame holds the whole sample (FrameOfSamples): it lands shifted by
    // the difference of the anchors.
    const uint64_t top = frame.trainAnchor.row - sample.trainAnchor.row;
    const uint64_t left = frame.trainAnchor.column - sample.trainAnchor.column;
    // Bounds the copy below: every shifted line has to end within the frame, or memcpy would write
    // outside it.
    if (top + static_cast<uint64_t>(from.lines) > static_cast<uint64_t>(to.lines) ||
        left + static_cast<uint64_t>(from.lineLength) > static_cast<uint64_t>(to.lineLength)) {
        return SharedPtr<ImageHandler>();
    }
    // Goes line by line because the two images can have different pitches; the line length serves
    // as the byte count. With a frame anchor of (50, 40) and a sample anchor of (40, 20), the
    // sample's first pixel lands at row 10, column 20.
    for (int64_t r = 0; r < from.lines; ++r) {
        std::memcpy(to.firstPixel + (static_cast<int64_t>(top) + r) * to.pitch + static_cast<int64_t>(left),
                    from.firstPixel + r * from.pitch, static_cast<size_t>(from.lineLength));
    }
    return framed;
}

}  // namespace JobPackage

}  // namespace ORK710_NS
