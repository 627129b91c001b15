#include "HalMotorizedLens.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HalDeviceAccess.hpp"
#include "HalRange.hpp"
#include "ZIDUD.IniDocument.hpp"
#include "smotor.h"

namespace HalNs {

namespace motorized_lens {
namespace {

using Ini = VivedOzuzoveDezezazudNs::IniDocument;

// Byte offsets of the fields of the 40-byte status record the lens reads.
constexpr size_t StatusSize = 40;
constexpr size_t StatusSteps = 12;
constexpr size_t StatusMechanicalNumber = 20;
constexpr size_t StatusFocusErrors = 24;
constexpr size_t StatusEncoderWorking = 32;
constexpr size_t StatusTestState = 36;
static_assert(sizeof(smotor_status) == StatusSize);

template <class T>
T field(const uint8_t* status, size_t offset) {
    T value;
    std::memcpy(&value, status + offset, sizeof value);
    return value;
}

bool readWholeFile(const char* path, std::string& text, size_t limit = 1 << 20) {
    const int fd = DeviceAccess::Open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char buffer[4096];
    bool ok = true;
    while (text.size() < limit) {
        const ssize_t got = DeviceAccess::Read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    DeviceAccess::Close(fd);
    return ok;
}

bool loadIni(const char* path, Ini& document) {
    std::string text;
    if (!readWholeFile(path, text)) {
        return false;
    }
    uint64_t position = 0;
    return Ini::Parse(text.data(), position, text.size(), document);
}

// A key's value as a whole decimal number; keys compare without case, as
// the INI readers of the system do.
bool iniNumber(const Ini& document, const std::string& section, const char* key, long long& value) {
    const Ini::Entries* entries = &document.GlobalEntries;
    if (!section.empty()) {
        entries = nullptr;
        for (const auto& [name, keys] : document.Sections) {
            if (strcasecmp(name.c_str(), section.c_str()) == 0) {
                entries = &keys;
                break;
            }
        }
        if (entries == nullptr) {
            return false;
        }
    }
    for (const auto& [name, text] : *entries) {
        if (strcasecmp(name.c_str(), key) != 0) {
            continue;
        }
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll(text.c_str(), &end, 0);
        while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\r')) {
            ++end;
        }
        if (end == text.c_str() || errno != 0 || *end != '\0') {
            return false;
        }
        value = parsed;
        return true;
    }
    return false;
}

bool iniUnsigned(const Ini& document, const std::string& section, const char* key, uint32_t& value) {
    long long parsed = 0;
    if (!iniNumber(document, section, key, parsed) || parsed < 0 || parsed > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = DeviceAccess::Write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Flushes a folder so that a file created or removed in it survives a power cut.
void syncFolder(const char* path) {
    std::string folder(path);
    folder.erase(folder.rfind('/'));
    const int fd = DeviceAccess::Open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        DeviceAccess::Close(fd);
    }
}

}  // namespace
}  // namespace motorized_lens

bool Lens::MotorizedLens::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    const bool function = HalNs::HardwareInfo::ReadXml(context, node);
    const bool min = ReadXmlNumber(context, node, "./AllowedReadingDistance/Min", AllowedReadingDistance.Min);
    const bool max = ReadXmlNumber(context, node, "./AllowedReadingDistance/Max", AllowedReadingDistance.Max);
    const bool step = ReadXmlNumber(context, node, "./AllowedReadingDistance/Step", AllowedReadingDistance.Step);
    ReadXmlNumber(context, node, "./HorizontalViewAngle", HorizontalViewAngle);
    ReadXmlNumber(context, node, "./Displacement", Displacement);
    return function && min && max && step;
}

namespace IMX {

#define LENS_ERROR(format, ...) HAL_DEVICE_ERROR(name_, function(), format, ##__VA_ARGS__)
#define LENS_WARN(format, ...) HAL_DEVICE_WARN(name_, function(), format, ##__VA_ARGS__)
#define LENS_SYSTEM_ERROR(request) HAL_LOG_ERROR("%s: %s", request, std::strerror(errno))

MotorizedLens::MotorizedLens(Lens::MotorizedLens::HardwareInfo* hardwareInfo, const PlatformData_IMX& platformData)
    : BaseMotorizedLens(hardwareInfo), lensFocalCode_(0), platformData_(platformData) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    lensFocalCode_ = hardwareInfo->LensFocalCode;
    currentConfiguration_.ReadingDistance = hardwareInfo->AllowedReadingDistance.Min;
    defaultConfiguration_.ReadingDistance = hardwareInfo->AllowedReadingDistance.Min;
}

MotorizedLens::~MotorizedLens() { closeDevice(); }

bool MotorizedLens::check(FunctionEnum function) {
    if (function == LENS_0 || function == LENS_1) {
        return true;
    }
    HAL_LOG_ERROR("[%s:%d] <check> function id wrong!", "MotorizedLens", static_cast<int>(function));
    return false;
}

Lens::MotorizedLens::HardwareInfo* MotorizedLens::ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platformData,
                                                 Lens::MotorizedLens::Configuration& configuration) {
    if (function != LENS_0 && function != LENS_1) {
        HAL_LOG_ERROR("[MotorizedLens] <ExtractHardwareInfo> Invalid function id (%d)!", static_cast<int>(function));
        return nullptr;
    }
    auto* info = new Lens::MotorizedLens::HardwareInfo(function);
    info->AllowedReadingDistance.Min = static_cast<uint32_t>(platformData.MinFocusDistance);
    info->AllowedReadingDistance.Max = static_cast<uint32_t>(platformData.MaxFocusDistance);
    info->AllowedReadingDistance.Step = 1;
    info->HorizontalViewAngle = platformData.LensHorizontalViewAngle;
    info->Displacement = platformData.LensDisplacement;
    info->LensFocalCode = platformData.LensFocalCode;
    configuration.ReadingDistance = info->AllowedReadingDistance.Min;
    return info;
}

