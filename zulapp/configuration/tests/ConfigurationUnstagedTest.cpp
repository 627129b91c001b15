// The unstaged image and the staged samples of a client's session on the
// test camera: uploads checked before anything is allocated (under ASan the
// wrapping and short sizes would overflow otherwise), the per-label and
// per-job sample limits of a store whose defaults allow ten images, and
// samples taken out and staged again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ConfigurationTestSupport.hpp"
#include "FilesPaths.hpp"
#include "JobsMapFill.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"

namespace configuration_unstaged_test {

using namespace configtest;
using Interface = ConfigurationInterface;
using VivedOzuzoveDezezazudNs::BytesBuffer;
constexpr uint64_t Slot = 3;

// The simulated camera's defaults with another image limit and a third
// label, "Medium", in the environment and the default job.
static std::string DefaultsWithLimit(int limit) {
    // Edits the XML as plain text. A mark that is not found leaves its part unchanged and reports
    // nothing, so a change to the simulated defaults shows up only later, in the tests that use
    // the limit or the third label.
    std::string text = storagetest::SimulatedDefaults();
    const auto insertAfter = [&text](const std::string& mark, const std::string& added) {
        const size_t at = text.find(mark);
        if (at != std::string::npos) {
            text.insert(at + mark.size(), added);
        }
    };
    // The new label is defined just before the default job's options; the insertion further down
    // then refers to it by name, right after "Bad".
    const size_t options = text.find("<defaultjoboptions>");
    if (options != std::string::npos) {
        text.insert(options, "<labelinstance name=\"Medium\" description=\"Neither\"><outputref ref=\"OUTPUT_3\" "
                             "delay=\"0\" hold=\"50\"/><ledref ref=\"LED_HMI_STATUS\"/></labelinstance>");
    }
    insertAfter("<labelinstance ref=\"Bad\" openness=\"0.500000000\"/>",
                "<labelinstance ref=\"Medium\" openness=\"0.500000000\"/>");
    const std::string key = "maxnumberofimages=\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return text;
    }
    const size_t end = text.find('"', at + key.size());
    // Replaces just the digits between the quotes. The key has 19 characters, so with the key at
    // 100 and the closing quote at 121 the value starts at 119 and is 121 - 100 - 19 = 2
    // characters long.
    return text.replace(at + key.size(), end - at - key.size(), std::to_string(limit));
}

// A repeatable pattern: each byte is 7 more than the one before, modulo 256, so seed 42 gives 42,
// 49, 56 and so on. Neighbours differ, so a shifted copy does not compare equal, and a test can
// build the expected bytes again from the seed alone.
static SharedPtr<BytesBuffer> Pixels(size_t count, uint8_t seed) {
    std::vector<char> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>(seed + i * 7);
    }
    return MakeShared<BytesBuffer>(bytes.data(), static_cast<int32_t>(count));
}

// Each test starts with a loaded job of three labels, a limit of ten images and two samples
// already stored. Image() and Upload() make the unstaged image, and Stage() turns uploads into
// samples.
class ConfigurationUnstagedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The limit and the third label have to be in the defaults before the store starts, and
        // the bank below must list the same three labels.
        ASSERT_TRUE(rig.SetUp(DefaultsWithLimit(10)));
        modestest::BankSpec spec;
        spec.labels = {"Good", "Bad", "Medium"};
        ASSERT_TRUE(rig.job.StoreBank(Slot, spec));  // one sample of label 0, one of label 1
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
        ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }), Code::Done);
        margin = Locked(*client, [&] { return client->BorderMargin(); });
    }
    void TearDown() override {
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        rig.TearDown();
    }

    // The size of the buffer is independent of width and height, so that a test can make them
    // disagree. The anchor lies 2 rows and 3 columns past the margin; the two offsets differ so
    // that exchanging row and column can be noticed.
    Interface::ImageData Image(int32_t width, int32_t height, size_t bytes, uint8_t seed = 1) {
        Interface::ImageData image;
        image.rawData = Pixels(bytes, seed);
        image.shape.imageWidth = width;
        image.shape.imageHeight = height;
        image.shape.anchorRow = static_cast<int16_t>(margin.row + 2);
        image.shape.anchorCol = static_cast<int16_t>(margin.column + 3);
        return image;
    }
    // The buffer holds exactly width x height bytes, 80 * 60 = 4800.
    int32_t Upload(uint8_t seed = 1) { return client->UploadUnstagedImage(Image(80, 60, 80 * 60, seed)); }
    // Looks at the session directly, without going through a download and its codes.
    bool HasUnstaged() {
        return Locked(*client, [&] { return static_cast<bool>(client->CurrentUnstagedImage()); });
    }
    // Stages count uploads with label; the codes.
    std::vector<int32_t> Stage(int32_t label, int count) {
        // Each round uploads again, because a successful stage uses up the image. After a refused
        // stage the image is still there, and the next upload replaces it. The codes are returned
        // in order, so a test can see at which sample a limit was reached.
        std::vector<int32_t> codes;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(Upload(static_cast<uint8_t>(i)), 0);
            codes.push_back(client->StageImage(label).returnType);
        }
        return codes;
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    RowColumn margin;
};

