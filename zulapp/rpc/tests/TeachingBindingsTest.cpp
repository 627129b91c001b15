// The live, unstaged-image, staging and training bindings through the
// synchronous test driver on the configuration tests' camera: the complete
// replies without a session, the upload's bad sizes and anchors answered
// 2 with no unstaged image left, a sample the store cannot take answered 2
// with the image kept, a job without its "shape" refused by every start,
// and stripe samples staged, trained and classified over the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BindingCalls.hpp"
#include "ConfigurationTestSupport.hpp"
#include "DescriptionWalk.hpp"
#include "FilesPaths.hpp"
#include "JobsMapFill.hpp"
#include "QuickTraining.hpp"
#include "ScriptedTransport.hpp"
#include "StorageTestSupport.h"
#include "StripeTextures.hpp"

namespace teaching_bindings_test {

using namespace configtest;
using thrifttest::Bytes;
using thrifttest::I16;
using thrifttest::I32;
using rpctest::I64;
using VivedOzuzoveDezezazudNs::BytesBuffer;

constexpr uint64_t Slot = 6;
constexpr int32_t Rows = 70, Columns = 90;
const std::string kStop = Bytes({0});


static int32_t ReadI32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
    }
    return static_cast<int32_t>(value);
}

static int64_t ReadI64(const std::string& bytes, size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
    }
    return static_cast<int64_t>(value);
}

static std::string CodeBody(int32_t code) { return Bytes({8, 0, 0}) + I32(code) + kStop; }

// An ImageShape on the wire.
static std::string WireShape(int16_t anchorRow, int16_t anchorCol, int32_t width, int32_t height, int16_t cropWidth = 0,
                      int16_t cropHeigth = 0, int32_t sensorRow = 0, int32_t sensorCol = 0) {
    return Bytes({6, 0, 1}) + I16(cropWidth) + Bytes({6, 0, 2}) + I16(cropHeigth) + Bytes({6, 0, 3}) + I16(anchorRow) +
           Bytes({6, 0, 4}) + I16(anchorCol) + Bytes({8, 0, 5}) + I32(width) + Bytes({8, 0, 6}) + I32(height) +
           Bytes({8, 0, 7}) + I32(sensorRow) + Bytes({8, 0, 8}) + I32(sensorCol) + kStop;
}

// An ImageData structure's fields (pixels, shape) and its stop byte.
static std::string WireImage(const std::string& pixels, const std::string& shape) {
    return Bytes({11, 0, 1}) + I32(static_cast<int32_t>(pixels.size())) + pixels + Bytes({12, 0, 2}) + shape + kStop;
}

// The result of DownloadUnstagedImage or DownloadStagedImage that is not 0.
static std::string EmptyImageBody(int32_t code) {
    return Bytes({12, 0, 0, 8, 0, 1}) + I32(code) + Bytes({8, 0, 2}) + I32(0) + Bytes({12, 0, 3}) +
           WireImage("", WireShape(0, 0, 0, 0)) + kStop + kStop;
}

static std::string Stripe(int texture, uint32_t seed) {
    const SharedPtr<ImageHandler> image = StripeTexture(texture, Rows, Columns, seed);
    return std::string(reinterpret_cast<const char*>(image->GetBuffer()), static_cast<size_t>(Rows * Columns));
}

class TeachingBindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        ASSERT_TRUE(rig.SetUp());
        PublishQuickTraining();
        for (uint64_t slot : {Slot, Slot + 1, Slot + 2}) {
            ASSERT_TRUE(rig.job.StoreBank(slot));  // one sample of each of two labels
        }
        ASSERT_NO_FATAL_FAILURE(Open());
    }
    void TearDown() override {
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        rig.TearDown();
        ReservedArea::Publish(DeviceInformation{});
    }
    void Open(uint64_t slot = Slot) {
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
        ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(slot)); }), Code::Done);
        margin = Locked(*client, [&] { return client->BorderMargin(); });
    }
    // The store closed while python3-lmdb runs script over the jobs folder
    // (its path as sys.argv[1]), then the session opened again on slot.
    void WithStoreClosed(const std::string& script, const std::string& expected, uint64_t slot = Slot) {
        ASSERT_EQ(CancelSession(*client), Code::Done);
        ASSERT_TRUE(rig.Switch(MakeShared<HMIDeviceState>()));
        ASSERT_TRUE(rig.job.storage->Stop());
        const std::string out =
            storagetest::Shell(std::string(PYTHON3) + " -c \"" + script + "\" '" +
                               std::string(FilesPaths::JobsFolderPath()) + "' " +
                               std::to_string(JobStorage::JobsMapSize) + " 2>&1");
        ASSERT_EQ(out, expected);
        ASSERT_TRUE(rig.job.storage->Start());
        ASSERT_TRUE(rig.Switch(rig.job.supervisor->runningState));
        ASSERT_NO_FATAL_FAILURE(Open(slot));
    }

    // The reply body (after the message header) of one call on target.
    std::string Call(ConfigurationInterface& target, const std::string& name, const std::string& arguments = "") {
        const std::string written = rpctest::ServeThroughTable(target, name, arguments);
        const std::string header = rpctest::MessageHeader(name, 2, 5);
        EXPECT_EQ(written.substr(0, header.size()), header) << name;
        return written.size() > header.size() ? written.substr(header.size()) : std::string();
    }
    std::string Call(const std::string& name, const std::string& arguments = "") {
        return Call(*client, name, arguments);
    }
    // UploadUnstagedImage's argument: pixels at the anchor (row, column).
    static std::string UploadArgs(const std::string& pixels, int32_t width, int32_t height, int32_t anchorRow,
                                  int32_t anchorCol) {
        return Bytes({12, 0, 1}) +
               WireImage(pixels, WireShape(static_cast<int16_t>(anchorRow), static_cast<int16_t>(anchorCol), width,
                                           height));
    }
    std::string UploadAtOriginArgs(const std::string& pixels, int32_t width = Columns, int32_t height = Rows) {
        return UploadArgs(pixels, width, height, static_cast<int32_t>(margin.row), static_cast<int32_t>(margin.column));
    }
    // A StageImage reply: code and imageId.
    static std::pair<int32_t, int64_t> StageOf(const std::string& body) {
        if (body.size() != 23 || body.substr(0, 6) != Bytes({12, 0, 0, 8, 0, 1}) ||
            body.substr(10, 3) != Bytes({10, 0, 2}) || body.substr(21) != Bytes({0, 0})) {
            ADD_FAILURE() << "not a StageImage reply: " << rpctest::Hex(body);
            return {-1, -1};
        }
        return {ReadI32(body, 6), ReadI64(body, 13)};
    }
    static std::string I32Arg(int32_t value) { return Bytes({8, 0, 1}) + I32(value); }
    static std::string I64Arg(int64_t value) { return Bytes({10, 0, 1}) + I64(value); }

    SessionRig rig;
    SharedPtr<ConfigurationInterface> client;
    RowColumn margin;
};