void MotorizedLens::closeDevice() {
    if (fd_ >= 0) {
        DeviceAccess::Close(fd_);
    }
    fd_ = -1;
    opened_ = false;
}

bool MotorizedLens::Build() {
    if (built_) {
        LENS_ERROR("<Build> Device just built.");
        return true;
    }
    if (opened_) {
        LENS_ERROR("<lowDeviceOpen> Device just opened!");
        built_ = false;
        LENS_ERROR("<Build> lowDeviceOpen() failed!");
        return false;
    }
    built_ = lowDeviceOpen();
    if (!built_) {
        LENS_ERROR("<Build> lowDeviceOpen() failed!");
        return false;
    }
    if (!CheckConfiguration(&defaultConfiguration_)) {
        LENS_ERROR("<Build> Base class build failed!");
        built_ = false;
        return false;
    }
    return true;
}

bool MotorizedLens::CheckConfiguration(const Lens::MotorizedLens::Configuration* configuration) {
    return hardwareInfo_ != nullptr && configuration != nullptr &&
           configuration->ReadingDistance >= hardwareInfo_->AllowedReadingDistance.Min &&
           configuration->ReadingDistance <= hardwareInfo_->AllowedReadingDistance.Max;
}

bool MotorizedLens::Configure(const Lens::MotorizedLens::Configuration* configuration) {
    if (!CheckConfiguration(configuration)) {
        return false;
    }
    if (!applyConfiguration(configuration, !configuredOnce)) {
        return false;
    }
    configuredOnce = true;
    return true;
}

bool MotorizedLens::readStatus(void* status, const char* operation) {
    if (fd_ < 0 || DeviceAccess::Ioctl(fd_, SMOTOR_IOCTL_GET_STATUS, status) != 0) {
        LENS_SYSTEM_ERROR("SMOTOR_IOCTL_GET_STATUS");
        if (operation != nullptr) {
            LENS_ERROR("<%s> ioctl(SMOTOR_IOCTL_GET_STATUS) failed!", operation);
        }
        return false;
    }
    return true;
}

bool MotorizedLens::setValue(unsigned long request, const char* name, uint32_t value) {
    if (fd_ < 0 || DeviceAccess::Ioctl(fd_, request, &value) != 0) {
        LENS_SYSTEM_ERROR(name);
        return false;
    }
    return true;
}

bool MotorizedLens::IsEncoderWorking() {
    using namespace motorized_lens;
    if (!built_ && !opened_ && fd_ < 0) {
        LENS_ERROR("<IsEncoderWorking> Device not built!");
        return false;
    }
    uint8_t status[StatusSize] = {};
    if (!readStatus(status, "isEncoderWorking")) {
        LENS_ERROR("<IsEncoderWorking> isEncoderWorking() failed!");
        return false;
    }
    return field<uint8_t>(status, StatusEncoderWorking) == 1;
}