TEST_F(ConfigurationUnstagedTest, UploadedImageComesBackWithItsAnchorAndSizes) {
    // Five bytes more than the image needs: a longer buffer is accepted, and the download below
    // returns only the 4800 bytes of the image.
    const Interface::ImageData sent = Image(80, 60, 80 * 60 + 5, 9);
    ASSERT_EQ(client->UploadUnstagedImage(sent), 0);
    const Interface::ImageResult back = client->DownloadUnstagedImage();
    ASSERT_EQ(back.returnType, 0);
    EXPECT_EQ(back.state, 0);
    EXPECT_EQ(back.image.shape.anchorRow, sent.shape.anchorRow);
    EXPECT_EQ(back.image.shape.anchorCol, sent.shape.anchorCol);
    EXPECT_EQ(back.image.shape.imageWidth, 80);
    EXPECT_EQ(back.image.shape.imageHeight, 60);
    // The crop size is that of the job's field; the uploaded shape did not set one.
    EXPECT_EQ(back.image.shape.cropWidth, static_cast<int16_t>(modestest::JobRig::Columns));
    EXPECT_EQ(back.image.shape.cropHeigth, static_cast<int16_t>(modestest::JobRig::Rows));
    // The job's field starts at sensor row 200 and the image begins one margin above it. The
    // anchor that was sent, two rows past the margin, does not enter into this value.
    EXPECT_EQ(back.image.shape.sensorAnchorRow, static_cast<int32_t>(200 - margin.row));
    ASSERT_EQ(back.image.rawData->Count(), 80 * 60);
    EXPECT_EQ(std::memcmp(back.image.rawData->GetBuffer(), sent.rawData->GetBuffer(), 80 * 60), 0);
}

TEST_F(ConfigurationUnstagedTest, BadUploadsLeaveNoUnstagedImage) {
    struct Case {
        const char* name;
        int32_t width;
        int32_t height;
        size_t bytes;
        int anchorShift;
    };
    // Several sizes would pass a careless check: -4 * -4 is 16, less than the 64 bytes given, and
    // 65537 * 65537 is 131073 modulo 2^32, less than the 200000 given. Width and height therefore
    // have to be checked one by one and multiplied in more than 32 bits. The short buffer has 4799
    // bytes for 4800 pixels.
    const Case cases[] = {
        {"both negative", -4, -4, 64, 0},
        {"one negative", -1, 16, 64, 0},
        {"zero width", 0, 10, 64, 0},
        {"zero height", 10, 0, 64, 0},
        {"wraps in 32 bits", 65537, 65537, 200000, 0},
        {"one byte short", 80, 60, 80 * 60 - 1, 0},
        {"anchor below the margin", 8, 8, 64, -1},
    };
    for (const Case& c : cases) {
        // A good image is put in place first, so each case also shows that a refused upload
        // removes the earlier image instead of leaving it to be staged by mistake.
        ASSERT_EQ(Upload(), 0) << c.name;
        Interface::ImageData image = Image(c.width, c.height, c.bytes);
        if (c.anchorShift < 0) {
            // One row less than the margin. The subtraction is done in a signed type, so a margin
            // of 0 gives -1.
            image.shape.anchorRow = static_cast<int16_t>(static_cast<int64_t>(margin.row) - 1);
        }
        EXPECT_EQ(client->UploadUnstagedImage(image), 2) << c.name;
        EXPECT_FALSE(HasUnstaged()) << c.name;
        EXPECT_EQ(client->DownloadUnstagedImage().returnType, 2) << c.name;
    }
    Interface::ImageData missing = Image(1, 1, 0);
    // A valid size with no buffer at all, which must be refused before the buffer's length is
    // read.
    missing.rawData.Reset();
    EXPECT_EQ(client->UploadUnstagedImage(missing), 2);
}

