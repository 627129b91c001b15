// The blur model of the focus tests: a textured scene (blocks of 4 x 4 pixels
// of random reflectance, 5 % to 95 %) seen through a lens focused at a true position, blurred by a
// box of radius |position - true position| (capped); the grey level is
// reflectance x exposure x analogue gain / 64, as in the photometry scene
// model. A lens that hands out evenly spread samples, for the pass rules.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "AcquisitionTestDevices.hpp"

namespace ImageSetupTest {

class BlurScene {
public:
    static constexpr int MaxRadius = 12;
    // Exposure time that, at the default analogue gain 4, maps the
    // reflectances to grey levels 12 to 237.
    static constexpr uint32_t Exposure = 4000;

    // position() answers where the lens stands now, in the unit of focus.
    BlurScene(uint32_t width, uint32_t height, int32_t focus, std::function<int32_t()> position)
        : state(std::make_shared<State>()) {
        state->width = width;
        state->height = height;
        state->focus = focus;
        state->position = std::move(position);
        std::mt19937 random(5);
        std::uniform_int_distribution<int> reflectance(50, 950);
        std::vector<int> blocks((width / 4 + 1) * (height / 4 + 1));
        for (int& b : blocks) {
            b = reflectance(random);
        }
        state->sharp.resize(size_t{width} * height);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                state->sharp[y * width + x] = blocks[(y / 4) * (width / 4 + 1) + x / 4];
            }
        }
    }

    // The sensor's pixel function: the image is made when pixel 0 is asked.
    std::function<uint8_t(uint64_t, const HalNs::Sensor::Configuration&)> Pixels() const {
        std::shared_ptr<State> s = state;
        return [s](uint64_t i, const HalNs::Sensor::Configuration& c) {
            if (i == 0) {
                s->render(c);
            }
            return i < s->image.size() ? s->image[i] : uint8_t{0};
        };
    }
    // Radii of the images rendered so far.
    std::vector<int> Radii() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->radii;
    }

private:
    struct State {
        uint32_t width = 0;
        uint32_t height = 0;
        int32_t focus = 0;
        std::function<int32_t()> position;
        std::vector<int> sharp;
        std::vector<uint8_t> image;
        std::mutex mutex;
        std::vector<int> radii;

        void render(const HalNs::Sensor::Configuration& c) {
            const int r = std::min(MaxRadius, std::abs(position() - focus));
            {
                std::lock_guard<std::mutex> lock(mutex);
                radii.push_back(r);
            }
            const int w = static_cast<int>(width);
            const int h = static_cast<int>(height);
            // Box blur, rows then columns, the border repeated.
            std::vector<double> rows(sharp.size());
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    double sum = 0;
                    for (int k = -r; k <= r; ++k) {
                        sum += sharp[y * w + std::clamp(x + k, 0, w - 1)];
                    }
                    rows[y * w + x] = sum / (2 * r + 1);
                }
            }
            image.assign(sharp.size(), 0);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    double sum = 0;
                    for (int k = -r; k <= r; ++k) {
                        sum += rows[std::clamp(y + k, 0, h - 1) * w + x];
                    }
                    const double grey = sum / (2 * r + 1) / 1000.0 * c.ExposureTime * c.AnalogGain / 64.0;
                    image[y * w + x] = static_cast<uint8_t>(std::min(255.0, grey));
                }
            }
        }
    };
    std::shared_ptr<State> state;
};

// A motorized lens whose samples are spread evenly over the interval asked,
// near end first (one per millimetre when fewer are asked than it holds),
// and which records what it was asked.
class SampleLens : public AcquisitionTest::RecordingLens {
public:
    struct Request {
        int32_t from, to, count;
    };
    std::vector<int32_t> GetSamplesForAutofocus(int32_t from, int32_t to, int32_t count) override {
        if (samplesAsked) {
            samplesAsked();
        }
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back({from, to, count});
        std::vector<int32_t> samples;
        if (answerNothing || answers-- <= 0 || from < 1 || to < from || count < 1) {
            return samples;
        }
        const int32_t n = std::min(count, to - from + 1);
        for (int32_t k = 0; k < n; ++k) {
            samples.push_back(n == 1 ? from : from + static_cast<int32_t>(int64_t{k} * (to - from) / (n - 1)));
        }
        return samples;
    }
    int32_t Position() {
        std::lock_guard<std::mutex> lock(mutex);
        return applied.empty() ? 0 : static_cast<int32_t>(applied.back());
    }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    bool answerNothing = false;
    // Requests answered before the lens has no more samples.
    int answers = INT32_MAX;
    // Run at each request for samples, before it is answered: a focus scan
    // asks before its first image. Set before the scan starts.
    std::function<void()> samplesAsked;

protected:
    bool localApplyConfiguration(const HalNs::Lens::MotorizedLens::Configuration& c) override {
        std::lock_guard<std::mutex> lock(mutex);
        return RecordingLens::localApplyConfiguration(c);
    }

private:
    std::mutex mutex;
    std::vector<Request> requests;
};

}  // namespace ImageSetupTest