uint16_t MotorizedLens::GetFocusErrors() {
    using namespace motorized_lens;
    if (!built_ && !opened_ && fd_ < 0) {
        LENS_ERROR("<GetFocusErrors> Device not built!");
        return 0;
    }
    uint8_t status[StatusSize] = {};
    if (!readStatus(status, "getFocusErrors")) {
        LENS_ERROR("<GetFocusErrors> getFocusErrors() failed!");
        return 0;
    }
    return field<uint16_t>(status, StatusFocusErrors);
}

bool MotorizedLens::GetMotorMovesAndReset(uint32_t& moves) {
    if (!built_) {
        LENS_ERROR("<GetMotorMovesAndReset> Device not built!");
        return false;
    }
    uint32_t count = 0;
    if (DeviceAccess::Ioctl(fd_, SMOTOR_IOCTL_GET_MOVES_AND_RESET, &count) != 0) {
        LENS_SYSTEM_ERROR("SMOTOR_IOCTL_GET_MOVES_AND_RESET");
        LENS_ERROR("<GetMotorMovesAndReset> ioctl(SMOTOR_IOCTL_GET_MOVES_AND_RESET) failed!");
        return false;
    }
    moves = count;
    totalMoves_ += count;
    return true;
}

void MotorizedLens::SetMovedCallback(MovedCallback callback, void* argument) {
    movedCallback_ = callback;
    movedArgument_ = argument;
}

void MotorizedLens::doMotorHoming() {
    uint32_t one = 1;
    if (IsEncoderWorking() && DeviceAccess::Ioctl(fd_, SMOTOR_IOCTL_SET_HOMING, &one) == 0) {
        return;
    }
    LENS_WARN("<doMotorHoming> Homing failed. Trying without encoder");
    const std::pair<unsigned long, uint32_t> fallback[] = {
        {SMOTOR_IOCTL_SET_DIRECTION, 0}, {SMOTOR_IOCTL_SET_MOVE, 380},      {SMOTOR_IOCTL_SET_DIRECTION, 1},
        {SMOTOR_IOCTL_SET_MOVE, 6},      {SMOTOR_IOCTL_SET_RESET_STEPS, 1},
    };
    for (auto [request, value] : fallback) {
        DeviceAccess::Ioctl(fd_, request, &value);
    }
}

// ---- Opening and the health checks ----------------------------------------

bool MotorizedLens::lowDeviceOpen() {
    fd_ = DeviceAccess::Open(MotorDevicePath, O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        LENS_ERROR("<lowDeviceOpen> Motor device file open error!");
        return false;
    }
    if (!checkMotorTestStatus()) {
        LENS_ERROR("<lowDeviceOpen> Motor test failed!");
        closeDevice();
        return false;
    }
    executeMechStepTest(mechStepTestDue());
    readCalibrationTable();
    readMechStepThresholds();
    readTotalMoves();
    updateMechStepLog(measuredMechStep_, totalMoves_);
    opened_ = true;
    return true;
}

bool MotorizedLens::checkMotorTestStatus() {
    using namespace motorized_lens;
    uint8_t status[StatusSize] = {};
    if (!readStatus(status, nullptr)) {
        LENS_ERROR("<checkMotorTestStatus> Failed retrieving motor status!");
        return false;
    }
    uint32_t state = field<uint32_t>(status, StatusTestState);
    if (state == 0) {
        LENS_WARN("<checkMotorTestStatus> Motor test never done. Maybe an error?!?");
        if (!setValue(SMOTOR_IOCTL_SET_RESET, "SMOTOR_IOCTL_SET_RESET", 1)) {
            LENS_ERROR("<checkMotorTestStatus> Failed reset motor device!");
            return false;
        }
        if (!setValue(SMOTOR_IOCTL_SET_STEP_PERIOD, "SMOTOR_IOCTL_SET_STEP_PERIOD", 5000)) {
            LENS_ERROR("<checkMotorTestStatus> Failed to set step period!");
            return false;
        }
    } else if (state == 1) {
        uint32_t waits = 0;
        while (state == 1) {
            if (waits == 300001) {
                LENS_ERROR("<checkMotorTestStatus> We've waited motor test for too much time!");
                return false;
            }
            ::usleep(1000);
            ++waits;
            if (!readStatus(status, nullptr)) {
                LENS_ERROR("<checkMotorTestStatus> Failed retrieving motor status!");
                return false;
            }
            state = field<uint32_t>(status, StatusTestState);
        }
    }
    if (!updateLastRunErrorTestFile(LastRunErrorTestPath)) {
        LENS_ERROR("<checkMotorTestStatus> updateLastRunErrorTestFile(MOTORIZED_LENS_LAST_RUN_ERROR_TEST) failed!");
    }
    return true;
}

