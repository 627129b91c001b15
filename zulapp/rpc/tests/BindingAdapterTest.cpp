// The typed bindings: which functions the adapter accepts for a method, what
// its table entry hands them, and the one conversion between the interface's
// structures and their wire twins, field by field under the same names.
#include <gtest/gtest.h>

#include <tuple>

#include "BindingAdapter.hpp"
#include "BindingResults.hpp"
#include "ThreadPoolTestSupport.h"

namespace binding_adapter_test {

namespace {

using namespace ORK710_NS;
using Service::CodeReturn;
using Service::EmptyArgs;

// The bodies of these functions are empty because nothing runs them: they serve as template
// arguments below, where the parameter list alone decides. This one has the accepted form for a
// method with no arguments and no context: interface, EmptyArgs, then the method's own result.
void NetworkRead(ConfigurationInterface&, const EmptyArgs&, Service::NetworkConfigurationResult&) {}
// Differs from NetworkRead in the result type alone, so a refusal can only come from the result
// check.
void NetworkReadIntoJobList(ConfigurationInterface&, const EmptyArgs&, Service::JobListResult&) {}
// Has the right result, but asks for an argument structure where the method has EmptyArgs.
void NetworkReadWithArguments(ConfigurationInterface&, const Service::SingleI16Args&,
                              Service::NetworkConfigurationResult&) {}
// Adds a context to a method that has none; the first three parameters match, so the surplus one
// causes the refusal.
void NetworkReadWithContext(ConfigurationInterface&, const EmptyArgs&, Service::NetworkConfigurationResult&,
                            EndSessionContext&) {}
// A method with a context takes it as a fourth parameter, after the result.
void SessionEnd(ConfigurationInterface&, const EmptyArgs&, CodeReturn&, EndSessionContext&) {}
void SessionEndWithoutContext(ConfigurationInterface&, const EmptyArgs&, CodeReturn&) {}
// Has four parameters like SessionEnd, but the context belongs to another method, so counting the
// parameters would not be enough to refuse it.
void SessionEndWithAnotherContext(ConfigurationInterface&, const EmptyArgs&, CodeReturn&, Service::KeepAliveContext&) {}

// A binding of another method's structures, or without its context, or with
// one it does not have, is refused (Bind's static_assert reads this).
static_assert(BindsMethod<Service::Method::GetNetworkConfiguration, &NetworkRead>);
// The refusals are asked of BindsMethod, which yields false as a value. Naming the same pair in
// Bind would trip its static_assert and stop the build instead of testing anything.
static_assert(!BindsMethod<Service::Method::GetNetworkConfiguration, &NetworkReadIntoJobList>);
static_assert(!BindsMethod<Service::Method::GetNetworkConfiguration, &NetworkReadWithArguments>);
static_assert(!BindsMethod<Service::Method::GetNetworkConfiguration, &NetworkReadWithContext>);
static_assert(BindsMethod<Service::Method::EndSession, &SessionEnd>);
static_assert(!BindsMethod<Service::Method::EndSession, &SessionEndWithoutContext>);
static_assert(!BindsMethod<Service::Method::EndSession, &SessionEndWithAnotherContext>);

// What the typed function saw of the last call.
struct Seen {
    // Addresses are kept as untyped pointers for comparison and are not dereferenced, so it does
    // not matter if the object is gone once the call returns. Each recorder writes only the
    // members it needs; the others keep what an earlier call left.
    const void* arguments = nullptr;
    const void* result = nullptr;
    const void* context = nullptr;
    int32_t keepAliveMs = 0;
} seen;

// Copies bankIndex into returnType, so a 7 in the caller's arguments must come out as 7 in the
// caller's result.
void RecordClearJob(ConfigurationInterface&, const Service::SingleI16Args& args, CodeReturn& result) {
    seen.arguments = &args;
    seen.result = &result;
    result.returnType = args.bankIndex;
}

// Echoes the context's value into the result, so the caller can tell from the result which context
// the function was given.
void RecordKeepAliveMs(ConfigurationInterface&, const EmptyArgs&, Service::KeepAliveMsReturn& result,
                       Service::KeepAliveContext& context) {
    seen.context = &context;
    seen.keepAliveMs = context.keepAliveMs;
    result.value = context.keepAliveMs;
}

TEST(BindingAdapterTest, TheEntryHandsTheProcessorsOwnMembersToTheTypedFunction) {
    // Comes before the first MakeShared; a failed assertion ends the test here.
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    // The recorders ignore the interface, so default options and an empty wait token are enough:
    // the object only provides the reference each entry needs.
    const auto made = VivedOzuzoveDezezazudNs::MakeShared<ConfigurationInterface>(
        ConfigurationInterface::Options{}, VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
    ASSERT_TRUE(made);
    ConfigurationInterface& configuration = *made;

    const ServiceBindings::Binding clearJob = Bind<Service::Method::ClearJob, &RecordClearJob>();
    const Service::SingleI16Args args{.bankIndex = 7};
    CodeReturn code;
    // ClearJob's function has no context parameter, so the null pointer has nowhere to arrive.
    clearJob(configuration, &args, &code, nullptr);
    // Comparing addresses is stricter than comparing values: a copy of args would also carry 7 but
    // would fail here.
    EXPECT_EQ(seen.arguments, &args);
    EXPECT_EQ(seen.result, &code);
    EXPECT_EQ(code.returnType, 7);

    // Both entries have the same Binding type although their structures differ, so the caller must
    // pass the structures of the method it bound.
    const ServiceBindings::Binding keepAliveMs = Bind<Service::Method::GetKeepAliveMs, &RecordKeepAliveMs>();
    Service::KeepAliveContext context{.keepAliveMs = 2500};
    Service::KeepAliveMsReturn value;
    // The arguments may be null here because the method has none, although the typed function
    // still takes an EmptyArgs reference.
    keepAliveMs(configuration, nullptr, &value, &context);
    EXPECT_EQ(seen.context, &context);
    EXPECT_EQ(value.value, 2500);

    // A caller without a context: the function gets a fresh one of its own.
    keepAliveMs(configuration, nullptr, &value, nullptr);
    EXPECT_NE(seen.context, nullptr);
    // seen.context still holds &context from the previous call, so this also fails if the function
    // was not reached again.
    EXPECT_NE(seen.context, &context);
    EXPECT_EQ(value.value, Service::KeepAliveContext{}.keepAliveMs);
}

// The twins have the same types in the same order, so the compiler cannot
// see two fields of one type swapped in one form: every field gets a value
// of its own here and must arrive under its own name.
TEST(TwinStructuresTest, EveryFieldArrivesUnderItsOwnName) {
    ConfigurationInterface::ImageShape shape;
    shape.cropWidth = 1;
    // The spelling cropHeigth is the member's real name in both structures; renaming it in one
    // alone breaks the match by name.
    shape.cropHeigth = 2;
    shape.anchorRow = 3;
    shape.anchorCol = 4;
    shape.imageWidth = 5;
    shape.imageHeight = 6;
    shape.sensorAnchorRow = 7;
    shape.sensorAnchorCol = 8;
    const auto wireShape = SameFields<Service::ImageShape>(shape);
    // If the conversion swapped anchorRow and anchorCol, wireShape.anchorRow would be 4 instead of
    // 3. The wire side is checked by itself because a swap made in both directions would undo
    // itself on the way back: 3 becomes 4, then 3 again.
    EXPECT_EQ(wireShape.cropWidth, 1);
    EXPECT_EQ(wireShape.cropHeigth, 2);
    EXPECT_EQ(wireShape.anchorRow, 3);
    EXPECT_EQ(wireShape.anchorCol, 4);
    EXPECT_EQ(wireShape.imageWidth, 5);
    EXPECT_EQ(wireShape.imageHeight, 6);
    EXPECT_EQ(wireShape.sensorAnchorRow, 7);
    EXPECT_EQ(wireShape.sensorAnchorCol, 8);
    const auto back = SameFields<ConfigurationInterface::ImageShape>(wireShape);
    EXPECT_EQ(std::tie(back.cropWidth, back.cropHeigth, back.anchorRow, back.anchorCol, back.imageWidth,
                       back.imageHeight, back.sensorAnchorRow, back.sensorAnchorCol),
              std::tie(shape.cropWidth, shape.cropHeigth, shape.anchorRow, shape.anchorCol, shape.imageWidth,
                       shape.imageHeight, shape.sensorAnchorRow, shape.sensorAnchorCol));

    Service::AcquisitionSettings settings;
    settings.exposureTime = 1;
    settings.gain = 2;
    settings.gainIncreasing = 3;
    const auto taken = SameFields<ConfigurationInterface::AcquisitionSettings>(settings);
    EXPECT_EQ(taken.exposureTime, 1);
    EXPECT_EQ(taken.gain, 2);
    EXPECT_EQ(taken.gainIncreasing, 3);

    Service::NetworkSettings network;
    network.addressingMode = 1;
    // The three texts share a type, so each is different; they are plain markers, and the
    // conversion has to pass them on unchanged.
    network.ipAddress = "ip";
    network.netmask = "mask";
    network.gateway = "gw";
    const auto applied = SameFields<ConfigurationInterface::NetworkSettings>(network);
    EXPECT_EQ(applied.addressingMode, 1);
    EXPECT_EQ(applied.ipAddress, "ip");
    EXPECT_EQ(applied.netmask, "mask");
    EXPECT_EQ(applied.gateway, "gw");
    ConfigurationInterface::NetworkConfigurationResult current;
    current.returnType = 5;
    // Reuses the settings checked just above as the source, so the nested structure now travels
    // from the interface to the wire. The returnType of 5 differs from the addressingMode of 1,
    // which keeps the outer and inner numbers apart.
    current.currentCfg = applied;
    Service::NetworkConfigurationResult read;
    // The source comes first and the caller's own result second, to be filled in place.
    StoreResult(current, read);
    EXPECT_EQ(read.returnType, 5);
    EXPECT_EQ(read.currentCfg.addressingMode, 1);
    EXPECT_EQ(read.currentCfg.ipAddress, "ip");
    EXPECT_EQ(read.currentCfg.netmask, "mask");
    EXPECT_EQ(read.currentCfg.gateway, "gw");
}

// The results whose fields share a type, stored through their own overload.
TEST(TwinStructuresTest, ResultsKeepEachFieldUnderItsName) {
    Service::KeepAliveResult keepAlive;
    StoreResult(ConfigurationInterface::KeepAliveResult{.returnType = 1, .level = 2, .isDeviceOwnable = true},
                keepAlive);
    // The tuple of references is compared element by element with the expected values, in the
    // order listed: swapping returnType and level would give 2, 1 and fail.
    EXPECT_EQ(std::tie(keepAlive.returnType, keepAlive.level, keepAlive.isDeviceOwnable), std::make_tuple(1, 2, true));

    Service::StorageValidityResult validity;
    StoreResult(ConfigurationInterface::StorageValidityResult{.returnType = 1, .storageState = 2}, validity);
    EXPECT_EQ(std::tie(validity.returnType, validity.storageState), std::make_tuple(1, 2));

    Service::RestoreDefaultsResult restored;
    StoreResult(ConfigurationInterface::RestoreDefaultsResult{.returnType = 1, .restoredWhat = 2}, restored);
    EXPECT_EQ(std::tie(restored.returnType, restored.restoredWhat), std::make_tuple(1, 2));

    Service::PhotometryResult photometry;
    StoreResult(ConfigurationInterface::PhotometryResult{.returnType = 1, .state = 2, .exposureTime = 3, .gainStep = 4},
                photometry);
    EXPECT_EQ(std::tie(photometry.returnType, photometry.state, photometry.exposureTime, photometry.gainStep),
              std::make_tuple(1, 2, 3, 4));

    Service::FocusResult focus;
    StoreResult(ConfigurationInterface::FocusResult{.returnType = 1, .state = 2, .focusLevel = 3}, focus);
    EXPECT_EQ(std::tie(focus.returnType, focus.state, focus.focusLevel), std::make_tuple(1, 2, 3));

    Service::AcquisitionResult acquisition;
    // Designated initializers must follow the declaration order, so reordering these members in
    // the interface's structure stops this from compiling.
    StoreResult(ConfigurationInterface::AcquisitionResult{.returnType = 1,
                                                          .state = 2,
                                                          .acquisitionStartedTimestamp = 3,
                                                          .acquisitionCompletedTimestamp = 4},
                acquisition);
    // The two timestamps are the easiest pair to confuse; exchanged, they would read 4, 3.
    EXPECT_EQ(std::tie(acquisition.returnType, acquisition.state, acquisition.acquisitionStartedTimestamp,
                       acquisition.acquisitionCompletedTimestamp),
              std::make_tuple(1, 2, 3, 4));

    Service::TrainResult train;
    StoreResult(ConfigurationInterface::TrainResult{.returnType = 1,
                                                    .state = 2,
                                                    .processingStartedTimestamp = 3,
                                                    .processingCompletedTimestamp = 4},
                train);
    EXPECT_EQ(std::tie(train.returnType, train.state, train.processingStartedTimestamp,
                       train.processingCompletedTimestamp),
              std::make_tuple(1, 2, 3, 4));

    Service::ProcessingResult processing;
    StoreResult(ConfigurationInterface::ProcessingResult{.returnType = 1,
                                                         .valid = true,
                                                         .label = 3,
                                                         .confidence = 4.5,
                                                         .processingStartedTimestamp = 6,
                                                         .processingCompletedTimestamp = 7},
                processing);
    EXPECT_EQ(std::tie(processing.returnType, processing.valid, processing.label, processing.confidence,
                       processing.processingStartedTimestamp, processing.processingCompletedTimestamp),
              std::make_tuple(1, true, 3, 4.5, 6, 7));
}

}  // namespace

}  // namespace binding_adapter_test
