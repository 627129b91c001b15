// A classifying mode and a container of it whose events a test or a
// benchmark raises, for the web server's image work items; and acquired
// images over pixels of a known pattern.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "AcquisitionWorkItem.hpp"
#include "IOperativeMode.hpp"
#include "ZIDUD.OutputIterator.hpp"

namespace webtest {

class FakeMode final : public ORK710_NS::IAnalysisOperativeMode {
public:
    bool IsStarted() override { return true; }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    uint32_t GetAssertionDelay() override { return 0; }
    const ORK710_NS::Labels& GetLabels() override { return labels; }
    ORK710_NS::LabelPtr GetUnclassifiedLabel() override { return {}; }
    ORK710_NS::LabelPtr GetUnknownLabel() override { return {}; }
    ORK710_NS::Labels labels;
};

class FakeContainer final : public ORK710_NS::IAnalysisContainer {
public:
    using Point2D = ORK710_NS::Point2D;
    using Index2D = ORK710_NS::Index2D;

    explicit FakeContainer(FakeMode& owner) : mode(owner) {}
    uint64_t GetId() override { return 1; }
    ORK710_NS::IOperativeMode& GetOperativeMode() override { return mode; }
    Status GetStatus() override { return status; }
    ORK710_NS::IAnalysisOperativeMode& GetAnalysisOperativeMode() override { return mode; }
    AnalysisStatus GetAnalysisStatus() override { return AnalysisStatus{status, {}, 0, 30, 40}; }

    // The image acquired: the consumers that keep it push their agents.
    void Acquire(const ORK710_NS::AcquisitionImagePtr& image, Point2D imageOrigin = {}, Point2D sensorOrigin = {},
                 Index2D size = {}) {
        VivedOzuzoveDezezazudNs::OutputIteratorVirtualizer<std::vector<SharingAgentPtr>> out(agents);
        ImageAcquired.Invoke(*this, image, imageOrigin, sensorOrigin, size, out);
    }
    void Fail() { AcquisitionFailed.Invoke(*this); }
    void Label(std::optional<uint32_t> label) { ImageContainerLabelReached.Invoke(*this, label); }
    // Every agent let go: the buffer may be reused (polled under each
    // agent's lock).
    bool BufferBack() {
        return std::all_of(agents.begin(), agents.end(), [](const SharingAgentPtr& a) {
            return a->Wait(0) == VivedOzuzoveDezezazudNs::PromiseWaitResult::Resolved;
        });
    }

    // Waits until every agent has let go.
    void WaitBufferBack() {
        for (const SharingAgentPtr& agent : agents) {
            (void)agent->Wait();
        }
    }

    FakeMode& mode;
    Status status{5, 10, 20, false};
    std::vector<SharingAgentPtr> agents;
};

// The image borrows its pixels: the buffer frees them with it.
struct OwnedPixels final : ORK710_NS::AcquisitionImageBuffer {
    explicit OwnedPixels(uint8_t* p) : AcquisitionImageBuffer(nullptr, nullptr), pixels(p) {}
    ~OwnedPixels() override { std::free(pixels); }
    uint8_t* pixels;
};

// An acquired image of width x height whose pixel (r, c) is r + c, with pad
// bytes of 0xFF after each row.
inline ORK710_NS::AcquisitionImagePtr MakeImage(int64_t width, int64_t height, int64_t pad) {
    VivedOzuzoveDezezazudNs::ImageGeometry geometry;
    geometry.lineLength = width;
    geometry.lines = height;
    geometry.lineSuffix = pad;
    auto* pixels = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>((width + pad) * height)));
    for (int64_t r = 0; r < height; ++r) {
        for (int64_t c = 0; c < width + pad; ++c) {
            pixels[r * (width + pad) + c] = c < width ? static_cast<uint8_t>(r + c) : 0xFF;
        }
    }
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::AcquisitionImageBuffer> owner(
        VivedOzuzoveDezezazudNs::MakeShared<OwnedPixels>(pixels));
    return VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::AcquisitionImageHandler>(geometry, pixels, owner,
                                                                                ORK710_NS::AcquisitionConfiguration{});
}

}  // namespace webtest