bool MotorizedLens::mechStepTestDue() const {
    using namespace motorized_lens;
    const int fd = DeviceAccess::Open(LastRunErrorMechPath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        DeviceAccess::Close(fd);
        return true;
    }
    Ini starts;
    long long count = 0;
    if (!loadIni(SystemStartsPath, starts) || !iniNumber(starts, "", "OVERALL_SYSTEM_STARTS", count) || count < 0) {
        return true;
    }
    return (count + 25) % 50 == 0;
}

bool MotorizedLens::executeMechStepTestInner(std::vector<uint32_t>& values) {
    using namespace motorized_lens;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!setValue(SMOTOR_IOCTL_SET_MECH_CHECK, "SMOTOR_IOCTL_SET_MECH_CHECK", 1)) {
            LENS_ERROR("<executeMechStepTestInner> ioctl(SMOTOR_IOCTL_SET_MECH_CHECK) failed!");
            return false;
        }
        uint8_t status[StatusSize] = {};
        if (!readStatus(status, nullptr)) {
            LENS_ERROR("<executeMechStepTestInner> ioctl(SMOTOR_IOCTL_GET_STATUS) failed!");
            return false;
        }
        values.push_back(field<uint32_t>(status, StatusMechanicalNumber));
    }
    return true;
}

void MotorizedLens::executeMechStepTest(bool due) {
    int32_t logged = -1;
    for (const auto& entry : readMechStepLog()) {
        logged = std::max(logged, entry.first);
    }
    if (due) {
        doMotorHoming();
        std::vector<uint32_t> values;
        executeMechStepTestInner(values);
        if (!values.empty()) {
            // The most frequent value; on a tie the one measured first.
            uint32_t best = values.front();
            size_t bestCount = 0;
            for (uint32_t value : values) {
                const auto count = static_cast<size_t>(std::count(values.begin(), values.end(), value));
                if (count > bestCount) {
                    best = value;
                    bestCount = count;
                }
            }
            measuredMechStep_ = std::max(static_cast<int32_t>(best), logged);
        }
        doMotorHoming();
    } else {
        measuredMechStep_ = std::max(logged, 0);
    }
    if (!updateLastRunErrorTestFile(LastRunErrorMechPath)) {
        LENS_ERROR("<executeMechStepTest> updateLastRunErrorTestFile(MOTORIZED_LENS_LAST_RUN_ERROR_MECH) failed!");
    }
}

void MotorizedLens::readCalibrationTable() {
    using namespace motorized_lens;
    calibrationTable_.clear();
    calibMechStep_ = -1;
    Ini table;
    if (!loadIni(CalibrationTablePath, table)) {
        return;
    }
    bool mechStepConsistent = true;
    static const char* const keys[] = {"distance", "steps", "temperature_sensor", "gain", "gain_multiplier",
                                       "exposure", "light_mode"};
    for (uint32_t row = 0; row < MaxSteps; ++row) {
        const std::string section = std::to_string(row);
        uint32_t values[7] = {};
        bool complete = true;
        for (size_t k = 0; k < 7 && complete; ++k) {
            complete = iniUnsigned(table, section, keys[k], values[k]);
        }
        if (!complete) {
            break;
        }
        CalibrationRow entry{values[0], values[1], values[2], values[3], values[4], values[5], values[6], 0};
        uint32_t mechStop = 0;
        const bool hasMechStop = iniUnsigned(table, section, "mech_stop_step", mechStop);
        entry.MechStopStep = hasMechStop ? mechStop : 0;
        if (mechStepConsistent) {
            if (hasMechStop && mechStop <= INT32_MAX &&
                (row == 0 || calibMechStep_ == static_cast<int32_t>(mechStop))) {
                calibMechStep_ = static_cast<int32_t>(mechStop);
            } else {
                LENS_WARN("<readCalibrationTable> No valid mechanical step loss number in calibration table");
                calibMechStep_ = -1;
                mechStepConsistent = false;
            }
        }
        if (entry.Steps > MaxSteps) {
            LENS_WARN("<readCalibrationTable> Invalid step number %u for distance %u. Set to max value %u!",
                      entry.Steps, entry.Distance, MaxSteps);
            entry.Steps = MaxSteps;
        }
        calibrationTable_[entry.Distance] = entry;
    }
}

