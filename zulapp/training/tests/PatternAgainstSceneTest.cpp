// The simulated camera's two sources taught as two labels, at the device's
// cells and shifts: frames of the moving test pattern (a diagonal ramp that
// moves one grey level per frame, 255 wrapping to 0) against the defocused
// scene at a short exposure, which gives no pattern vote at all. Shifted
// placements of a pattern frame that miss its wrap lines see nothing either,
// the same vector as every placement of the scene.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimCapture.hpp"
#include "TrainingChecks.hpp"
#include "TrainingCore.hpp"

namespace pattern_against_scene_test {

namespace {

using namespace trainingtest;

// The frames a 120 x 80 field at (63, 63) reads with its margins.
constexpr uint64_t Rows = 208;
constexpr uint64_t Columns = 248;
const RowColumn Shape{80, 120};

SharedPtr<ImageHandler> NewFrame() {
    ImageGeometry geometry;
    geometry.lineLength = static_cast<int64_t>(Columns);
    geometry.lines = static_cast<int64_t>(Rows);
    return MakeShared<ImageHandler>(geometry);
}

// The test pattern's frame with step s: p(y, x) = (s + x + y) mod 256.
SharedPtr<ImageHandler> PatternFrame(uint32_t step) {
    SharedPtr<ImageHandler> image = NewFrame();
    RawView view;
    ImageHandler::GetRawView(view, *image);
    for (uint64_t y = 0; y < Rows; ++y) {
        for (uint64_t x = 0; x < Columns; ++x) {
            view.firstPixel[static_cast<int64_t>(y) * view.pitch + static_cast<int64_t>(x)] =
                static_cast<uint8_t>(step + x + y);
        }
    }
    return image;
}

// "capture scene 0" with the lens 20 steps away, seen at 250 us and gain 1.
SharedPtr<ImageHandler> SceneFrame() {
    std::vector<uint8_t> pixels(Rows * Columns);
    ZulSim::Capture::FrameSettings settings;
    settings.exposure = 250;
    settings.analogueGain = 1;
    settings.cropLeft = 129;
    settings.cropTop = 65;
    ZulSim::Capture::RenderScene(pixels.data(), Columns, Rows, settings, 0, 20);
    SharedPtr<ImageHandler> image = NewFrame();
    RawView view;
    ImageHandler::GetRawView(view, *image);
    for (uint64_t y = 0; y < Rows; ++y) {
        std::copy_n(pixels.data() + y * Columns, Columns, view.firstPixel + static_cast<int64_t>(y) * view.pitch);
    }
    return image;
}

struct Training : LoggedTraining {
    SampleList samples;
};

Training Train(const std::vector<std::pair<int32_t, SharedPtr<ImageHandler>>>& images) {
    Training t;
    for (const auto& [label, image] : images) {
        t.samples.samples.push_back(TrainingSample{label, RowColumn{0, 0}, image});
    }
    static_cast<LoggedTraining&>(t) = TrainLogged(Shape, DeviceDefaults(), t.samples);
    return t;
}

// Whether the field of the sample (the unshifted placement, in the middle of
// its scene map) holds a vote with a pattern lane.
bool FieldVotes(const TrainingSample& sample) {
    const TrainParameters p = DeviceDefaults();
    const TrainingGeometry g(p, Shape);
    const std::vector<uint8_t> map = ExpectedSceneMap(sample, p, Shape);
    const uint64_t top = p.AugmentationRows() / 2;
    const uint64_t left = p.AugmentationColumns() / 2;
    for (uint64_t r = top; r < top + Shape.row / 2; ++r) {
        for (uint64_t c = left; c < left + Shape.column / 2; ++c) {
            if (map[r * g.sceneMapShape.column + c] > 1) {
                return true;
            }
        }
    }
    return false;
}

constexpr const char* SameFeatures = "give the same features";

TEST(PatternAgainstScene, SixPatternFramesAndSixSceneFramesTrainAModelThatTellsThemApart) {
    std::vector<std::pair<int32_t, SharedPtr<ImageHandler>>> images;
    for (uint32_t s = 116; s <= 121; ++s) {
        images.emplace_back(0, PatternFrame(s));
    }
    const SharedPtr<ImageHandler> scene = SceneFrame();
    for (int i = 0; i < 6; ++i) {
        images.emplace_back(1, scene);
    }
    const Training t = Train(images);
    ASSERT_EQ(t.code, TrainingCoreResult::Trained) << t.log;
    EXPECT_EQ(OwnPlacementLabels(t.model, t.samples.samples), LabelsOf(t.samples.samples)) << t.log;
}

// The front panel teaching the demonstration job (stripes running down as
// its first label, across as its second) the pattern as the first label and
// the scene as the second, three or eighteen presses each.
TEST(PatternAgainstScene, CameraSamplesAddedToTheStripesOfTheDemonstrationJobAreTaughtRight) {
    const TrainParameters p = DeviceDefaults();
    const TrainingGeometry g(p, Shape);
    const SharedPtr<ImageHandler> scene = SceneFrame();
    for (uint32_t presses : {3u, 18u}) {
        std::vector<std::pair<int32_t, SharedPtr<ImageHandler>>> images;
        for (uint32_t i = 0; i < 12; ++i) {
            for (int32_t label = 0; label < 2; ++label) {
                images.emplace_back(label, StripeTexture(label, g.areaRows + 6, g.areaColumns + 6,
                                                         7919u * i + static_cast<uint32_t>(label)));
            }
        }
        for (uint32_t i = 0; i < presses; ++i) {
            images.emplace_back(0, PatternFrame(40 + 3 * i));
            images.emplace_back(1, scene);
        }
        const Training t = Train(images);
        ASSERT_EQ(t.code, TrainingCoreResult::Trained) << presses << " presses\n" << t.log;
        EXPECT_EQ(OwnPlacementLabels(t.model, t.samples.samples), LabelsOf(t.samples.samples)) << presses << " presses\n" << t.log;
    }
}

TEST(PatternAgainstScene, EveryPatternFrameAgainstTheSceneTrainsRightOrFailsForItsEmptyField) {
    const SharedPtr<ImageHandler> scene = SceneFrame();
    int trained = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        const Training t = Train({{0, PatternFrame(s)}, {1, scene}});
        ASSERT_FALSE(FieldVotes(t.samples.samples[1])) << "the scene shows no pattern";
        if (FieldVotes(t.samples.samples[0])) {
            EXPECT_EQ(t.code, TrainingCoreResult::Trained) << "frame " << s << "\n" << t.log;
            EXPECT_EQ(OwnPlacementLabels(t.model, t.samples.samples), LabelsOf(t.samples.samples)) << "frame " << s << "\n" << t.log;
            trained += t.code == TrainingCoreResult::Trained ? 1 : 0;
        } else {
            // A field between the wrap lines is as plain as the scene.
            EXPECT_EQ(t.code, TrainingCoreResult::Failed) << "frame " << s;
            EXPECT_NE(t.log.find(SameFeatures), std::string::npos) << "frame " << s << "\n" << t.log;
        }
    }
    EXPECT_GT(trained, 128) << "most fields hold a wrap line";
}

TEST(PatternAgainstScene, LabelsThatSawTheSameImagesFailWithTheReasonLogged) {
    const SharedPtr<ImageHandler> pattern = PatternFrame(116);
    const SharedPtr<ImageHandler> scene = SceneFrame();
    const struct {
        const char* what;
        std::vector<std::pair<int32_t, SharedPtr<ImageHandler>>> images;
    } cases[] = {
        {"one pattern frame under both labels", {{0, pattern}, {0, pattern}, {1, pattern}, {1, pattern}}},
        {"the scene under both labels", {{0, scene}, {1, scene}, {0, scene}}},
        {"a pattern frame with a plain field against the scene", {{0, PatternFrame(150)}, {1, scene}}},
    };
    for (const auto& c : cases) {
        const Training t = Train(c.images);
        EXPECT_EQ(t.code, TrainingCoreResult::Failed) << c.what;
        EXPECT_FALSE(t.model) << c.what;
        EXPECT_NE(t.log.find(SameFeatures), std::string::npos) << c.what << "\n" << t.log;
    }
}

}  // namespace

}  // namespace pattern_against_scene_test
