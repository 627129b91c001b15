// A staged image of a client's session taken by the virtual sensor from a
// bitmap that Python's PIL wrote: the pixels handed back are PIL's crop of
// that bitmap at the sensor anchor, without line padding, with the image
// anchors and the acquisition's own time stamps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ConfigurationTestSupport.hpp"
#include "StorageTestSupport.h"
#include "ZIDUD.Timer.hpp"

namespace configuration_virtual_sensor_test {

using namespace configtest;
using Interface = ConfigurationInterface;

static std::string Hex(const uint8_t* bytes, size_t count) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

class ConfigurationVirtualSensorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        images = storagetest::NewRoot();
        ASSERT_FALSE(images.empty());
        images += "/";
        // An 8-bit grey bitmap of the sensor's frame whose pixels tell where
        // they lie.
        ASSERT_EQ(storagetest::Shell("/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
                                     "im = Image.new(\"L\", (752, 480))\n"
                                     "im.putdata([(x * 7 + y * 3 + (x * y) % 11) % 256 for y in range(480) "
                                     "for x in range(752)])\n"
                                     "im.save(sys.argv[1], \"BMP\")\nprint(\"saved\")' '" +
                                     images + "scene.bmp' 2>&1"),
                  "saved\n");
        rig.job.imageFolder = images;
        ASSERT_TRUE(rig.SetUp());
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
        margin = Locked(*client, [&] { return client->BorderMargin(); });
    }
    void TearDown() override {
        if (client) {
            (void)EndSession(*client);
            client.Reset();
        }
        rig.TearDown();
        storagetest::Shell("rm -rf '" + images + "'");
    }

    // PIL's crop of the bitmap, rows x columns at (row, column), in hex.
    std::string PilCrop(uint64_t row, uint64_t column, int32_t rows, int32_t columns) {
        return storagetest::Shell("/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
                                  "x, y, w, h = map(int, sys.argv[2:])\n"
                                  "print(Image.open(sys.argv[1]).convert(\"L\").crop((x, y, x + w, y + h))"
                                  ".tobytes().hex())' '" +
                                  images + "scene.bmp' " + std::to_string(column) + " " + std::to_string(row) + " " +
                                  std::to_string(columns) + " " + std::to_string(rows));
    }

    std::string images;
    SessionRig rig;
    SharedPtr<Interface> client;
    RowColumn margin;
};

TEST_F(ConfigurationVirtualSensorTest, StagedImageIsPilsCropOfTheBitmap) {
    const AcquisitionConfiguration current = rig.job.acquisition->GetCurrentConfiguration();
    Interface::AcquisitionSettings settings;
    settings.exposureTime = 1000;
    settings.gain = 1;
    Interface::ImageShape shape;
    shape.cropHeigth = 70;
    shape.cropWidth = 90;
    shape.sensorAnchorRow = 30;
    shape.sensorAnchorCol = 40;
    ASSERT_EQ(client->StartAcquireImage1(settings, static_cast<int32_t>(current.readingDistance), shape), Code::Done);
    const Interface::AcquiredImageResult r = client->FinalizeAcquireImage(-1);
    ASSERT_EQ(r.returnType, Code::Done);
    ASSERT_EQ(r.state, 0);
    const Interface::ImageShape& s = r.image.shape;
    EXPECT_EQ(s.cropHeigth, 70);
    EXPECT_EQ(s.cropWidth, 90);
    EXPECT_EQ(s.sensorAnchorRow, 30);
    EXPECT_EQ(s.sensorAnchorCol, 40);
    ASSERT_TRUE(r.image.rawData);
    ASSERT_EQ(r.image.rawData->Count(), s.imageWidth * s.imageHeight) << "no line padding";
    ASSERT_GE(s.imageHeight, s.anchorRow + s.cropHeigth);
    ASSERT_GE(s.imageWidth, s.anchorCol + s.cropWidth);
    // The crop inside the image, row by row.
    std::string crop;
    for (int32_t row = 0; row < s.cropHeigth; ++row) {
        crop += Hex(r.image.rawData->GetBuffer() + (s.anchorRow + row) * s.imageWidth + s.anchorCol,
                    static_cast<size_t>(s.cropWidth));
    }
    EXPECT_EQ(crop + "\n", PilCrop(30 + margin.row, 40 + margin.column, 70, 90));
    // The virtual sensor ends each acquisition 200 ms after its start.
    EXPECT_NE(r.acquisitionStartedTimestamp, 0);
    EXPECT_GE(r.acquisitionCompletedTimestamp - r.acquisitionStartedTimestamp,
              static_cast<int64_t>(HalNs::VirtualSensor::AcquisitionTimeUs) / 2);
}

}  // namespace configuration_virtual_sensor_test