void MotorizedLens::readMechStepThresholds() {
    using namespace motorized_lens;
    wearThreshold1_ = DefaultWearThreshold1;
    wearThreshold2_ = DefaultWearThreshold2;
    Ini thresholds;
    if (!loadIni(MechStepThresholdsPath, thresholds)) {
        return;
    }
    uint32_t first = 0;
    uint32_t second = 0;
    if (iniUnsigned(thresholds, "th", "first", first) && iniUnsigned(thresholds, "th", "second", second)) {
        wearThreshold1_ = first;
        wearThreshold2_ = second;
        return;
    }
    LENS_ERROR("<readMechStepThresholds> Wrong format of %s: use defaults", MechStepThresholdsPath);
}

void MotorizedLens::readTotalMoves() {
    totalMoves_ = 0;
    const int fd = DeviceAccess::Open(MotorMovesPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LENS_ERROR("<lowDeviceOpen> %s not found. it could't be an error if this is a new device!", MotorMovesPath);
        return;
    }
    char text[513] = {};
    const ssize_t got = DeviceAccess::Read(fd, text, 512);
    DeviceAccess::Close(fd);
    unsigned moves = 0;
    if (got <= 0 || std::sscanf(text, "%u", &moves) != 1) {
        LENS_ERROR("<lowDeviceOpen> Error reading %s!", MotorMovesPath);
        return;
    }
    totalMoves_ = moves;
}

std::map<int32_t, uint32_t> MotorizedLens::readMechStepLog() const {
    using namespace motorized_lens;
    std::map<int32_t, uint32_t> log;
    Ini document;
    if (!loadIni(MechStepLogPath, document)) {
        return log;
    }
    for (int entry = 0; entry < 1024; ++entry) {
        const std::string section = std::to_string(entry);
        long long ms = 0;
        long long mv = 0;
        if (!iniNumber(document, section, "ms", ms) || !iniNumber(document, section, "mv", mv) || ms < 0 || mv < 0 ||
            ms > INT32_MAX || mv > UINT32_MAX) {
            break;
        }
        log[static_cast<int32_t>(ms)] = static_cast<uint32_t>(mv);
    }
    return log;
}

void MotorizedLens::updateMechStepLog(int32_t measured, uint32_t moves) {
    if (measured <= 0) {
        return;
    }
    auto log = readMechStepLog();
    if (log.empty() || log.rbegin()->first < measured) {
        log[measured] = moves;
    }
    const int fd = DeviceAccess::Open(MechStepLogPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        LENS_ERROR("<updateMechStepLog> Cannot write back %s [%d:%s]!", MechStepLogPath, errno, std::strerror(errno));
        return;
    }
    std::string text;
    int index = 0;
    for (const auto& [ms, mv] : log) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "[%d]\nms=%d\nmv=%u\n", index++, ms, mv);
        text += entry;
    }
    if (!motorized_lens::writeAll(fd, text)) {
        LENS_ERROR("<updateMechStepLog> Error writing to %s [%d:%s]!", MechStepLogPath, errno, std::strerror(errno));
    }
    ::fsync(fd);
    DeviceAccess::Close(fd);
}

bool MotorizedLens::statusFlags(bool& encoderWorking, uint16_t& focusErrors) {
    using namespace motorized_lens;
    uint8_t status[StatusSize] = {};
    if (!readStatus(status, "isEncoderWorking")) {
        return false;
    }
    encoderWorking = field<uint8_t>(status, StatusEncoderWorking) == 1;
    if (!readStatus(status, "getFocusErrors")) {
        return false;
    }
    focusErrors = field<uint16_t>(status, StatusFocusErrors);
    return true;
}

