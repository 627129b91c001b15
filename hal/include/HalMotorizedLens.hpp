// The motorized focus lens: a stepper motor between 0 and 190 steps behind
// "/dev/smotor0", moved to the step position of a reading distance through
// the factory calibration table, with the motor's start-up health checks,
// its step-loss compensation and its statistics files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HalDeviceKinds.hpp"
#include "HalIMXContext.hpp"

namespace HalNs {

namespace Lens::MotorizedLens {

// A client's request to the lens: a single reading distance. A default-built object asks for 0, so
// ReadingDistance must be set before the object means a real distance.
class Configuration : public HalNs::Configuration {
public:
    Configuration() = default;
    explicit Configuration(uint32_t readingDistance) : ReadingDistance(readingDistance) {}
    // The pointer form of dynamic_cast gives nullptr for any other kind of configuration, so a
    // foreign type compares unequal instead of throwing.
    bool Equals(const HalNs::Configuration& other) const override {
        const auto* lens = dynamic_cast<const Configuration*>(&other);
        return lens != nullptr && lens->ReadingDistance == ReadingDistance;
    }

    uint32_t ReadingDistance = 0;   // millimetres
};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    struct Range {
        uint32_t Min = 0;
        uint32_t Max = 0;
        uint32_t Step = 0;
    };

    HardwareInfo() = default;
    explicit HardwareInfo(FunctionEnum function) : HalNs::HardwareInfo(function) {}

    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    // Min, Max and Step all stay 0 until filled in, a range that holds no distance but 0.
    Range AllowedReadingDistance;
    uint32_t HorizontalViewAngle = 0;
    uint32_t Displacement = 0;
    int32_t LensFocalCode = 0;   // 2 selects the 6.98 focal constant, any other 11.27
};

}  // namespace Lens::MotorizedLens

// The bases are virtual so that a class reaching them along several paths holds one copy of each
// and converts to them without ambiguity.
class IMotorizedLens
    : public virtual IConfigurableDevice<Lens::MotorizedLens::Configuration, Lens::MotorizedLens::HardwareInfo>,
      public virtual ILens {
public:
    using MovedCallback = void (*)(void* argument);

    virtual bool IsEncoderWorking() = 0;
    virtual uint16_t GetFocusErrors() = 0;
    virtual uint16_t GetMaxFocusErrors() const = 0;
    virtual bool GetMotorMovesAndReset(uint32_t& moves) = 0;
    // The callback is a plain function pointer, so a lambda with captures does not fit. State
    // travels through the argument, which must stay valid for as long as it is registered.
    virtual void SetMovedCallback(MovedCallback callback, void* argument) = 0;
};

class BaseMotorizedLens
    : public ConfigurableDevice<Lens::MotorizedLens::Configuration, Lens::MotorizedLens::HardwareInfo,
                                Lens::MotorizedLens::HardwareInfo>,
      public virtual IMotorizedLens {
public:
    explicit BaseMotorizedLens(Lens::MotorizedLens::HardwareInfo* hardwareInfo) : ConfigurableDevice(hardwareInfo) {}
};

namespace IMX {

class MotorizedLens : public BaseMotorizedLens {
public:
    // One row of the factory calibration table.
    struct CalibrationRow {
        // Not the unit of Configuration::ReadingDistance: 150 mm there is 15000 here, so convert
        // before comparing the two.
        uint32_t Distance = 0;   // hundredths of a millimetre
        uint32_t Steps = 0;
        uint32_t TemperatureSensor = 0;
        uint32_t Gain = 0;
        uint32_t GainMultiplier = 0;
        uint32_t Exposure = 0;
        uint32_t LightMode = 0;
        uint32_t MechStopStep = 0;
    };

    static constexpr const char* MotorDevicePath = "/dev/smotor0";
    static constexpr const char* CalibrationTablePath = "/media/recovery/Config/calib/calibration_table.ini";
    static constexpr const char* MechStepThresholdsPath = "/media/recovery/Config/calib/mech_stop_th.ini";
    static constexpr const char* MotorMovesPath = "/home/root/.stat/motor_moves.txt";
    static constexpr const char* SystemStartsPath = "/home/root/.stat/orvalen-run.stat.ini";
    static constexpr const char* LastRunErrorTestPath = "/home/root/.stat/motor-last-startup-test-failed.txt";
    static constexpr const char* LastRunErrorMechPath = "/home/root/.stat/motor-last-mech-test-failed.txt";
    static constexpr const char* MechStepLogPath = "/home/root/.stat/motor_mech_stop.ini";
    // The limit is itself a position, so there are 191 of them, 0 to 190.
    static constexpr uint32_t MaxSteps = 190;
    // These two stand in wearThreshold1_ and wearThreshold2_ from construction until other values
    // replace them. The second is three times the first: 3 * 380000 = 1140000.
    static constexpr uint32_t DefaultWearThreshold1 = 380000;
    static constexpr uint32_t DefaultWearThreshold2 = 1140000;

    MotorizedLens(Lens::MotorizedLens::HardwareInfo* hardwareInfo, const PlatformData_IMX& platformData);
    ~MotorizedLens() override;

    static bool check(FunctionEnum function);
    // The hardware information from the platform data, or nullptr for a
    // function that is no lens.
    static Lens::MotorizedLens::HardwareInfo* ExtractHardwareInfo(FunctionEnum function,
                                                                  const PlatformData_IMX& platformData,
                                                                  Lens::MotorizedLens::Configuration& configuration);

