// A client's training set built end to end on the simulated camera: twenty
// images of two textures made by Pillow and NumPy are uploaded and staged
// with labels 0 and 1, trained, and held-out images of each texture
// classify as that texture on two threads and on one; after the commit and
// a restart of the store the staged list is unchanged, as mdb_dump shows
// the bank's image records.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ConfigurationTestSupport.hpp"
#include "QuickTraining.hpp"
#include "FilesPaths.hpp"
#include "StorageTestSupport.h"

namespace configuration_unstaged_end_to_end_test {

using namespace configtest;
using Interface = ConfigurationInterface;
constexpr uint64_t Slot = 7;
constexpr int Rows = 70, Columns = 90, TrainedPerTexture = 10, HeldOutPerTexture = 3;

// Texture 0: diagonal stripes of a random period and phase; texture 1: a
// checkerboard of random square size and offset; both with Gaussian noise.
// Written as binary PGM files "t<texture>_<n>.pgm".
const char* const TextureScript = R"(
import sys
import numpy as np
from PIL import Image
folder, rows, cols, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(2024)
y, x = np.mgrid[0:rows, 0:cols]
for n in range(count):
    period = rng.uniform(7.0, 10.0)
    phase = rng.uniform(0.0, 2.0 * np.pi)
    stripes = 128 + 90 * np.sin(2.0 * np.pi * (x + y) / period + phase)
    side = int(rng.integers(6, 10))
    oy, ox = rng.integers(0, side, size=2)
    checker = np.where(((y + oy) // side + (x + ox) // side) % 2 == 0, 50, 200)
    for texture, base in ((0, stripes), (1, checker)):
        pixels = np.clip(base + rng.normal(0.0, 12.0, size=(rows, cols)), 0, 255).astype(np.uint8)
        Image.fromarray(pixels, mode='L').save('%s/t%d_%d.pgm' % (folder, texture, n))
print('made')
)";

// The pixels of a binary PGM file of width x height; empty on any mismatch.
static std::string ReadPgm(const std::string& path, int width, int height) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0;
    int h = 0;
    int max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return magic == "P5" && w == width && h == height && max == 255 &&
                   pixels.size() == static_cast<size_t>(width * height)
               ? pixels
               : std::string();
}

// The keys of an integer-keyed database as mdb_dump prints them (one line
// of native-order hex per key, then one per value).
static std::set<int64_t> DumpedIds(const std::string& dump) {
    std::set<int64_t> ids;
    std::istringstream lines(dump);
    std::string line;
    bool data = false;
    bool key = true;
    while (std::getline(lines, line)) {
        if (line == "HEADER=END") {
            data = true;
            continue;
        }
        if (!data || line == "DATA=END" || line.empty() || line[0] != ' ') {
            continue;
        }
        if (key) {
            uint64_t id = 0;
            for (size_t byte = 0; byte < 8 && 2 * byte + 2 < line.size(); ++byte) {
                id |= std::stoull(line.substr(1 + 2 * byte, 2), nullptr, 16) << (8 * byte);
            }
            ids.insert(static_cast<int64_t>(id));
        }
        key = !key;
    }
    return ids;
}

class ConfigurationUnstagedEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        PublishQuickTraining();
        ASSERT_TRUE(rig.job.StoreBank(Slot));
        client = rig.Client();
        ASSERT_TRUE(client);
        Open();
        margin = Locked(*client, [&] { return client->BorderMargin(); });
    }
    void TearDown() override {
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        rig.TearDown();
        ReservedArea::Publish(DeviceInformation{});
        storagetest::Shell("rm -rf '" + folder + "'");
    }
    void Open() {
        ASSERT_EQ(StartSession(*client), Code::Done);
        ASSERT_TRUE(runtimetest::Eventually(
            [&] { return Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }) == Code::Done; }));
    }
    int32_t Upload(int texture, int n) {
        const std::string pixels =
            ReadPgm(folder + "/t" + std::to_string(texture) + "_" + std::to_string(n) + ".pgm", Columns, Rows);
        if (pixels.empty()) {
            return -1;
        }
        return UploadAtOrigin(*client, margin, pixels.data(), Rows, Columns);
    }
    // The label of each held-out image, on two threads and on one.
    std::vector<std::pair<int32_t, int32_t>> ClassifyHeldOut(int texture) {
        std::vector<std::pair<int32_t, int32_t>> labels;
        for (int n = TrainedPerTexture; n < TrainedPerTexture + HeldOutPerTexture; ++n) {
            EXPECT_EQ(Upload(texture, n), 0);
            std::pair<int32_t, int32_t> both{-2, -2};
            if (client->StartProcessUnstagedImage() == 0) {
                const Interface::ProcessingResult r = client->FinalizeProcessUnstagedImage(-1);
                both.first = r.returnType == 0 && r.valid ? r.label : -3;
            }
            if (client->StartProcessUnstagedImageSingleThread() == 0) {
                const Interface::ProcessingResult r = client->FinalizeProcessUnstagedImage(-1);
                both.second = r.returnType == 0 && r.valid ? r.label : -3;
            }
            labels.push_back(both);
        }
        return labels;
    }
    std::vector<std::pair<int64_t, int32_t>> StagedList() {
        const Interface::TaggedImageListResult list = client->GetStagedImageList();
        EXPECT_EQ(list.returnType, 0);
        std::vector<std::pair<int64_t, int32_t>> out;
        for (const Interface::TaggedImage& image : list.images) {
            out.emplace_back(image.imageId, image.label);
        }
        return out;
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    RowColumn margin;
    std::string folder = storagetest::NewRoot();
};