bool MotorizedLens::updateLastRunErrorTestFile(const char* path) {
    bool encoderWorking = false;
    uint16_t focusErrors = 0;
    if (!statusFlags(encoderWorking, focusErrors)) {
        LENS_ERROR("<updateLastRunErrorTestFile> Error checking status of encoder!");
        return false;
    }
    if (encoderWorking && focusErrors <= GetMaxFocusErrors()) {
        ::unlink(DeviceAccess::SystemPath(path).c_str());
        motorized_lens::syncFolder(path);
        return true;
    }
    const int fd = DeviceAccess::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%d %d %hu", static_cast<int>(totalMoves_), encoderWorking ? 1 : 0, focusErrors);
    if (!motorized_lens::writeAll(fd, text)) {
        LENS_ERROR("<updateLastRunErrorTestFile> Error writing to %s [%d:%s]!", path, errno, std::strerror(errno));
        DeviceAccess::Close(fd);
        return false;
    }
    ::fsync(fd);
    DeviceAccess::Close(fd);
    return true;
}

// ---- Moves ------------------------------------------------------------------

bool MotorizedLens::TargetSteps(uint32_t distance, uint32_t& target) const {
    if (calibrationTable_.empty()) {
        target = distance <= 381 ? distance / 2 : MaxSteps;
    } else if (!fromDistanceMmToMotorSteps(target, distance)) {
        LENS_ERROR("<lowDeviceConfigure> Error in distanceToSteps");
        return false;
    }
    if (calibMechStep_ > 0 && calibMechStep_ < measuredMechStep_ && target != 0) {
        const uint32_t wear = totalMoves_ >= wearThreshold2_ ? 2 : totalMoves_ >= wearThreshold1_ ? 1 : 0;
        const uint32_t loss = static_cast<uint32_t>(measuredMechStep_ - calibMechStep_);
        // Never below step 0.
        target -= std::min({wear, loss, target});
    }
    return true;
}

bool MotorizedLens::configureMotor(uint32_t target) {
    using namespace motorized_lens;
    if (fd_ < 0) {
        LENS_ERROR("<configureMotor> Motor file descriptor not opened");
        return false;
    }
    bool withoutEncoder = false;
    bool homed = false;
    for (;;) {
        uint8_t status[StatusSize] = {};
        if (!readStatus(status, nullptr)) {
            LENS_ERROR("<configureMotor> Failed retrieving status");
            return false;
        }
        const int32_t position = field<int32_t>(status, StatusSteps);
        if (static_cast<uint32_t>(position) > MaxSteps) {
            LENS_ERROR("<configureMotor> Current step position is %d!", position);
            if (homed) {
                LENS_ERROR("<configureMotor> Abort configuration!");
                return false;
            }
            doMotorHoming();
            homed = true;
            withoutEncoder = true;
            continue;
        }
        const uint32_t direction = static_cast<uint32_t>(position) < target ? 1 : 0;
        if (!setValue(SMOTOR_IOCTL_SET_DIRECTION, "SMOTOR_IOCTL_SET_DIRECTION", direction)) {
            LENS_ERROR("<configureMotor> Failed to set motor device direction");
            return false;
        }
        const uint32_t steps = direction == 1 ? target - static_cast<uint32_t>(position)
                                              : static_cast<uint32_t>(position) - target;
        if (!withoutEncoder && IsEncoderWorking()) {
            uint32_t value = steps;
            if (DeviceAccess::Ioctl(fd_, SMOTOR_IOCTL_SET_MOVE_SECURE, &value) != 0) {
                LENS_ERROR("<configureMotor> Failed to move motor in a secure way! Trying without encoder.");
                withoutEncoder = true;
                continue;
            }
        } else if (!setValue(SMOTOR_IOCTL_SET_MOVE, "SMOTOR_IOCTL_SET_MOVE", steps)) {
            LENS_ERROR("<configureMotor> Failed to move motor to steps %u! Error!", target);
            return false;
        }
        if (steps > 0 && movedCallback_ != nullptr) {
            movedCallback_(movedArgument_);
        }
        return true;
    }
}

