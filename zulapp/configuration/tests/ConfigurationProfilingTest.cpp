// The profiling methods over the running job of the test camera: one
// registration at a time and none during a session; the records of 100
// triggers, 213 bytes each, parsed by a Python struct script as the camera
// writes them (little-endian); a record still being written holds the dump
// back until it is complete; a cancelled container leaves no record; and
// the records handed out outlive the registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ConfigurationTestSupport.hpp"
#include "StorageTestSupport.h"

namespace configuration_profiling_test {

using namespace configtest;
using Interface = ConfigurationInterface;
using VivedOzuzoveDezezazudNs::BytesBuffer;
constexpr uint64_t Slot = 3;

// The images the containers of a mode received.
struct ImageCounter {
    void OnCreated(IOperativeMode&, const SharedPtr<IContainer>& container) {
        container->ImageAcquired.Subscribe(acquired);
    }
    void OnAcquired(IContainer&, const AcquisitionImagePtr&, const Point2D&, const Point2D&, const Index2D&,
                    IContainer::AgentIterator&) {
        ++images;
    }
    std::atomic<size_t> images{0};
    ZIDUD_INSTANCE_DELEGATE(ImageCounter, 2, created, OnCreated, IOperativeMode&, const SharedPtr<IContainer>&);
    ZIDUD_INSTANCE_DELEGATE(ImageCounter, 6, acquired, OnAcquired, IContainer&, const AcquisitionImagePtr&,
                            const Point2D&, const Point2D&, const Index2D&, IContainer::AgentIterator&);
};

class ConfigurationProfilingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        // The running job drives its outputs once each trigger is
        // classified: no deadline cancels a container under load.
        modestest::BankSpec spec;
        spec.delay = NullableInt(0);
        ASSERT_TRUE(rig.job.StoreBank(Slot, spec));
        ASSERT_TRUE(rig.Running().SwitchCurrentBank(Slot, nullptr, MakeShared<OwnerToken>()));
        ASSERT_TRUE(rig.Running().GetOperativeMode());
        client = rig.Client();
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        for (modestest::RecordingOutput* line : rig.job.lines) {
            line->LetFallingEdgesGo();
        }
        if (client) {
            (void)UnRegister();
            client.Reset();
        }
        rig.TearDown();
    }
    int32_t UnRegister() { return client->UnRegisterToProfile(); }
    // Pulses the trigger and waits until the dump has handed out one record
    // more: the container is over and the sensor free for the next one.
    void TriggerOneRecord(Interface::ProfileDumpContext& context, std::vector<SharedPtr<BytesBuffer>>& records) {
        const size_t before = records.size();
        rig.job.trigger->Pulse();
        ASSERT_TRUE(runtimetest::Eventually([&] {
            for (const SharedPtr<BytesBuffer>& record : client->DumpProfileData(context).rawDatas) {
                records.push_back(record);
            }
            return records.size() > before;
        }));
        ASSERT_EQ(records.size(), before + 1);
    }
    // Trigger time stamps of the records (bytes 128 to 135).
    static std::vector<uint64_t> TriggerStamps(const Interface::ProfileDataResult& dump) {
        std::vector<uint64_t> stamps;
        for (const SharedPtr<BytesBuffer>& record : dump.rawDatas) {
            uint64_t stamp = 0;
            std::memcpy(&stamp, record->GetBuffer() + 128, sizeof stamp);
            stamps.push_back(stamp);
        }
        return stamps;
    }

    // Outlives the rig: the containers it counted may go last.
    ImageCounter counter;
    SessionRig rig;
    SharedPtr<Interface> client;
};

