// Job packages for the tests, the benchmark and the fuzz target: a manifest
// written from a few fields, one texture image per sample, and the archive
// made by the class library's ZipArchive or by Python's zipfile; and the
// acquisition component over a scripted sensor that the application needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Acquisition.hpp"
#include "AcquisitionTestDevices.hpp"
#include "StripeTextures.hpp"
#include "TrainParameters.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace packagestest {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A package of labelled texture samples. The defaults make a package the
// simulated camera accepts and trains with small training parameters.
struct JobPackageSpec {
    uint64_t bank = 7;
    std::string name = "bottles";
    std::string schema = "2.0.0";
    std::string model = "Zul 628-105";
    // The a-priori anchor and shape, and the sample geometry.
    ORK710_NS::RowColumn anchor{6, 15};
    ORK710_NS::RowColumn shape{16, 16};
    uint64_t width = 40;
    uint64_t height = 40;
    ORK710_NS::RowColumn fovAnchor{8, 9};
    std::vector<uint32_t> labels{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    std::string job =
        "<job assertiondelay=\"0\"><inputinstance ref=\"INPUT_1\"/><unclassified>Unclassified</unclassified>"
        "<unknown>Unknown</unknown><labelinstance ref=\"Good\" openness=\"0.500000000\"/>"
        "<labelinstance ref=\"Bad\" openness=\"0.500000000\"/></job>";

    std::string Manifest() const {
        std::string tags;
        for (uint32_t label : labels) {
            tags += "<tag label=\"" + std::to_string(label) + "\"/>";
        }
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<jobdata name=\"" + name + "\" bank=\"" +
               std::to_string(bank) + "\"><schemaversion>" + schema + "</schemaversion><modelName>" + model +
               "</modelName><apriori hdrselector=\"0\" focusingdistance=\"150\" exposuretime=\"900\" gain=\"7\" "
               "gainincreasing=\"3\" anchor_row=\"" +
               std::to_string(anchor.row) + "\" anchor_col=\"" + std::to_string(anchor.column) + "\" width=\"" +
               std::to_string(shape.column) + "\" height=\"" + std::to_string(shape.row) + "\"/>" + job +
               "<images width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
               "\" fov_width=\"" + std::to_string(shape.column) + "\" fov_height=\"" + std::to_string(shape.row) +
               "\" fov_anchor_row=\"" + std::to_string(fovAnchor.row) + "\" fov_anchor_col=\"" +
               std::to_string(fovAnchor.column) + "\">" + tags + "</images></jobdata>\n";
    }

    // The pixels of sample k: a texture of its label's class; empty for a
    // geometry no image has.
    std::string Sample(size_t k) const {
        if (width == 0 || height == 0 || width > 65536 || height > 65536) {
            return std::string();
        }
        const auto image = ORK710_NS::StripeTexture(static_cast<int>(labels[k] % 2), height, width,
                                                    1000 + static_cast<uint32_t>(k));
        VivedOzuzoveDezezazudNs::RawView view;
        VivedOzuzoveDezezazudNs::ImageHandler::GetRawView(view, *image);
        std::string pixels;
        for (int64_t row = 0; row < view.lines; ++row) {
            pixels.append(reinterpret_cast<const char*>(view.firstPixel + row * view.pitch),
                          static_cast<size_t>(view.lineLength));
        }
        return pixels;
    }

    // The manifest, then one "<bank>_<k>.raw" entry per label.
    Entries Make() const {
        Entries entries{{"package.manifest", Manifest()}};
        for (size_t k = 0; k < labels.size(); ++k) {
            entries.emplace_back(std::to_string(bank) + "_" + std::to_string(k) + ".raw", Sample(k));
        }
        return entries;
    }
};

// The entries in an archive of the class library, opened for reading.
inline VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> ZipBytes(const Entries& entries) {
    using namespace VivedOzuzoveDezezazudNs;
    SharedPtr<ZipArchive> writer = MakeShared<ZipArchive>();
    for (const auto& [name, bytes] : entries) {
        if (!writer || !writer->AddEntry(name.c_str(), MakeShared<BytesBuffer>(bytes.data(),
                                                                               static_cast<int32_t>(bytes.size())))) {
            return SharedPtr<BytesBuffer>();
        }
    }
    return writer->GetBuffer();
}

inline VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive> OpenZip(
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& bytes) {
    using namespace VivedOzuzoveDezezazudNs;
    return bytes ? MakeShared<ZipArchive>(bytes) : SharedPtr<ZipArchive>();
}

// The acquisition component over a scripted sensor of the given size (never
// started: the application only reads the sensor's description).
struct SensorRig {
    explicit SensorRig(int32_t columns = 752, int32_t rows = 480) {
        auto* info = new HalNs::Sensor::HardwareInfo;
        info->AllowedWidth = {1, columns, 1};
        info->AllowedHeight = {1, rows, 1};
        info->AllowedX = {0, columns - 1, 1};
        info->AllowedY = {0, rows - 1, 1};
        sensor = std::make_unique<AcquisitionTest::ScriptedSensor>(info);
        if (sensor->Build() && illuminator.Build()) {
            acquisition =
                VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::Acquisition>(sensor.get(), &illuminator, nullptr, 500u);
        }
    }
    ~SensorRig() { acquisition.Reset(); }

    std::unique_ptr<AcquisitionTest::ScriptedSensor> sensor;
    AcquisitionTest::RecordingIlluminator illuminator;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Acquisition> acquisition;
};

}  // namespace packagestest