    const Lens::MotorizedLens::HardwareInfo* GetHardwareInfo() const override { return hardwareInfo_; }
    bool Build() override;
    bool Configure(const Lens::MotorizedLens::Configuration* configuration) override;
    // Takes the base configuration type, so the reading distance is reached only after a cast to
    // the lens's own Configuration. Configure takes that type directly.
    bool applyConfiguration(const HalNs::Configuration* configuration, bool force) override;
    // A constant 5, whatever the hardware or configuration; the current count comes from
    // GetFocusErrors.
    uint16_t GetMaxFocusErrors() const override { return 5; }
    int32_t GetLensFocalCode() const override { return lensFocalCode_; }
    bool CheckConfiguration(const Lens::MotorizedLens::Configuration* configuration) override;
    bool IsEncoderWorking() override;
    uint16_t GetFocusErrors() override;
    bool GetMotorMovesAndReset(uint32_t& moves) override;
    void SetMovedCallback(MovedCallback callback, void* argument) override;
    std::vector<int32_t> GetSamplesForAutofocus(int32_t minimumDistance, int32_t maximumDistance,
                                                int32_t count) override;
    // Returns a reference to the live member: a caller that keeps it sees later changes and must
    // copy it for a snapshot.
    const Lens::MotorizedLens::Configuration& GetConfiguration() const override { return currentConfiguration_; }
    const Lens::MotorizedLens::Configuration& GetDefaultConfiguration() const override {
        return defaultConfiguration_;
    }

    // The result comes first and the input second, the reverse of TargetSteps. Both are uint32_t,
    // so swapped arguments still compile.
    bool fromDistanceMmToMotorSteps(uint32_t& steps, uint32_t distance) const;
    bool fromMotorStepsToDistanceMm(uint32_t& distance, uint32_t steps) const;

    // What the start-up checks found; for diagnostics and tests.
    int32_t MeasuredMechStep() const { return measuredMechStep_; }
    int32_t CalibMechStep() const { return calibMechStep_; }
    uint32_t TotalMoves() const { return totalMoves_; }
    uint32_t WearThreshold1() const { return wearThreshold1_; }
    uint32_t WearThreshold2() const { return wearThreshold2_; }
    const std::map<uint32_t, CalibrationRow>& CalibrationTable() const { return calibrationTable_; }
    // The target step of a distance, after the wear compensation.
    bool TargetSteps(uint32_t distance, uint32_t& steps) const;

private:
    // Reads hardwareInfo_ without a test, so the nullptr ExtractHardwareInfo returns for a
    // function that is no lens must not reach the constructor.
    int function() const { return static_cast<int>(hardwareInfo_->Function); }
    bool lowDeviceOpen();
    void closeDevice();
    // An untyped pointer: the compiler cannot check that the caller's object is the one the read
    // fills.
    bool readStatus(void* status, const char* operation);
    bool setValue(unsigned long request, const char* name, uint32_t value);
    void doMotorHoming();
    bool configureMotor(uint32_t target);
    bool checkMotorTestStatus();
    bool mechStepTestDue() const;
    // The decision is made beforehand and passed in, so this can also be entered with due false.
    void executeMechStepTest(bool due);
    bool executeMechStepTestInner(std::vector<uint32_t>& values);
    void readCalibrationTable();
    void readMechStepThresholds();
    void readTotalMoves();
    std::map<int32_t, uint32_t> readMechStepLog() const;
    void updateMechStepLog(int32_t measured, uint32_t moves);
    bool updateLastRunErrorTestFile(const char* path);
    // One status read serves two results. The return value is separate from encoderWorking and
    // must be tested first.
    bool statusFlags(bool& encoderWorking, uint16_t& focusErrors);
    // A code left at its default of 0 gives 11.27, since only 2 selects 6.98.
    float focalConstant() const;

    // GetLensFocalCode returns this member, so a later change to LensFocalCode in the hardware
    // information does not show there.
    int32_t lensFocalCode_;
    Lens::MotorizedLens::Configuration currentConfiguration_;
    Lens::MotorizedLens::Configuration defaultConfiguration_;
    // Needed beside currentConfiguration_, whose initial distance of 0 looks like any other value.
    bool configurationValid_ = false;
    PlatformData_IMX platformData_;
    const char* const name_ = "MotorizedLens";
    // -1 marks no open device; 0 would not do, being a valid descriptor.
    int fd_ = -1;
    bool opened_ = false;
    bool built_ = false;
    // Null until SetMovedCallback is called, so it must be tested before each call.
    MovedCallback movedCallback_ = nullptr;
    void* movedArgument_ = nullptr;
    // Sorted by key with one row per key, so neighbouring rows can be found by lower_bound and a
    // repeated key cannot add a second row.
    std::map<uint32_t, CalibrationRow> calibrationTable_;
    uint32_t totalMoves_ = 0;
    // -1 lies outside the steps 0 to 190 and means no value yet. Test the sign before converting
    // to uint32_t, where -1 becomes 4294967295.
    int32_t measuredMechStep_ = -1;
    int32_t calibMechStep_ = -1;
    uint32_t wearThreshold1_ = DefaultWearThreshold1;
    uint32_t wearThreshold2_ = DefaultWearThreshold2;
};

}  // namespace IMX
}  // namespace HalNs