TEST_F(ConfigurationUnstagedTest, LabelAndJobLimits) {
    EXPECT_EQ(client->StageImage(0).returnType, 2) << "no unstaged image";
    ASSERT_EQ(Upload(), 0);
    // The labels are 0 to 2, so -1 and 3 are the nearest values outside on either side. Both get
    // 8, which differs from the 2 for a missing image.
    EXPECT_EQ(client->StageImage(-1).returnType, 8);
    // Only this one call is captured, so the text searched below comes from it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(client->StageImage(3).returnType, 8);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("StageImage refused (8): label 3 is not one of the job's 3 labels\n"), std::string::npos)
        << log;
    // Ten images and three labels: a label holds at most eight. The stored
    // bank has one sample of label 0 and one of label 1.
    EXPECT_EQ(Stage(0, 8), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 11}));
    EXPECT_TRUE(HasUnstaged()) << "a refused stage keeps the image";
    // The first brings the job to ten images. Label 2 has only that one sample, so the second
    // refusal comes from the limit of the job and not from that of the label.
    EXPECT_EQ(Stage(2, 2), (std::vector<int32_t>{0, 11})) << "the eleventh image of the job";
    const Interface::TaggedImageListResult list = client->GetStagedImageList();
    ASSERT_EQ(list.returnType, 0);
    std::vector<int32_t> perLabel(3, 0);
    for (const Interface::TaggedImage& image : list.images) {
        // at() throws for a label outside 0 to 2, a negative one included, so a wrong label fails
        // the test instead of writing outside the vector.
        ++perLabel.at(static_cast<size_t>(image.label));
    }
    // Adds up to ten, so the refused samples were not stored.
    EXPECT_EQ(perLabel, (std::vector<int32_t>{8, 1, 1}));
}

TEST_F(ConfigurationUnstagedTest, UnstageThenStageGivesANewIdAndTheSameImage) {
    ASSERT_EQ(Upload(42), 0);
    const Interface::StageImageResult first = client->StageImage(1);
    ASSERT_EQ(first.returnType, 0);
    EXPECT_FALSE(HasUnstaged());
    // Staging moved the image out of the session, so there is nothing left to stage a second time.
    EXPECT_EQ(client->StageImage(1).returnType, 2);
    const Interface::ImageResult staged = client->DownloadStagedImage(first.imageId);
    ASSERT_EQ(staged.returnType, 0);
    EXPECT_EQ(staged.image.shape.anchorRow, static_cast<int16_t>(margin.row + 2));
    EXPECT_EQ(staged.image.shape.anchorCol, static_cast<int16_t>(margin.column + 3));
    ASSERT_EQ(staged.image.rawData->Count(), 80 * 60);
    // Compared with a pattern built anew from seed 42, so the check does not depend on what
    // happened to the uploaded buffer.
    EXPECT_EQ(std::memcmp(staged.image.rawData->GetBuffer(), Pixels(80 * 60, 42)->GetBuffer(), 80 * 60), 0);

    ASSERT_EQ(client->UnStageImage(first.imageId), 0);
    EXPECT_EQ(client->UnStageImage(first.imageId), 2) << "already taken out";
    EXPECT_EQ(client->DownloadStagedImage(first.imageId).returnType, 2);
    // No upload comes in between: taking the sample out has made it the unstaged image again, with
    // its anchor and pixels.
    const Interface::ImageResult unstaged = client->DownloadUnstagedImage();
    ASSERT_EQ(unstaged.returnType, 0);
    EXPECT_EQ(unstaged.image.shape.anchorRow, staged.image.shape.anchorRow);
    EXPECT_EQ(std::memcmp(unstaged.image.rawData->GetBuffer(), staged.image.rawData->GetBuffer(), 80 * 60), 0);
    const Interface::StageImageResult second = client->StageImage(1);
    ASSERT_EQ(second.returnType, 0);
    // A sample staged again gets a new id, so an id kept from before must not be used for it.
    EXPECT_NE(second.imageId, first.imageId);
    const Interface::TaggedImageListResult list = client->GetStagedImageList();
    // The two stored samples and this one, which stands last.
    ASSERT_EQ(list.images.size(), 3u);
    EXPECT_EQ(list.images.back().imageId, second.imageId);
    EXPECT_EQ(list.images.back().label, 1);
}