TEST_F(TeachingBindingsTest, WithoutASessionEveryMethodAnswersOneWithACompleteReply) {
    const SharedPtr<ConfigurationInterface> outsider = rig.Client();
    ASSERT_TRUE(outsider);
    const std::string waitAndTimes = Bytes({8, 0, 2}) + I32(128) + Bytes({10, 0, 3}) + I64(0) + Bytes({10, 0, 4}) + I64(0);
    struct Case {
        std::string name;
        std::string arguments;
        std::string body;
    };
    const Case cases[] = {
        {"FinalizeAcquireUnstagedImage", I32Arg(0), Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + waitAndTimes + kStop + kStop},
        {"FinalizeTrain", I32Arg(0), Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + waitAndTimes + kStop + kStop},
        // confidence 100.0 is 40 59 00 00 00 00 00 00.
        {"FinalizeProcessUnstagedImage", I32Arg(0),
         Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + Bytes({2, 0, 2, 0, 8, 0, 3}) + I32(-1) +
             Bytes({4, 0, 4, 0x40, 0x59, 0, 0, 0, 0, 0, 0, 10, 0, 5}) + I64(0) + Bytes({10, 0, 6}) + I64(0) + kStop +
             kStop},
        {"DownloadUnstagedImage", "", EmptyImageBody(1)},
        {"DownloadStagedImage", I64Arg(1), EmptyImageBody(1)},
        {"StageImage", I32Arg(0), Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + Bytes({10, 0, 2}) + I64(0) + kStop + kStop},
        {"GetStagedImageList", "", Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + Bytes({15, 0, 2, 12}) + I32(0) + kStop + kStop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rpctest::Hex(Call(*outsider, c.name, c.arguments)), rpctest::Hex(c.body)) << c.name;
    }
    const std::pair<std::string, std::string> codeMethods[] = {
        {"StartLive", ""},
        {"StopLive", ""},
        {"StartContinuous", ""},
        {"StopContinuous", ""},
        {"UploadJobInfo", Bytes({11, 0, 1}) + thrifttest::Str("<job/>")},
        {"StartAcquireUnstagedImage", ""},
        {"StartAcquireUnstagedLiveImage", ""},
        {"StopAcquireUnstagedImage", ""},
        {"UploadUnstagedImage", UploadArgs("abcd", 2, 2, 50, 50)},
        {"StartProcessUnstagedImage", ""},
        {"StartProcessUnstagedImageSingleThread", ""},
        {"StopProcessUnstagedImage", ""},
        {"UnStageImage", I64Arg(1)},
        {"StartTrain", ""},
        {"StopTrain", ""},
    };
    for (const auto& [name, arguments] : codeMethods) {
        EXPECT_EQ(rpctest::Hex(Call(*outsider, name, arguments)), rpctest::Hex(CodeBody(Code::NoSession))) << name;
    }
    // The session's client was not disturbed.
    EXPECT_EQ(Call("GetStagedImageList").substr(0, 10), Bytes({12, 0, 0, 8, 0, 1}) + I32(0));
}

// Each bad upload answers 2 and leaves no unstaged image (the previous one
// is gone too); the connection goes on answering.
TEST_F(TeachingBindingsTest, UploadsOfBadSizesOrAnchorsLeaveNoUnstagedImage) {
    const int32_t row = static_cast<int32_t>(margin.row), column = static_cast<int32_t>(margin.column);
    const std::string pixels(64, '\x5a');
    struct Case {
        const char* name;
        int32_t width, height, anchorRow, anchorCol;
        int32_t code;
    };
    const Case cases[] = {
        {"pixel count equal to the length", 8, 8, row, column, 0},
        {"pixel count zero", 0, 8, row, column, 2},
        {"pixel count one more", 13, 5, row, column, 2},
        {"both sides negative", -8, -8, row, column, 2},
        {"one side negative", -1, 8, row, column, 2},
        {"count wrapping in 32 bits", 65537, 65537, row, column, 2},
        {"count past 32 bits", 1 << 20, 1 << 12, row, column, 2},
        {"row anchor one below the margin", 8, 8, row - 1, column, 2},
        {"column anchor one below the margin", 8, 8, row, column - 1, 2},
        {"negative anchor", 8, 8, -1, column, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Call("UploadUnstagedImage", UploadAtOriginArgs(pixels, 8, 8)), CodeBody(0));
        EXPECT_EQ(Call("UploadUnstagedImage", UploadArgs(pixels, c.width, c.height, c.anchorRow, c.anchorCol)),
                  CodeBody(c.code));
        const std::string download = Call("DownloadUnstagedImage");
        if (c.code == 0) {
            EXPECT_EQ(download.substr(0, 13), Bytes({12, 0, 0, 8, 0, 1}) + I32(0) + Bytes({8, 0, 2}));
            EXPECT_NE(download.find(Bytes({11, 0, 1}) + I32(64) + pixels), std::string::npos);
        } else {
            EXPECT_EQ(rpctest::Hex(download), rpctest::Hex(EmptyImageBody(2)));
            EXPECT_EQ(StageOf(Call("StageImage", I32Arg(0))), std::make_pair(2, int64_t{0}));
        }
    }
    EXPECT_EQ(Call("UploadUnstagedImage", UploadAtOriginArgs(pixels, 8, 8)), CodeBody(0)) << "still answered";
}

