// Illuminators on a simulated tree: the factory over the accessory EEPROM
// images, the hardware information per model and variant, the period
// limits, writing a configuration once, the controller records per mode as
// the simulated drivers logged them, the BRV715's re-arming before an
// acquisition, and the LED chain and DAC files of the accessories.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HalIMXContext.hpp"
#include "HalIMXIlluminator.hpp"
#include "HalTestTree.hpp"
#include "HalVirtualSensor.hpp"
#include "SimDrivers.hpp"

namespace illuminator_test {

using namespace HalNs;
using namespace HalNs::Illuminator;
using IMX::Illuminator_Dummy;
using IMX::Illuminator_Qn47x;
using IMX::Illuminator_QnBrv715;

namespace {

using IlluminatorInfo = IMX::Illuminator::HardwareInfo;
using Cfg = HalNs::Illuminator::Configuration;

// Builds illuminators through IMX::Illuminator::Instance over a generated device tree and checks
// what reaches the simulated drivers and files. A test installs EEPROM images, adds chain and DAC
// files if it needs them, and then calls built(), which makes a context with a sensor, runs the
// factory and empties the request log. What Configure or a sensor callback does afterwards is read
// back through controllerLog and logOf, or from the brightness files. The context owns the
// devices, so illuminator pointers end with it. The last test needs no tree: it reads hardware
// descriptions from XML.
PlatformData_IMX platform(int32_t variant) {
    PlatformData_IMX data;
    data.NoCrashHandler = true;
    data.ModelVariant = variant;
    return data;
}

// The records as the drivers log them: little-endian fields in order.
std::string hexLe(std::initializer_list<std::pair<uint32_t, int>> fields) {
    // Cuts each value to its width, lowest byte first: {400, 2} gives 90 01.
    std::vector<uint8_t> bytes;
    for (const auto& [value, width] : fields) {
        for (int i = 0; i < width; ++i) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    return ZulSim::HexBytes(bytes.data(), bytes.size());
}

std::string illRecord(uint32_t mode, uint32_t repeat, uint32_t cycles, uint32_t on1, uint32_t off, uint32_t on2,
                      uint32_t pause) {
    // The widths add up to 4 + 1 + 1 + 2 + 4 * 4 = 24 bytes. The zero byte after repeat is part of
    // the record and keeps the fields behind it in place.
    return "illuminator0 configure " +
           hexLe({{mode, 4}, {repeat, 1}, {0, 1}, {cycles, 2}, {on1, 4}, {off, 4}, {on2, 4}, {pause, 4}});
}

std::string trigRecord(uint32_t source, uint32_t count, uint32_t time, uint32_t delay) {
    // Six words of 4 bytes, the constant byte 2 and seven zero bytes make 32. The constant parts
    // are compared as strictly as the four arguments.
    return "trigger0 configure " +
           hexLe({{source, 4}, {0, 4}, {count, 4}, {time, 4}, {delay, 4}, {0, 4}, {2, 1}, {0, 4}, {0, 3}});
}

class IlluminatorTree : public HalTest::SimulatedTree {
protected:
    void TearDown() override {
        // The context goes first, so its devices are destroyed while the simulation root and the
        // tree still exist; the base class then removes both.
        context.reset();
        HalTest::SimulatedTree::TearDown();
    }

    std::string eeprom(const char* bus) const { return root + "/sys/bus/i2c/devices/" + bus + "/eeprom"; }
    // Puts an accessory image of the generated fixtures at the bus's EEPROM, or removes it.
    void install(const char* bus, const char* model) {
        // Null stands for no accessory. The result of unlink is ignored, as the file may already
        // be absent.
        if (model == nullptr) {
            ::unlink(eeprom(bus).c_str());
            return;
        }
        const std::string fixtures = HalTest::GenerateTree("accessories", std::string("fx_") + model);
        ASSERT_FALSE(fixtures.empty());
        // The bus folder may be absent on this board, hence mkdir -p. A failed ASSERT leaves
        // install() but not the test that called it.
        ASSERT_TRUE(HalTest::Run("mkdir -p '" + root + "/sys/bus/i2c/devices/" + bus + "' && cp '" + fixtures + "/" +
                                 model + ".eeprom' '" + eeprom(bus) + "'"));
        HalTest::RemoveTree(fixtures);
    }
    // A board context with the virtual sensor under SENSOR_0, as the board builds it.
    IMX::IMXContext& makeContext(int32_t variant, bool withSensor = true) {
        // make_unique finishes before the old context is released, so two contexts exist for a
        // moment unless the caller resets the first. References and device pointers from the
        // earlier context are invalid afterwards.
        context = std::make_unique<IMX::R510QContext>(DeviceGel{17, 3}, platform(variant));
        if (withSensor) {
            // Created before the factory runs, because a BRV715 looks up SENSOR_0 while it is
            // built.
            EXPECT_TRUE(context->createDevice<VirtualSensor>(*context, SENSOR_0, ""));
        }
        return *context;
    }
    IMX::Illuminator* built(int32_t variant) {
        IMX::IMXContext& c = makeContext(variant);
        EXPECT_TRUE(IMX::Illuminator::Instance(c));
        // Drops whatever the construction logged, so that a test counts its own requests from
        // zero.
        ZulSim::ClearRequestLog();
        // Null when the factory failed, which the callers assert on. The pointer belongs to the
        // context and is dead after context.reset().
        return dynamic_cast<IMX::Illuminator*>(c.GetIlluminator(ILLUMINATOR_0));
    }
    static std::vector<std::string> controllerLog() {
        std::vector<std::string> lines;
        for (const std::string& line : ZulSim::RequestLog()) {
            // The space ends the device name. Lines keep their order across both devices, so a
            // test can check that the illuminator is written before the trigger.
            if (line.rfind("illuminator0 ", 0) == 0 || line.rfind("trigger0 ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // A device's writes, without its opens and closes.
    static std::vector<std::string> logOf(const std::string& device) {
        std::vector<std::string> lines;
        for (const std::string& line : ZulSim::RequestLog()) {
            if (line.rfind(device + " ", 0) == 0 && line.rfind(device + " open ", 0) != 0 &&
                line.rfind(device + " close ", 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // LED-class files of the QN-47x chains and DAC files, with their drivers.
    void addQnFiles(std::initializer_list<const char*> dacs) {
        // Call this before built(), since the DACs are looked for during construction. The files
        // start at 255, which is dark: a lit chain reads 0.
        for (int i = 0; i < 6; ++i) {
            const std::string led = root + "/sys/class/leds/ILLUM_CHAIN_" + std::to_string(i);
            ASSERT_TRUE(HalTest::Run("mkdir -p '" + led + "'"));
            ASSERT_TRUE(HalTest::WriteText(led + "/brightness", "255\n"));
            ASSERT_TRUE(HalTest::WriteText(led + "/max_brightness", "255\n"));
        }
        for (const char* dac : dacs) {
            const std::string folder = root + "/sys/bus/i2c/devices/" + dac + "/iio:device0";
            ASSERT_TRUE(HalTest::Run("mkdir -p '" + folder + "'"));
            ASSERT_TRUE(HalTest::WriteText(folder + "/out_voltage0_raw", "0\n"));
        }
        ZulSim::RegisterLedClass();
        ZulSim::RegisterIioDacs();
    }
    std::string brightness(const std::string& led) const {
        return HalTest::ReadText(root + "/sys/class/leds/" + led + "/brightness");
    }

    std::unique_ptr<IMX::IMXContext> context;
};

TEST_F(IlluminatorTree, FactoryChoosesByTheEepromModel) {
    struct Case {
        const char* name;
        const char* qn;    // image at 1-0050
        const char* brv;   // image at 3-0050
        int32_t modelId;
        const char* modelName;
        int32_t modelCode;
        bool warned;
    } cases[] = {
        {"no EEPROM", nullptr, nullptr, -2, "Unknown", -1, false},
        {"BRV715", nullptr, "BRV715", 6, "BRV715", -1, false},
        {"QN-47x wins over a BRV715", "QN-470", "BRV715", 5, "QN-470", 47, false},
        {"unknown accessory", "unknown", nullptr, -1, "Unknown", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The generated r510q tree already has a BRV715 at 3-0050, so a null model really has to
        // remove an image.
        install("1-0050", c.qn);
        install("3-0050", c.brv);
        IMX::IMXContext& ctx = makeContext(3);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(IMX::Illuminator::Instance(ctx));
        const std::string log = testing::internal::GetCapturedStdout();
        auto* illuminator = dynamic_cast<IMX::Illuminator*>(ctx.GetIlluminator(ILLUMINATOR_0));
        ASSERT_NE(illuminator, nullptr);
        const auto* info = dynamic_cast<const IlluminatorInfo*>(illuminator->GetHardwareInfo());
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->ModelId, c.modelId);
        EXPECT_EQ(illuminator->ModelId(), c.modelId);
        EXPECT_EQ(info->ModelName, c.modelName);
        EXPECT_EQ(illuminator->GetModelCode(), c.modelCode);
        EXPECT_EQ(info->Function, ILLUMINATOR_0);
        EXPECT_EQ(info->StructureKey, 1u);
        // Recognized models have a positive id and descriptor kind 2. The negative ids, -2 without
        // an EEPROM and -1 for an unknown accessory, go with the dummy and kind 0.
        EXPECT_EQ(info->DescriptorKind, c.modelId > 0 ? 2u : 0u);
        EXPECT_EQ(illuminator->GetFloatValue(), -128.0f);
        EXPECT_EQ(dynamic_cast<Illuminator_Dummy*>(illuminator) != nullptr, c.modelId < 0);
        // An accessory the camera does not know is a warning, not a failed start-up.
        EXPECT_FALSE(ctx.HasErrors()) << log;
        const auto& warnings = ctx.GetWarnings();
        const bool warned = std::any_of(warnings.begin(), warnings.end(), [](const IContext::Error& e) {
            return e.Function == ILLUMINATOR_0 && e.Text == "Illuminator not recognized";
        });
        EXPECT_EQ(warned, c.warned) << log;
        // Ends this context before the next case changes the images and builds another.
        context.reset();
    }
}

TEST_F(IlluminatorTree, FactoryFailuresAreRecorded) {
    // The BRV715 hooks itself into the sensor: without one it cannot be built.
    IMX::IMXContext& noSensor = makeContext(0, false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(IMX::Illuminator::Instance(noSensor));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failed to retrieve SENSOR_0"), std::string::npos);
    EXPECT_EQ(noSensor.GetIlluminator(ILLUMINATOR_0), nullptr);
    std::vector<IContext::Error> errors;
    noSensor.GetErrors(errors);
    // The failure leaves one error entry with a general text; the exact reason is in the log.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Text, "Building failed!");

    // Every class opens the controller nodes.
    install("3-0050", nullptr);
    // Without an image the dummy is chosen, and the next context has a sensor, so the failure
    // comes from the node alone.
    ZulSim::UnregisterDriver("/dev/illuminator0");
    IMX::IMXContext& noNode = makeContext(0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(IMX::Illuminator::Instance(noNode));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[IMX::Illuminator:29] failed to open /dev/illuminator0!"), std::string::npos) << log;
    EXPECT_NE(log.find("openLowDevice() error!"), std::string::npos) << log;
    EXPECT_TRUE(noNode.HasErrors());
}

// The acquisition configures CentralGroup with all its chains, mode 2,
// role 0 and its exposure time as the period.
TEST_F(IlluminatorTree, Brv715TablesPerVariant) {
    // Masks are sets of chain bits: 6 is bits 1 and 2, 1536 is bits 9 and 10 (512 + 1024).
    // Variants 1 and 4 have no CentralGroup, so their default group is NonPolarizedGroup.
    struct Case {
        int32_t variant;
        uint32_t centralMask;   // 0: CentralGroup invalid
        uint32_t strobedMax;
        uint32_t defaultMode;
        LedGroupEnum defaultGroup;
    } cases[] = {
        {0, 6, 500, AlwaysOff, CentralGroup},   {1, 0, 500, AlwaysOff, NonPolarizedGroup},
        {2, 1536, 250, AlwaysOff, CentralGroup}, {3, 1536, 250, AlwaysOff, CentralGroup},
        {4, 0, 500, AlwaysOff, NonPolarizedGroup}, {5, 6, 500, AlwaysOff, CentralGroup},
    };
    install("3-0050", "BRV715");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        IMX::Illuminator* illuminator = built(c.variant);
        ASSERT_NE(illuminator, nullptr);
        const auto* info = illuminator->GetHardwareInfo();
        EXPECT_EQ(info->Groups[CentralGroup].Valid, c.centralMask != 0);
        EXPECT_EQ(info->Groups[CentralGroup].LedChainsMask, c.centralMask);
        EXPECT_EQ(info->Modes[VeryHighPowerStrobed].Period.Max, c.strobedMax);
        EXPECT_FALSE(info->Modes[AlwaysOn].Valid);
        EXPECT_TRUE(info->IsGreenSpotPresent && info->IsRedSpotPresent && info->IsLaserAimingPresent);
        EXPECT_EQ(info->SerialNumber, "B71500001");
        EXPECT_EQ(info->PublicModelName, "BRV715");
        EXPECT_EQ(illuminator->GetDefaultConfiguration().Mode, c.defaultMode);
        EXPECT_EQ(illuminator->GetDefaultConfiguration().Group, c.defaultGroup);
        // 200 lies within both limits, 250 and 500, so the outcome depends on the group. Where the
        // group is invalid, the mask copied here is 0 and the check must refuse.
        const Cfg acquisition(VeryHighPowerStrobed, 0, 200, CentralGroup,
                                        info->Groups[CentralGroup].LedChainsMask);
        EXPECT_EQ(illuminator->CheckConfiguration(&acquisition), c.centralMask != 0);
        context.reset();
    }
}

TEST_F(IlluminatorTree, QnTablesPerModel) {
    struct Case {
        const char* model;
        uint8_t chains;
        bool continuousValid;
        uint32_t continuousMax;
        uint32_t singleMask;   // 0: SingleGroup invalid
        bool feedback;
    } cases[] = {
        {"QN-470", 2, true, 300, 1536, false}, {"QN-47x", 2, true, 300, 1536, true},
        {"QN-471", 6, true, 200, 504, false},  {"QN-472", 6, true, 200, 504, false},
        {"QN-475", 6, true, 200, 24606, false}, {"QN-475", 2, true, 200, 0, false},
        {"QN-479", 2, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " with " + std::to_string(c.chains) + " chains");
        // The static function fills the tables from this data, so no context, image or device is
        // needed.
        IMX::EEPromData eeprom;
        eeprom.modelName = c.model;
        eeprom.chainCount = c.chains;
        IlluminatorInfo info(ILLUMINATOR_0);
        testing::internal::CaptureStdout();
        Illuminator_Qn47x::initializeHardwareInfo(info, eeprom);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(info.Modes[ContinuousHighPower].Valid, c.continuousValid);
        EXPECT_EQ(info.Modes[ContinuousHighPower].Period.Max, c.continuousMax);
        EXPECT_EQ(info.Groups[SingleGroup].Valid, c.singleMask != 0);
        // The masks match the chain counts: 1536 has 2 bits, while 504 (bits 3 to 8) and 24606
        // (bits 1 to 4, 13 and 14) have 6 each. A QN-475 with 2 chains has no fitting mask, so its
        // group becomes invalid with mask 0.
        EXPECT_EQ(info.Groups[SingleGroup].LedChainsMask, c.singleMask);
        EXPECT_FALSE(info.Groups[CentralGroup].Valid) << "refuses the acquisition's configuration";
        EXPECT_EQ(info.Modes[HighPowerStrobed].Period.Max, 3300u);
        EXPECT_EQ(info.IsFeedback360Present, c.feedback);
        EXPECT_EQ(info.PublicModelName, c.model) << "the model text when no public name";
        EXPECT_EQ(info.ModelId, 5);
        // QN-479 gets neither the continuous mode nor the group, but the test looks just for the
        // message about the mode. QN-475 with 2 chains keeps that mode and reports the chains.
        if (!c.continuousValid) {
            EXPECT_NE(log.find("unknonw illuminator!! disable CHPM"), std::string::npos);
        } else if (c.singleMask == 0) {
            EXPECT_NE(log.find("invalid number of leds chains"), std::string::npos);
        }
    }
}

TEST_F(IlluminatorTree, PeriodLimits) {
    install("3-0050", "BRV715");
    IMX::Illuminator* illuminator = built(0);
    ASSERT_NE(illuminator, nullptr);
    struct Case {
        uint32_t mode;
        uint32_t period;
        bool accepted;
    } cases[] = {
        {VeryHighPowerStrobed, 1, true},  {VeryHighPowerStrobed, 500, true},  {VeryHighPowerStrobed, 501, false},
        {VeryHighPowerStrobed, 0, false}, {HighPowerStrobed, 99, false},      {HighPowerStrobed, 150, true},
        {HighPowerStrobed, 4001, false},  {ContinuousHighPower, 300, true},   {ContinuousHighPower, 0xFFFFFFFF, false},
        {AlwaysOn, 100, false},           {6, 100, false},
    };
    for (const Case& c : cases) {
        // Role 0, CentralGroup and mask 6 are valid for variant 0, so mode and period alone
        // decide. The upper limit is inclusive: 500 passes and 501 does not. AlwaysOn is refused
        // whatever its period, as the mode is invalid on this model.
        const Cfg configuration(c.mode, 0, c.period, CentralGroup, 6);
        EXPECT_EQ(illuminator->CheckConfiguration(&configuration), c.accepted) << c.mode << " " << c.period;
        EXPECT_EQ(illuminator->Configure(&configuration), c.accepted) << c.mode << " " << c.period;
    }
    testing::internal::CaptureStdout();
    const Cfg tooLong(VeryHighPowerStrobed, 0, 501, CentralGroup, 6);
    // Called directly rather than through Configure, which shows that applying refuses a bad
    // period itself.
    EXPECT_FALSE(illuminator->applyConfiguration(&tooLong, false));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Configuration wrong!"), std::string::npos);
    // Roles, groups and chains outside what the hardware information allows.
    for (const Cfg& refused : {Cfg(VeryHighPowerStrobed, 1, 100, CentralGroup, 6),
                                         Cfg(VeryHighPowerStrobed, 0, 100, SingleGroup, 0),
                                         Cfg(VeryHighPowerStrobed, 0, 100, CentralGroup, 7)}) {
        // One fault each: role 1 is not allowed, SingleGroup is invalid here, and 7 contains bit
        // 0, which is outside mask 6.
        EXPECT_FALSE(illuminator->CheckConfiguration(&refused));
    }
}

TEST_F(IlluminatorTree, SameConfigurationTwiceWritesOnce) {
    install("3-0050", "BRV715");
    IMX::Illuminator* illuminator = built(3);
    ASSERT_NE(illuminator, nullptr);
    EXPECT_TRUE(controllerLog().empty()) << "Build writes nothing to the controllers";
    const Cfg configuration(VeryHighPowerStrobed, 0, 200, CentralGroup, 1536);
    ASSERT_TRUE(illuminator->Configure(&configuration));
    ASSERT_TRUE(illuminator->Configure(&configuration));
    // One illuminator record and one trigger record; the second Configure finds the same values in
    // force and sends nothing.
    EXPECT_EQ(controllerLog().size(), 2u) << "one request pair";
    // Chains alone are the LED files' business: no request to the controllers.
    ZulSim::ClearRequestLog();
    // 512 is bit 9 alone. It keeps the central chain lit, whose file reads 0, while bit 10 is
    // dropped and the external file goes to 255.
    const Cfg fewerChains(VeryHighPowerStrobed, 0, 200, CentralGroup, 512);
    ASSERT_TRUE(illuminator->Configure(&fewerChains));
    EXPECT_TRUE(controllerLog().empty());
    EXPECT_EQ(brightness("CENTRAL_LED_CHAIN"), "0\n");
    EXPECT_EQ(brightness("EXTERNAL_LED_CHAIN"), "255\n");
    // The stored configuration must follow even when the controllers are not written, or the next
    // comparison would use the old chains.
    EXPECT_TRUE(illuminator->GetConfiguration().Equals(fewerChains));
}

TEST_F(IlluminatorTree, ControllerRecordsPerMode) {
    install("3-0050", "BRV715");   // CentralGroup factor 900000
    // Factor 900000 means 0.9. A period of 200 gives 200 * 0.9 = 180 of light, split into 90 and
    // 90 around 20 of dark. HighPowerStrobed splits 400 into 4 cycles of 100: 30 of each give 13,
    // 3 and 13 in whole numbers (27 / 2 is 13), and 70 are pause.
    struct Case {
        const char* name;
        int32_t variant;
        Cfg configuration;
        std::string ill;
        std::string trig;
    } cases[] = {
        {"AlwaysOff", 3, {AlwaysOff, 0, 10, CentralGroup, 1536}, illRecord(0, 0, 0, 0, 0, 0, 0), trigRecord(0, 0, 2, 0)},
        {"VeryHighPowerStrobed, variant 3", 3, {VeryHighPowerStrobed, 0, 200, CentralGroup, 1536},
         illRecord(2, 1, 1, 90, 20, 90, 0), trigRecord(0, 0, 16000, 0)},
        {"VeryHighPowerStrobed, variant 0", 0, {VeryHighPowerStrobed, 0, 200, CentralGroup, 6},
         illRecord(2, 1, 1, 90, 20, 90, 0), trigRecord(0, 0, 8000, 0)},
        {"HighPowerStrobed", 3, {HighPowerStrobed, 0, 400, CentralGroup, 1536}, illRecord(2, 1, 4, 13, 3, 13, 70),
         trigRecord(0, 0, 9600, 0)},
        {"ContinuousHighPower", 3, {ContinuousHighPower, 0, 100, CentralGroup, 1536},
         illRecord(2, 1, 1, 45, 10, 45, 0), trigRecord(1, 0, 11765, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IMX::Illuminator* illuminator = built(c.variant);
        ASSERT_NE(illuminator, nullptr);
        ASSERT_TRUE(illuminator->Configure(&c.configuration));
        // The order is compared too: the illuminator record, then the trigger record. The trigger
        // time depends on the variant as well as the period: 200 gives 16000 on variant 3 and 8000
        // on variant 0.
        EXPECT_EQ(controllerLog(), (std::vector<std::string>{c.ill, c.trig}));
        context.reset();
    }
    // The QN-47x leaves the controllers off and lights through its files.
    install("1-0050", "QN-470");
    // The BRV715 image is still at 3-0050; the one at 1-0050 takes precedence.
    IMX::Illuminator* qn = built(3);
    ASSERT_NE(qn, nullptr);
    const Cfg strobed(VeryHighPowerStrobed, 0, 200, SingleGroup, 1536);
    ASSERT_TRUE(qn->Configure(&strobed));
    EXPECT_EQ(controllerLog(), (std::vector<std::string>{illRecord(0, 0, 0, 0, 0, 0, 0), trigRecord(0, 0, 2, 0)}));
}

TEST_F(IlluminatorTree, Brv715RearmsBeforeTheFirstTwoAcquisitions) {
    install("3-0050", "BRV715");
    IMX::Illuminator* illuminator = built(3);
    ASSERT_NE(illuminator, nullptr);
    auto* sensor = dynamic_cast<BaseSensor*>(context->GetSensor(SENSOR_0));
    ASSERT_NE(sensor, nullptr);
    // The illuminator added this action while it was built. The test runs it by hand below, in
    // place of an acquisition.
    ASSERT_EQ(sensor->preAcquisitionCallbacks.size(), 1u);
    const Cfg configuration(VeryHighPowerStrobed, 0, 200, CentralGroup, 1536);
    ASSERT_TRUE(illuminator->Configure(&configuration));
    EXPECT_EQ(illuminator->GetAcquisitionStep(), 0u);
    ZulSim::ClearRequestLog();
    // The first run has repeat 50 instead of 1, a trigger count of 1, a delay of 100 and a time of
    // 16000 + 100, with a reset after each record. The second sends the plain records that
    // Configure writes, without resets. Later runs send nothing.
    const std::vector<std::string> expected[] = {
        {illRecord(2, 50, 1, 90, 20, 90, 0), "illuminator0 reset",
         trigRecord(0, 1, 16100, 100), "trigger0 reset"},
        {illRecord(2, 1, 1, 90, 20, 90, 0), trigRecord(0, 0, 16000, 0)},
        {},
        {},
    };
    for (uint32_t step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        for (auto& action : sensor->preAcquisitionCallbacks) {
            action();
        }
        EXPECT_EQ(controllerLog(), expected[step]);
        // The counter goes 1, 2, 3 and then stays at 3.
        EXPECT_EQ(illuminator->GetAcquisitionStep(), std::min(step + 1, 3u));
        ZulSim::ClearRequestLog();
    }
    // A change of the controllers starts the cycle again; chains alone do not.
    const Cfg chains(VeryHighPowerStrobed, 0, 200, CentralGroup, 512);
    ASSERT_TRUE(illuminator->Configure(&chains));
    EXPECT_EQ(illuminator->GetAcquisitionStep(), 3u);
    // 250 is the longest period variant 3 allows. Going there from 200 changes the controller
    // records, so the next acquisition has to prime them again.
    const Cfg longer(VeryHighPowerStrobed, 0, 250, CentralGroup, 512);
    ASSERT_TRUE(illuminator->Configure(&longer));
    EXPECT_EQ(illuminator->GetAcquisitionStep(), 0u);
}

// A BRV715 that is built but not kept (here: the function is taken) leaves
// its action in the sensor's list; the action must not reach the freed object.
TEST_F(IlluminatorTree, Brv715ActionOutlivedByTheSensorIsHarmless) {
    IMX::Illuminator* kept = built(3);
    ASSERT_NE(kept, nullptr);
    testing::internal::CaptureStdout();
    // Builds a second BRV715, which adds its action to the sensor before the context refuses it,
    // as ILLUMINATOR_0 is taken.
    EXPECT_FALSE(IMX::Illuminator::Instance(*context));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Function registered twice!"), std::string::npos);
    auto* sensor = dynamic_cast<BaseSensor*>(context->GetSensor(SENSOR_0));
    ASSERT_NE(sensor, nullptr);
    ASSERT_EQ(sensor->preAcquisitionCallbacks.size(), 2u);
    const Cfg configuration(VeryHighPowerStrobed, 0, 200, CentralGroup, 1536);
    ASSERT_TRUE(kept->Configure(&configuration));
    ZulSim::ClearRequestLog();
    for (auto& action : sensor->preAcquisitionCallbacks) {
        action();
    }
    // Four lines are one first step: two records and two resets. The orphaned action adds none.
    EXPECT_EQ(controllerLog().size(), 4u) << "only the kept illuminator primes";
    EXPECT_EQ(kept->GetAcquisitionStep(), 1u);
}

// A group factor above one would make the dark time negative: it is held at 0.
TEST_F(IlluminatorTree, Brv715GroupFactorAboveOne) {
    // The first record of the generated BRV715 area is CentralGroup's factor.
    std::string image = HalTest::ReadText(eeprom("3-0050"));
    // Confirms that the record starts here before it is changed: code 0xFB00 and index 3,
    // big-endian. The length is passed because the text contains zero bytes, at which a plain
    // literal would end.
    ASSERT_EQ(image.substr(1052, 4), std::string("\xFB\x00\x00\x03", 4));
    const uint32_t factor = 2000000;
    // The value follows the 8 header bytes: 1052 + 8 = 1060. It is stored little-endian, so
    // copying the integer's bytes relies on a little-endian host.
    image.replace(1060, 4, std::string(reinterpret_cast<const char*>(&factor), 4));
    ASSERT_TRUE(HalTest::WriteText(eeprom("3-0050"), image));
    IMX::Illuminator* illuminator = built(3);
    ASSERT_NE(illuminator, nullptr);
    const Cfg configuration(VeryHighPowerStrobed, 0, 200, CentralGroup, 1536);
    ASSERT_TRUE(illuminator->Configure(&configuration));
    // Factor 2.0 gives 200 * 2 = 400 of light, 200 in each half, and 200 - 400 would be negative,
    // so the dark time is 0. The trigger time stays at 16000, as the factor does not enter it.
    EXPECT_EQ(controllerLog(), (std::vector<std::string>{illRecord(2, 1, 1, 200, 0, 200, 0), trigRecord(0, 0, 16000, 0)}));
}

TEST_F(IlluminatorTree, QnChainFilesAndDriveCurrent) {
    install("1-0050", "QN-472");
    addQnFiles({"1-0010", "1-0030"});   // the DAC at 1-0022 is missing
    testing::internal::CaptureStdout();
    IMX::Illuminator* qn = built(0);
    const std::string log = testing::internal::GetCapturedStdout();
    // A missing DAC is logged and left out of DacFiles; the illuminator is still built.
    ASSERT_NE(qn, nullptr);
    EXPECT_NE(log.find("cannot find DAC at i2c address 1-0022"), std::string::npos) << log;
    auto* accessory = dynamic_cast<IMX::Illuminator_Qn*>(qn);
    ASSERT_NE(accessory, nullptr);
    EXPECT_EQ(accessory->DacFiles().size(), 2u);

    // VeryHighPowerStrobed takes the strobed current (0xFA02), HighPowerStrobed the continuous one (0xFA0C).
    const Cfg strobed(VeryHighPowerStrobed, 0, 100, SingleGroup, 1u << 7 | 1u << 8);
    ASSERT_TRUE(qn->Configure(&strobed));
    EXPECT_EQ(logOf("dac"), (std::vector<std::string>{"dac /sys/bus/i2c/devices/1-0010/iio:device0/out_voltage0_raw 1500",
                                                     "dac /sys/bus/i2c/devices/1-0030/iio:device0/out_voltage0_raw 1500"}));
    // Bit 7 lights file 0 and bit 8 file 5; the others stay off.
    const char* expected[] = {"0\n", "255\n", "255\n", "255\n", "255\n", "0\n"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(brightness("ILLUM_CHAIN_" + std::to_string(i)), expected[i]) << i;
    }
    ZulSim::ClearRequestLog();
    // Same group and chains with another mode: the drive current changes from 1500 to 600, so the
    // DACs have to be written again.
    const Cfg pulsed(HighPowerStrobed, 0, 200, SingleGroup, 1u << 7 | 1u << 8);
    ASSERT_TRUE(qn->Configure(&pulsed));
    EXPECT_EQ(logOf("dac").size(), 2u);
    EXPECT_NE(logOf("dac")[0].find(" 600"), std::string::npos);
    EXPECT_TRUE(logOf("led").empty()) << "group and chains unchanged";
}

// A DAC that cannot be written fails the apply, though the controllers took
// the new records. The configuration in force stays the old one, but the
// hardware no longer holds it: applying the old one again writes it again.
TEST_F(IlluminatorTree, FailedApplyIsNotCurrent) {
    install("1-0050", "QN-475");
    addQnFiles({"1-0010"});
    IMX::Illuminator* qn = built(0);
    ASSERT_NE(qn, nullptr);
    const Cfg first(VeryHighPowerStrobed, 0, 100, SingleGroup, 24606);
    ASSERT_TRUE(qn->Configure(&first));

    const std::string dac = "/sys/bus/i2c/devices/1-0010/iio:device0/out_voltage0_raw";
    ZulSim::UnregisterDriver(dac);
    ASSERT_EQ(::unlink((root + dac).c_str()), 0);
    ZulSim::ClearRequestLog();
    const Cfg second(HighPowerStrobed, 0, 200, SingleGroup, 24606);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(qn->Configure(&second));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("failed to open " + dac), std::string::npos) << log;
    EXPECT_NE(log.find("applyNewConfiguration() error!"), std::string::npos) << log;
    EXPECT_EQ(controllerLog().size(), 2u) << "the controllers are still written";
    EXPECT_TRUE(qn->GetConfiguration().Equals(first));

    // The file has to exist and its driver has to be registered again, since both were removed
    // above.
    ASSERT_TRUE(HalTest::WriteText(root + dac, "0\n"));
    ZulSim::RegisterIioDacs();
    ZulSim::ClearRequestLog();
    // This equals the stored configuration, which would normally send nothing; after the failed
    // apply that comparison must not suppress the writes.
    EXPECT_TRUE(qn->Configure(&first));
    EXPECT_EQ(controllerLog().size(), 2u) << "the old configuration reaches the controllers again";
    EXPECT_EQ(logOf("dac").size(), 1u);
}

TEST_F(IlluminatorTree, Qn475LightsAllSixFilesWithItsMask) {
    install("1-0050", "QN-475");
    addQnFiles({"1-0010"});
    IMX::Illuminator* qn = built(0);
    ASSERT_NE(qn, nullptr);
    // 24606 is bits 1 to 4, 13 and 14, one for each of the six files, unlike the QN-472, whose
    // bits are 3 to 8.
    const Cfg all(VeryHighPowerStrobed, 0, 100, SingleGroup, 24606);
    ASSERT_TRUE(qn->Configure(&all));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(brightness("ILLUM_CHAIN_" + std::to_string(i)), "0\n") << i;
    }
    EXPECT_EQ(logOf("dac").size(), 1u);
}

TEST_F(IlluminatorTree, AccessoryValuesAndModelCode) {
    install("1-0050", "QN-470");
    IMX::Illuminator* qn = built(0);
    ASSERT_NE(qn, nullptr);
    int32_t value = 0;
    EXPECT_TRUE(qn->GetAccessoryValue1(value));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(qn->GetAccessoryValue2(value));
    // Replaces the 47 that the QN-470 image gives.
    EXPECT_TRUE(qn->SetModelCode(7));
    EXPECT_EQ(qn->GetModelCode(), 7);
    const auto* info = qn->GetHardwareInfo();
    EXPECT_EQ(info->ModelRelease, "R02");
    EXPECT_EQ(info->PhotobiologicalRisk, 1);
    EXPECT_TRUE(info->IsLaserAimingPresent && info->IsGreenSpotPresent && info->IsBuzzerPresent);
    EXPECT_FALSE(info->IsRedSpotPresent);
}

// Both simulated boards carry a BRV715 whose variant (from the board's model
// name: r510q "628-105" gives 3, r610q leaves it 0) takes the acquisition's
// configuration: mode 2, role 0, CentralGroup with all its chains.
class IlluminatorOnR610Q : public IlluminatorTree {
protected:
    // SetUp calls this as a virtual function, so the whole fixture works on the other board's
    // tree.
    const char* Board() const override { return "r610q"; }
};

TEST_F(IlluminatorTree, SimulatedR510QTakesTheAcquisitionConfiguration) {
    IMX::Illuminator* illuminator = built(3);
    ASSERT_NE(illuminator, nullptr);
    EXPECT_EQ(illuminator->ModelId(), 6);
    // 250 is the longest period allowed on variant 3, and 1536 is the whole group, so both chain
    // files go to 0.
    const Cfg acquisition(VeryHighPowerStrobed, 0, 250, CentralGroup, 1536);
    EXPECT_TRUE(illuminator->Configure(&acquisition));
    EXPECT_EQ(brightness("CENTRAL_LED_CHAIN"), "0\n");
    EXPECT_EQ(brightness("EXTERNAL_LED_CHAIN"), "0\n");
    EXPECT_FALSE(context->HasErrors());
}

TEST_F(IlluminatorOnR610Q, SimulatedR610QTakesTheAcquisitionConfiguration) {
    // Built by hand because makeContext() creates an R510QContext.
    context = std::make_unique<IMX::R610QContext>(DeviceGel{18, 1}, platform(0));
    ASSERT_TRUE(context->createDevice<VirtualSensor>(*context, SENSOR_0, ""));
    ASSERT_TRUE(IMX::Illuminator::Instance(*context));
    auto* illuminator = dynamic_cast<IMX::Illuminator*>(context->GetIlluminator(ILLUMINATOR_0));
    ASSERT_NE(illuminator, nullptr);
    EXPECT_EQ(illuminator->ModelId(), 6);
    // 500 is the longest period on variant 0. Mask 6 lights the two internal files, while the
    // external one stays at 255.
    const Cfg acquisition(VeryHighPowerStrobed, 0, 500, CentralGroup, 6);
    EXPECT_TRUE(illuminator->Configure(&acquisition));
    EXPECT_EQ(brightness("ILLUM_INT_TOP"), "0\n");
    EXPECT_EQ(brightness("ILLUM_INT_BOTTOM"), "0\n");
    EXPECT_EQ(brightness("ILLUM_EXT_TOP"), "255\n");
    EXPECT_FALSE(context->HasErrors());
}

// A hardware description: every mode's Valid and Period and every group's
// Valid and LedChainsMask are required, the rest is optional.
TEST(IlluminatorHardwareInfo, ReadXmlNeedsEveryModeAndGroup) {
    // Writes a full description except for one required element: skip names the mode that loses
    // its Period or the group that loses its LedChainsMask, and an empty skip omits nothing.
    auto describe = [](const std::string& skip, const std::string& extra) {
        std::string xml = "<Device><Function>ILLUMINATOR_0</Function><Modes>";
        for (const char* mode : ModeNames) {
            const bool strobed = std::string(mode) == "VeryHighPowerStrobed";
            xml += std::string("<") + mode + "><Valid>" + (strobed ? "true" : "false") + "</Valid>";
            if (skip != mode) {
                // The minimum is hexadecimal, so 0x10 must be read as 16 next to decimal values.
                xml += strobed ? "<Period><Min>0x10</Min><Max>400</Max><Step>2</Step></Period>"
                               : "<Period><Min>1</Min><Max>1</Max><Step>1</Step></Period>";
            }
            // RolesMask is given for one mode; the others must fall back to 1.
            xml += std::string(strobed ? "<RolesMask>5</RolesMask>" : "") + "</" + mode + ">";
        }
        xml += "</Modes><Groups>";
        for (const char* group : GroupNames) {
            xml += std::string("<") + group + "><Valid>" + (std::string(group) == "CentralGroup" ? "true" : "false") +
                   "</Valid>" + (skip != group ? "<LedChainsMask>6</LedChainsMask>" : "") + "</" + group + ">";
        }
        return xml + "</Groups>" + extra + "</Device>";
    };
    struct Case {
        const char* name;
        std::string xml;
        bool ok;
    } cases[] = {
        {"complete", describe("", "<ModelName>BRV715</ModelName><PhotobiologicalRisk>0x2</PhotobiologicalRisk>"
                                  "<IsTofPresent>true</IsTofPresent><StructureKey>1</StructureKey>"), true},
        {"a mode without Period", describe("HighPowerStrobed", ""), false},
        {"a group without LedChainsMask", describe("DiffusedGroup", ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xmlDocPtr document = xmlReadMemory(c.xml.data(), static_cast<int>(c.xml.size()), "hw.xml", nullptr, 0);
        ASSERT_NE(document, nullptr);
        xmlXPathContextPtr context = xmlXPathNewContext(document);
        HalNs::Illuminator::HardwareInfo info;
        // Acts as a leftover from earlier use. The description marks AlwaysOff as not valid, so
        // the flag must be false after reading, even when reading reports failure.
        info.Modes[AlwaysOff].Valid = true;
        EXPECT_EQ(info.ReadXml(context, xmlDocGetRootElement(document)), c.ok);
        EXPECT_EQ(info.Function, ILLUMINATOR_0);
        EXPECT_FALSE(info.Modes[AlwaysOff].Valid) << "cleared first";
        // These checks hold for the incomplete descriptions too: reading goes on past the missing
        // element, and the returned value reports it.
        EXPECT_TRUE(info.Modes[VeryHighPowerStrobed].Valid);
        EXPECT_EQ(info.Modes[VeryHighPowerStrobed].Period.Min, 16u);
        EXPECT_EQ(info.Modes[VeryHighPowerStrobed].Period.Max, 400u);
        EXPECT_EQ(info.Modes[VeryHighPowerStrobed].RolesMask, 5u);
        EXPECT_EQ(info.Modes[AlwaysOn].RolesMask, 1u) << "optional";
        EXPECT_TRUE(info.Groups[CentralGroup].Valid);
        if (c.ok) {
            EXPECT_EQ(info.ModelName, "BRV715");
            EXPECT_EQ(info.PhotobiologicalRisk, 2);
            EXPECT_TRUE(info.IsTofPresent);
            EXPECT_EQ(info.StructureKey, 1u);
            EXPECT_EQ(info.SerialNumber, "Unknown");
        }
        // The XPath context refers to the document, so it is freed first.
        xmlXPathFreeContext(context);
        xmlFreeDoc(document);
    }
}

}  // namespace

}  // namespace illuminator_test