TEST_F(ConfigurationProfilingTest, OneRegistrationAndNoneDuringASession) {
    Interface::ProfileDumpContext context;
    EXPECT_EQ(client->DumpProfileData(context).returnType, Code::Refused) << "not registered";
    EXPECT_EQ(client->UnRegisterToProfile(), Code::Refused);
    EXPECT_EQ(client->RegisterToProfile(), Code::Done);
    EXPECT_EQ(client->RegisterToProfile(), Code::Refused);
    const Interface::ProfileDataResult empty = client->DumpProfileData(context);
    EXPECT_EQ(empty.returnType, Code::Done);
    EXPECT_TRUE(empty.rawDatas.empty());
    EXPECT_EQ(context.queue.Get(), rig.Running().GetProfilingQueue().Get());
    EXPECT_FALSE(context.first);

    // Another client's session holds the device: 2 from all three, for
    // the session's own client too.
    const SharedPtr<Interface> other = rig.Client();
    ASSERT_EQ(StartSession(*other), Code::Done);
    for (Interface* who : {client.Get(), other.Get()}) {
        EXPECT_EQ(who->RegisterToProfile(), Code::Refused);
        EXPECT_EQ(who->UnRegisterToProfile(), Code::Refused);
        Interface::ProfileDumpContext ignored;
        EXPECT_EQ(who->DumpProfileData(ignored).returnType, Code::Refused);
    }
    ASSERT_EQ(EndSession(*other), Code::Done);
    ASSERT_TRUE(rig.RunningIsCurrent());
    EXPECT_EQ(client->UnRegisterToProfile(), Code::Done);
    EXPECT_EQ(client->UnRegisterToProfile(), Code::Refused);
}

TEST_F(ConfigurationProfilingTest, HundredTriggersGiveHundredRecordsPythonParses) {
    ASSERT_EQ(client->RegisterToProfile(), Code::Done);
    Interface::ProfileDumpContext context;
    Interface::ProfileDataResult dump;
    for (int i = 0; i < 100; ++i) {
        ASSERT_NO_FATAL_FAILURE(TriggerOneRecord(context, dump.rawDatas)) << i;
    }
    ASSERT_EQ(dump.rawDatas.size(), 100u);
    // Views of the queue's own bytes, in creation order, each 213 bytes.
    const uint8_t* base = dump.rawDatas.front()->GetBuffer();
    for (size_t i = 0; i < dump.rawDatas.size(); ++i) {
        ASSERT_EQ(dump.rawDatas[i]->Count(), 213);
        EXPECT_EQ(dump.rawDatas[i]->GetBuffer(), base + 213 * i) << "not copied";
    }
    // Unregistered: the records handed out stay readable.
    ASSERT_EQ(client->UnRegisterToProfile(), Code::Done);
    context = Interface::ProfileDumpContext();
    const std::string path = storagetest::NewRoot() + ".records";
    {
        std::ofstream out(path, std::ios::binary);
        for (const SharedPtr<BytesBuffer>& record : dump.rawDatas) {
            out.write(reinterpret_cast<const char*>(record->GetBuffer()), record->Count());
        }
    }
    const std::string parsed = storagetest::Shell(
        "/usr/bin/python3 -c 'import struct, sys\n"
        "data = open(sys.argv[1], \"rb\").read()\n"
        "form = struct.Struct(\"<5I I 100s I 7Q B 7I\")\n"
        "assert form.size == 213 and len(data) == 100 * 213, len(data)\n"
        "last = 0\n"
        "for i in range(100):\n"
        "    r = form.unpack_from(data, 213 * i)\n"
        "    width, height, exposure, rows, columns = r[0:5]\n"
        "    stamps = r[8:15]\n"
        "    assert width > 0 and height > 0 and exposure > 0, r[0:5]\n"
        "    assert (rows, columns) == (40, 60), (rows, columns)\n"
        "    assert r[16] == 2, r[16:]\n"
        "    assert stamps[0] > last, (i, stamps)\n"
        "    assert stamps[0] <= stamps[1] <= stamps[2] <= stamps[5] <= stamps[6], (i, stamps)\n"
        "    last = stamps[0]\n"
        "print(\"parsed\", i + 1)' '" +
        path + "' 2>&1");
    storagetest::Shell("rm -f '" + path + "'");
    EXPECT_EQ(parsed, "parsed 100\n");
}