bool MotorizedLens::applyConfiguration(const HalNs::Configuration* configuration, bool force) {
    if (!built_) {
        LENS_ERROR("<applyConfiguration> Device not built!");
        return false;
    }
    const auto* wanted = dynamic_cast<const Lens::MotorizedLens::Configuration*>(configuration);
    if (wanted == nullptr || !CheckConfiguration(wanted)) {
        LENS_ERROR("<applyConfiguration> Configuration wrong!");
        return false;
    }
    if (configurationValid_ && wanted->Equals(currentConfiguration_) && !force) {
        return true;
    }
    configurationValid_ = false;
    bool done = false;
    if (opened_) {
        if (!force && wanted->ReadingDistance == currentConfiguration_.ReadingDistance) {
            currentConfiguration_ = *wanted;
            configurationValid_ = true;
            return true;
        }
        uint32_t target = 0;
        if (TargetSteps(wanted->ReadingDistance, target)) {
            done = configureMotor(target);
            if (!done) {
                LENS_ERROR("<lowDeviceConfigure> Failed configuring: motor move failed.");
            }
        }
    } else {
        LENS_ERROR("<lowDeviceConfigure> Failed configuring: motor move failed.");
    }
    if (!done) {
        LENS_ERROR("<localApplyConfiguration> lowDeviceConfigure() failed!");
        LENS_ERROR("<applyConfiguration> applyNewConfiguration() failed!");
        return false;
    }
    currentConfiguration_ = *wanted;
    configurationValid_ = true;
    return true;
}

// ---- Conversions --------------------------------------------------------------
// All in single precision, as the calibration was computed.

float MotorizedLens::focalConstant() const { return hardwareInfo_->LensFocalCode == 2 ? 6.98f : 11.27f; }

namespace motorized_lens {
namespace {
float image(float focal, float x) {
    const float numerator = focal * x;
    const float denominator = x - focal;
    return numerator / denominator;
}
}  // namespace
}  // namespace motorized_lens

bool MotorizedLens::fromDistanceMmToMotorSteps(uint32_t& steps, uint32_t distance) const {
    using namespace motorized_lens;
    if (calibrationTable_.empty()) {
        LENS_ERROR("<fromDistanceMmToMotorSteps> Calibration table is void!");
        steps = 0;
        return false;
    }
    const auto& range = hardwareInfo_->AllowedReadingDistance;
    distance = std::clamp(distance, range.Min, std::max(range.Min, range.Max));
    const uint32_t key = distance * 100;
    const auto exact = calibrationTable_.find(key);
    if (exact != calibrationTable_.end()) {
        steps = exact->second.Steps;
        return true;
    }
    if (key > calibrationTable_.rbegin()->first) {
        steps = calibrationTable_.rbegin()->second.Steps;
        return true;
    }
    if (key < calibrationTable_.begin()->first) {
        steps = calibrationTable_.begin()->second.Steps;
        return true;
    }
    const auto above = calibrationTable_.upper_bound(key);
    const auto below = std::prev(above);
    const uint32_t x1 = below->first;
    const uint32_t x2 = above->first;
    if (x1 == x2) {
        LENS_ERROR("<fromDistanceMmToMotorSteps> Inconsistent calibration table (x1 == x2)!");
        steps = 0;
        return false;
    }
    const int32_t s1 = static_cast<int32_t>(below->second.Steps);
    const int32_t s2 = static_cast<int32_t>(above->second.Steps);
    const float focal = focalConstant();
    const float img1 = image(focal, static_cast<float>(x1));
    const float img2 = image(focal, static_cast<float>(x2));
    const float slope = (img1 - img2) / static_cast<float>(s1 - s2);
    const float target = static_cast<float>(key);
    for (int32_t i = 0; i < s1 - s2; ++i) {
        const float a = image(focal, img1 - slope * static_cast<float>(i));
        const float b = image(focal, img1 - slope * static_cast<float>(i + 1));
        if (a <= target && target <= b) {
            steps = static_cast<uint32_t>(std::fabs(target - a) > std::fabs(target - b) ? s1 - i - 1 : s1 - i);
            return true;
        }
    }
    LENS_ERROR("<fromDistanceMmToMotorSteps> Distance not found into calibration table!");
    steps = 0;
    return false;
}