// When the jobs map has no room for the sample, StageImage answers 2 with
// imageId 0 and the unstaged image stays for another try.
TEST_F(TeachingBindingsTest, ASampleTheStoreRefusesKeepsTheUnstagedImage) {
    ASSERT_NO_FATAL_FAILURE(WithStoreClosed(FillJobsMapScript(), "full\n"));
    const std::string pixels = std::string(300 * 300, '\x11');
    ASSERT_EQ(Call("UploadUnstagedImage", UploadAtOriginArgs(pixels, 300, 300)), CodeBody(0));
    EXPECT_EQ(StageOf(Call("StageImage", I32Arg(0))), std::make_pair(2, int64_t{0}));
    // The refused write ended the store's transaction; the image outlives
    // the session and is there for the job loaded again.
    ASSERT_EQ(CancelSession(*client), Code::Done);
    ASSERT_EQ(StartSession(*client), Code::Done);
    ASSERT_TRUE(runtimetest::Eventually(
        [&] { return Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }) == Code::Done; }));
    const std::string kept = Call("DownloadUnstagedImage");
    EXPECT_EQ(kept.substr(0, 10), Bytes({12, 0, 0, 8, 0, 1}) + I32(0));
    EXPECT_NE(kept.find(Bytes({11, 0, 1}) + I32(300 * 300) + pixels), std::string::npos);
}