TEST_F(ConfigurationUnstagedTest, AcquiredImageHoldsTheJobsFieldAtItsAnchor) {
    // Pixels that tell where on the sensor they were taken.
    const auto sensorPixel = [](uint64_t row, uint64_t column) { return static_cast<uint8_t>(row * 3 + column * 7); };
    // Turns the index within the frame into a position on the sensor, using the row length after
    // binning and the configured offsets. The helper is captured by value because the sensor keeps
    // this function.
    rig.job.sensor->pixel = [sensorPixel](uint64_t i, const HalNs::Sensor::Configuration& c) {
        const uint64_t width = c.Width >> c.HorizontalBinning;
        return sensorPixel(c.OffsetY + i / width, c.OffsetX + i % width);
    };
    // An image is already there when the acquisition starts, so the pixel check below also shows
    // that the acquired one took its place.
    ASSERT_EQ(Upload(), 0);
    ASSERT_EQ(client->StartAcquireUnstagedImage(), 0);
    EXPECT_EQ(client->StartAcquireUnstagedImage(), 6);
    // Asking for the wrong kind gives 6 and leaves the acquisition pending, so the right call can
    // still collect it.
    EXPECT_EQ(client->FinalizeAcquireImage(0).returnType, 6) << "not the staged kind";
    const Interface::AcquisitionResult acquired = client->FinalizeAcquireUnstagedImage(-1);
    ASSERT_EQ(acquired.returnType, 0);
    EXPECT_EQ(acquired.state, 0);
    EXPECT_NE(acquired.acquisitionStartedTimestamp, 0);
    EXPECT_EQ(client->FinalizeAcquireUnstagedImage(0).returnType, 2) << "collected once";
    EXPECT_EQ(client->StopAcquireUnstagedImage(), 2);
    const Interface::ImageResult image = client->DownloadUnstagedImage();
    ASSERT_EQ(image.returnType, 0);
    const Interface::ImageShape& s = image.image.shape;
    // These two checks keep the positions read in the loop below inside the image.
    ASSERT_GE(s.imageHeight, s.anchorRow + s.cropHeigth);
    ASSERT_GE(s.imageWidth, s.anchorCol + s.cropWidth);
    const uint8_t* pixels = image.image.rawData->GetBuffer();
    // Steps of 7 rows and 5 columns check points spread over the whole field without reading every
    // pixel.
    for (int32_t row = 0; row < s.cropHeigth; row += 7) {
        for (int32_t column = 0; column < s.cropWidth; column += 5) {
            // Rows are imageWidth apart, not cropWidth, because the image also holds the margin
            // around the field. The first pixel of the field must come from row and column 200 of
            // the sensor.
            ASSERT_EQ(pixels[(s.anchorRow + row) * s.imageWidth + s.anchorCol + column],
                      sensorPixel(200 + row, 200 + column))
                << row << ", " << column;
        }
    }
    // The acquired image is staged like an uploaded one.
    EXPECT_EQ(client->StageImage(2).returnType, 0);
}