TEST_F(ConfigurationProfilingTest, ARecordBeingWrittenHoldsTheDumpBack) {
    ASSERT_EQ(client->RegisterToProfile(), Code::Done);
    // The first container's outputs hang in their falling edge, so its
    // record stays unfinished while the later ones are handled.
    for (modestest::RecordingOutput* line : rig.job.lines) {
        line->HoldFallingEdges();
    }
    rig.job.trigger->Pulse();
    ASSERT_TRUE(runtimetest::Eventually([&] {
        for (modestest::RecordingOutput* line : rig.job.lines) {
            if (line->HoldsAFallingEdge()) {
                return true;
            }
        }
        return false;
    }));
    // A second container, acquired and classified, waits behind it.
    const SharedPtr<MinDelayRunningOperativeMode> mode =
        rig.Running().GetOperativeMode().DynamicCast<MinDelayRunningOperativeMode>();
    rig.job.trigger->Pulse();
    ASSERT_TRUE(runtimetest::Eventually([&] { return mode->ContainersCreated() == 2; }));
    Interface::ProfileDumpContext context;
    const Interface::ProfileDataResult held = client->DumpProfileData(context);
    EXPECT_EQ(held.returnType, Code::Done);
    EXPECT_TRUE(held.rawDatas.empty());
    for (modestest::RecordingOutput* line : rig.job.lines) {
        line->LetFallingEdgesGo();
    }
    Interface::ProfileDataResult all;
    ASSERT_TRUE(runtimetest::Eventually([&] {
        all = client->DumpProfileData(context);
        return !all.rawDatas.empty();
    }));
    // Everything so far in one call, oldest first, unless a later record
    // was still open: then the rest follows in order.
    ASSERT_TRUE(runtimetest::Eventually([&] {
        Interface::ProfileDataResult more = client->DumpProfileData(context);
        for (const SharedPtr<BytesBuffer>& record : more.rawDatas) {
            all.rawDatas.push_back(record);
        }
        return all.rawDatas.size() >= 2;
    }));
    const std::vector<uint64_t> stamps = TriggerStamps(all);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_LT(stamps[0], stamps[1]);
    EXPECT_EQ(context.last.Get(), all.rawDatas.back().Get());
    EXPECT_TRUE(client->DumpProfileData(context).rawDatas.empty()) << "nothing is delivered twice";
}

TEST_F(ConfigurationProfilingTest, CancelledContainersLeaveNoRecord) {
    ASSERT_EQ(client->RegisterToProfile(), Code::Done);
    // The second acquisition fails; a trigger that finds the sensor busy
    // is cancelled as well. Three containers, at least one cancelled.
    rig.job.sensor->Script({AcquisitionTest::Outcome::Deliver, AcquisitionTest::Outcome::Fail});
    const SharedPtr<MinDelayRunningOperativeMode> mode =
        rig.Running().GetOperativeMode().DynamicCast<MinDelayRunningOperativeMode>();
    ASSERT_TRUE(mode);
    mode->ImageContainerCreated.Subscribe(counter.created);
    for (uint64_t i = 1; i <= 3; ++i) {
        rig.job.trigger->Pulse();
        ASSERT_TRUE(runtimetest::Eventually([&] { return mode->ContainersCreated() == i; }));
    }
    // The stop retires every container: each record is complete or cancelled.
    ASSERT_TRUE(rig.Running().Stop());
    EXPECT_EQ(rig.Running().GetProfilingQueue()->Used(), 3u * 213);
    Interface::ProfileDumpContext context;
    const Interface::ProfileDataResult all = client->DumpProfileData(context);
    mode->ImageContainerCreated.Unsubscribe(counter.created);
    const size_t acquired = counter.images.load();
    EXPECT_LE(acquired, 2u);
    EXPECT_EQ(all.rawDatas.size(), acquired) << "one record per image, none for the others";
    const std::vector<uint64_t> stamps = TriggerStamps(all);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_TRUE(client->DumpProfileData(context).rawDatas.empty());
}

}  // namespace configuration_profiling_test