TEST_F(ConfigurationUnstagedEndToEndTest, TexturesStagedTrainedClassifiedAndKeptAcrossARestart) {
    std::ofstream(folder + "/textures.py") << TextureScript;
    ASSERT_EQ(storagetest::Shell(std::string(PYTHON3) + " '" + folder + "/textures.py' '" + folder + "' " +
                                 std::to_string(Rows) + " " + std::to_string(Columns) + " " +
                                 std::to_string(TrainedPerTexture + HeldOutPerTexture) + " 2>&1"),
              "made\n");
    // The stored bank's two samples go: the job learns the twenty images only.
    for (const auto& [id, label] : StagedList()) {
        ASSERT_EQ(client->UnStageImage(id), 0);
    }
    for (int n = 0; n < TrainedPerTexture; ++n) {
        for (int texture : {0, 1}) {
            ASSERT_EQ(Upload(texture, n), 0);
            ASSERT_EQ(client->StageImage(texture).returnType, 0) << texture << "/" << n;
        }
    }
    const std::vector<std::pair<int64_t, int32_t>> staged = StagedList();
    ASSERT_EQ(staged.size(), 20u);

    ASSERT_EQ(client->StartTrain(), 0);
    const Interface::TrainResult trained = client->FinalizeTrain(-1);
    ASSERT_EQ(trained.returnType, 0);
    ASSERT_EQ(trained.state, 0);
    using Labels = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(ClassifyHeldOut(0), Labels(HeldOutPerTexture, {0, 0}));
    EXPECT_EQ(ClassifyHeldOut(1), Labels(HeldOutPerTexture, {1, 1}));

    ASSERT_EQ(client->EndConfiguration(), Code::Done);
    ASSERT_EQ(EndSession(*client), Code::Done);
    ASSERT_TRUE(rig.Switch(MakeShared<HMIDeviceState>()));
    ASSERT_TRUE(rig.job.storage->Stop());
    ASSERT_TRUE(rig.job.storage->Start());
    ASSERT_TRUE(rig.Switch(rig.job.supervisor->runningState));

    Open();
    EXPECT_EQ(StagedList(), staged);
    std::set<int64_t> ids;
    for (const auto& [id, label] : staged) {
        ids.insert(id);
    }
    const std::string dump = storagetest::Peer("mdb_dump -s '" + BankAccessorBase::DatabaseName(Slot, ".IMAGES") + "'",
                                               std::string(FilesPaths::JobsFolderPath()));
    EXPECT_EQ(DumpedIds(dump), ids) << dump.substr(0, 400);
    // The committed model classifies as before.
    EXPECT_EQ(ClassifyHeldOut(1), Labels(HeldOutPerTexture, {1, 1}));
}

}  // namespace configuration_unstaged_end_to_end_test