TEST_F(ConfigurationUnstagedTest, StoreRefusingTheSampleKeepsTheUnstagedImage) {
    // The session ends and the device leaves its running state before the store stops; the steps
    // after the script go back in the opposite order. The script needs the store closed while it
    // writes to the same map.
    ASSERT_EQ(CancelSession(*client), Code::Done);
    ASSERT_TRUE(rig.Switch(MakeShared<HMIDeviceState>()));
    ASSERT_TRUE(rig.job.storage->Stop());
    // While the store is closed, python3-lmdb fills the jobs map to the last
    // half kilobyte with a database of its own.
    const std::string filled = storagetest::Shell(std::string(PYTHON3) + " -c \"" + FillJobsMapScript() + "\" '" +
                                                  std::string(FilesPaths::JobsFolderPath()) + "' " +
                                                  std::to_string(JobStorage::JobsMapSize) + " 2>&1");
    // The script must report that it filled the map, otherwise the refusal tested below would
    // prove nothing.
    ASSERT_EQ(filled, "full\n");
    ASSERT_TRUE(rig.job.storage->Start());
    ASSERT_TRUE(rig.Switch(rig.job.supervisor->runningState));
    ASSERT_EQ(StartSession(*client), Code::Done);
    ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }), Code::Done);
    const Interface::TaggedImageListResult before = client->GetStagedImageList();
    ASSERT_EQ(before.returnType, 0);
    // 300 * 300 = 90000 bytes, far more than the half kilobyte left in the map. The upload
    // succeeds because the image stays in the session; only staging has to write it to the store.
    ASSERT_EQ(client->UploadUnstagedImage(Image(300, 300, 300 * 300, 5)), 0);
    EXPECT_EQ(client->StageImage(0).returnType, 2);
    const SharedPtr<Interface::UnstagedImage> kept = Locked(*client, [&] { return client->CurrentUnstagedImage(); });
    ASSERT_TRUE(kept && kept->sampleImage) << "kept for another try";
    // Line length and pixels are compared too, as a refused write must not leave a changed or
    // partly emptied image behind.
    EXPECT_EQ(kept->sampleImage->GetLineLength(), 300);
    EXPECT_EQ(std::memcmp(kept->sampleImage->GetBuffer(), Pixels(300 * 300, 5)->GetBuffer(), 300 * 300), 0);
    // The refused write ends the store's transaction: the session's job
    // goes, the committed bank stays as it was.
    ASSERT_EQ(CancelSession(*client), Code::Done);
    ASSERT_EQ(StartSession(*client), Code::Done);
    // Loads the job from the committed bank in a new session. The load is repeated until it
    // succeeds, as it may not be possible at once after the cancelled session.
    ASSERT_TRUE(runtimetest::Eventually(
        [&] { return Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }) == Code::Done; }));
    const Interface::TaggedImageListResult after = client->GetStagedImageList();
    ASSERT_EQ(after.returnType, 0);
    // The sizes have to match before the loop, which uses one index for both lists.
    ASSERT_EQ(after.images.size(), before.images.size());
    for (size_t i = 0; i < after.images.size(); ++i) {
        EXPECT_EQ(after.images[i].imageId, before.images[i].imageId);
        EXPECT_EQ(after.images[i].label, before.images[i].label);
    }
}

TEST_F(ConfigurationUnstagedTest, CodesWithoutSessionOrJob) {
    const SharedPtr<Interface> other = rig.Client();
    ASSERT_TRUE(other);
    // The image is valid, so the 1 comes from the missing session and not from the checks of the
    // upload.
    EXPECT_EQ(other->UploadUnstagedImage(Image(8, 8, 64)), 1);
    EXPECT_EQ(other->StartAcquireUnstagedImage(), 1);
    EXPECT_EQ(other->StopAcquireUnstagedImage(), 1);
    EXPECT_EQ(other->FinalizeAcquireUnstagedImage(0).returnType, 1);
    EXPECT_EQ(other->StageImage(0).returnType, 1);
    EXPECT_EQ(other->UnStageImage(0), 1);
    EXPECT_EQ(other->GetStagedImageList().returnType, 1);
    EXPECT_EQ(other->DownloadUnstagedImage().returnType, 1);
    EXPECT_EQ(other->DownloadStagedImage(0).returnType, 1);
    // A session of its own without a job.
    (void)CancelSession(*client);
    // The other client needs the session that this one held. The empty pointer also makes TearDown
    // skip its own cancel.
    client.Reset();
    ASSERT_EQ(StartSession(*other), Code::Done);
    EXPECT_EQ(other->UploadUnstagedImage(Image(8, 8, 64)), 4);
    EXPECT_EQ(other->StartAcquireUnstagedImage(), 4);
    // The exception among these calls: without a job, stopping an acquisition reports 2, the code
    // for nothing pending, and not 4.
    EXPECT_EQ(other->StopAcquireUnstagedImage(), 2);
    EXPECT_EQ(other->StageImage(0).returnType, 4);
    EXPECT_EQ(other->UnStageImage(0), 4);
    EXPECT_EQ(other->GetStagedImageList().returnType, 4);
    EXPECT_EQ(other->DownloadUnstagedImage().returnType, 4);
    EXPECT_EQ(other->DownloadStagedImage(0).returnType, 4);
    (void)CancelSession(*other);
}

}  // namespace configuration_unstaged_test