bool MotorizedLens::fromMotorStepsToDistanceMm(uint32_t& distance, uint32_t steps) const {
    using namespace motorized_lens;
    if (calibrationTable_.empty()) {
        LENS_ERROR("<fromMotorStepsToDistanceMm> Calibration table is void!");
        distance = 0;
        return false;
    }
    const auto& range = hardwareInfo_->AllowedReadingDistance;
    const uint32_t high = std::max(range.Min, range.Max);
    const auto& first = *calibrationTable_.begin();
    const auto& last = *calibrationTable_.rbegin();
    if (steps < last.second.Steps) {
        distance = std::clamp(last.first / 100, range.Min, high);
        return true;
    }
    if (steps > first.second.Steps) {
        distance = std::clamp(first.first / 100, range.Min, high);
        return true;
    }
    auto lower = calibrationTable_.begin();
    auto upper = calibrationTable_.end();
    if (steps == first.second.Steps) {
        upper = std::next(lower);
        if (upper == calibrationTable_.end()) {
            distance = std::clamp(first.first / 100, range.Min, high);
            return true;
        }
    } else {
        for (auto row = calibrationTable_.begin(); row != calibrationTable_.end(); ++row) {
            if (row->second.Steps <= steps) {
                upper = row;
                break;
            }
        }
        if (upper != calibrationTable_.end() && upper != calibrationTable_.begin()) {
            lower = std::prev(upper);
        }
    }
    if (upper == calibrationTable_.end() || lower->first == upper->first) {
        LENS_ERROR("<fromMotorStepsToDistanceMm> Inconsistent calibration table (x1 == x2)!");
        distance = 0;
        return false;
    }
    const float focal = focalConstant();
    const float img1 = image(focal, static_cast<float>(lower->first));
    const float img2 = image(focal, static_cast<float>(upper->first));
    const int32_t s1 = static_cast<int32_t>(lower->second.Steps);
    const int32_t s2 = static_cast<int32_t>(upper->second.Steps);
    // Rows with equal steps would divide zero by zero; the position is the first row's.
    float t = img1;
    if (s1 != s2) {
        const float scaled = static_cast<float>(s1 - static_cast<int32_t>(steps)) * (img1 - img2);
        t = img1 - scaled / static_cast<float>(s1 - s2);
    }
    const float rounded = std::floor(image(focal, t) + 0.5f);
    const uint32_t hundredths = rounded <= 0.0f ? 0u : rounded >= 4294967040.0f ? UINT32_MAX
                                                                                 : static_cast<uint32_t>(rounded);
    distance = std::clamp(hundredths / 100, range.Min, high);
    return true;
}

std::vector<int32_t> MotorizedLens::GetSamplesForAutofocus(int32_t minimumDistance, int32_t maximumDistance,
                                                           int32_t count) {
    if (minimumDistance < 1 || maximumDistance < 1 || count < 1 || minimumDistance > maximumDistance) {
        LENS_ERROR("<GetSamplesForAutofocus> Input parameters not valid!");
        return {};
    }
    uint32_t nearSteps = 0;
    uint32_t farSteps = 0;
    if (!fromDistanceMmToMotorSteps(nearSteps, static_cast<uint32_t>(minimumDistance)) ||
        !fromDistanceMmToMotorSteps(farSteps, static_cast<uint32_t>(maximumDistance)) || farSteps > nearSteps) {
        LENS_ERROR("<GetSamplesForAutofocus> Error in fromDistanceMmToMotorSteps()!");
        return {};
    }
    const uint32_t samples = std::min(static_cast<uint32_t>(count), nearSteps - farSteps + 1);
    std::vector<uint32_t> positions;
    if (samples == 1) {
        positions.push_back((farSteps + nearSteps) / 2);
    } else {
        // Spread evenly over the span: a whole stride would leave the gap of
        // its remainder before the near end, where no sample falls.
        const uint32_t span = nearSteps - farSteps;
        for (uint32_t k = 0; k + 1 < samples; ++k) {
            positions.push_back(farSteps + static_cast<uint32_t>(uint64_t{k} * span / (samples - 1)));
        }
        positions.push_back(nearSteps);
    }
    std::vector<int32_t> distances;
    for (uint32_t position : positions) {
        uint32_t distance = 0;
        if (fromMotorStepsToDistanceMm(distance, position)) {
            distances.insert(distances.begin(), static_cast<int32_t>(distance));
        }
    }
    if (distances.size() < samples) {
        LENS_ERROR("<GetSamplesForAutofocus> Error in fromMotorStepsToDistanceMm()!");
        return {};
    }
    return distances;
}

}  // namespace IMX
}  // namespace HalNs

#undef LENS_ERROR
#undef LENS_WARN
#undef LENS_SYSTEM_ERROR