// A stored job one of whose entries cannot be decoded (an i32 field without
// its value): every start that reads the entry answers 2, nothing is left
// pending, and later calls still answer; the live runs answer 1 as for
// any job parameter they cannot read. (An absent "shape" is the sensor's
// field of view to the store, not an error; the classification starts and
// the live runs use the chain's own shape, and the live runs read the job's
// inputs.)
TEST_F(TeachingBindingsTest, AJobWithAnUnreadableEntryIsRefusedByTheStartsThatReadIt) {
    struct Case {
        uint64_t slot;
        const char* key;
        std::vector<std::pair<const char*, int32_t>> starts;
        int32_t downloadCode;
    };
    const Case cases[] = {
        {Slot + 1, "shape",
         {{"StartAcquireUnstagedImage", Code::Refused}, {"StartTrain", Code::Refused}},
         Code::Refused},
        // The live runs answer 1 for a job parameter they cannot read.
        {Slot + 2, "inputs",
         {{"StartLive", Code::NoSession}, {"StartContinuous", Code::NoSession},
          {"StartAcquireUnstagedLiveImage", Code::Refused}},
         Code::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_NO_FATAL_FAILURE(WithStoreClosed(
            "import lmdb,sys\n"
            "e=lmdb.open(sys.argv[1], map_size=int(sys.argv[2]), max_dbs=200, lock=False, sync=False)\n"
            "d=e.open_db(b'" + std::to_string(c.slot) + ".ENV')\n"
            "with e.begin(write=True, db=d) as t: print(t.put(b'" + c.key + "', b'\\x08\\x00\\x01'))\n"
            "e.sync(True)",
            "True\n", c.slot));
        ASSERT_EQ(Call("UploadUnstagedImage", UploadAtOriginArgs(Stripe(0, 1))), CodeBody(0));
        for (const auto& [start, code] : c.starts) {
            EXPECT_EQ(Call(start), CodeBody(code)) << start;
            EXPECT_FALSE(Locked(*client, [&] { return client->HasPendingWorkItem(); })) << start;
        }
        EXPECT_EQ(Call("StopTrain"), CodeBody(Code::Refused)) << "nothing pending";
        // The download reports the job's shape: refused without one.
        EXPECT_EQ(Call("DownloadUnstagedImage").substr(0, 10),
                  Bytes({12, 0, 0, 8, 0, 1}) + I32(c.downloadCode));
    }
}

// Over the wire: the stored samples taken out, stripe samples of two
// textures staged and listed, trained, and held-out stripes classified by
// both starts; a staged sample comes back as it was uploaded.
TEST_F(TeachingBindingsTest, StagedStripesTrainAndClassifyOverTheWire) {
    // Empty the job: its two stored samples become the unstaged image in turn.
    std::string list = Call("GetStagedImageList");
    ASSERT_EQ(list.substr(0, 18), Bytes({12, 0, 0, 8, 0, 1}) + I32(0) + Bytes({15, 0, 2, 12}) + I32(2));
    for (size_t at : {size_t{21}, size_t{21 + 19}}) {
        EXPECT_EQ(Call("UnStageImage", I64Arg(ReadI64(list, at))), CodeBody(0));
    }
    EXPECT_EQ(rpctest::Hex(Call("GetStagedImageList")),
              rpctest::Hex(Bytes({12, 0, 0, 8, 0, 1}) + I32(0) + Bytes({15, 0, 2, 12}) + I32(0) + kStop + kStop));

    // One sample: the list is exactly its id and label.
    const std::string first = Stripe(0, 100);
    ASSERT_EQ(Call("UploadUnstagedImage", UploadAtOriginArgs(first)), CodeBody(0));
    const auto [code, firstId] = StageOf(Call("StageImage", I32Arg(0)));
    ASSERT_EQ(code, 0);
    EXPECT_EQ(rpctest::Hex(Call("GetStagedImageList")),
              rpctest::Hex(Bytes({12, 0, 0, 8, 0, 1}) + I32(0) + Bytes({15, 0, 2, 12}) + I32(1) + Bytes({10, 0, 1}) +
                           I64(firstId) + Bytes({8, 0, 2}) + I32(0) + kStop + kStop + kStop));
    for (uint32_t i = 1; i < 5; ++i) {
        ASSERT_EQ(Call("UploadUnstagedImage", UploadAtOriginArgs(Stripe(0, 100 + i))), CodeBody(0));
        ASSERT_EQ(StageOf(Call("StageImage", I32Arg(0))).first, 0);
    }
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(Call("UploadUnstagedImage", UploadAtOriginArgs(Stripe(1, 200 + i))), CodeBody(0));
        ASSERT_EQ(StageOf(Call("StageImage", I32Arg(1))).first, 0);
    }

    ASSERT_EQ(Call("StartTrain"), CodeBody(0));
    const std::string trained = Call("FinalizeTrain", I32Arg(-1));
    ASSERT_EQ(trained.size(), 3 + 7 + 7 + 11 + 11 + 2u);
    EXPECT_EQ(trained.substr(0, 17), Bytes({12, 0, 0, 8, 0, 1}) + I32(0) + Bytes({8, 0, 2}) + I32(0));
    EXPECT_NE(ReadI64(trained, 20), 0);
    EXPECT_GE(ReadI64(trained, 31), ReadI64(trained, 20));

    for (int texture : {0, 1}) {
        ASSERT_EQ(Call("UploadUnstagedImage", UploadAtOriginArgs(Stripe(texture, 900 + texture))), CodeBody(0));
        for (const char* start : {"StartProcessUnstagedImage", "StartProcessUnstagedImageSingleThread"}) {
            SCOPED_TRACE(start);
            ASSERT_EQ(Call(start), CodeBody(0));
            const std::string done = Call("FinalizeProcessUnstagedImage", I32Arg(-1));
            EXPECT_EQ(done.substr(0, 21), Bytes({12, 0, 0, 8, 0, 1}) + I32(0) + Bytes({2, 0, 2, 1, 8, 0, 3}) +
                                              I32(texture));
            EXPECT_EQ(done.substr(21, 11), Bytes({4, 0, 4, 0x40, 0x59, 0, 0, 0, 0, 0, 0}));
        }
    }

    // The first sample comes back as it was sent, at the margin.
    const std::string back = Call("DownloadStagedImage", I64Arg(firstId));
    EXPECT_EQ(back.substr(0, 13), Bytes({12, 0, 0, 8, 0, 1}) + I32(0) + Bytes({8, 0, 2}));
    EXPECT_NE(back.find(Bytes({11, 0, 1}) + I32(Rows * Columns) + first + Bytes({12, 0, 2})), std::string::npos);
    EXPECT_EQ(rpctest::Hex(Call("DownloadStagedImage", I64Arg(firstId + 1000))), rpctest::Hex(EmptyImageBody(2)));
}

}  // namespace teaching_bindings_test
