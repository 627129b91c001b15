// The console's device report ("info"): what the device is (version, board,
// serial number, camera head) and what it runs (boot copy, packages, bank,
// state, up time).
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <map>
#include <vector>

#include "Bank.hpp"
#include "FilesPaths.hpp"
#include "HalDeviceNames.hpp"
#include "HalFunction.hpp"
#include "HalLiquidLens.hpp"
#include "HalMotorizedLens.hpp"
#include "HalStandardLens.hpp"
#include "InstalledCapsules.hpp"
#include "JobStorage.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "RunningJob.hpp"
#include "Supervisor.hpp"
#include "TelnetInterface.hpp"
#include "TimerBio.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::VersionNumber;

namespace telnet_device_report {
namespace {

// Label and condition text that Info passes to RaiseConditionViolation; the label is the same text
// that TelnetInterface.cpp uses.
constexpr const char* ReportModule = "sources/interface/TelnetInterface";
constexpr const char* InstancedCheck = "objInstanced() == true";

// The decimal form of an unsigned 32-bit value.
void FormatUnsigned(uint32_t value, std::string& text) {
    // The largest value, 4294967295, takes ten digits and a terminator, so it fits.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", value);
    text = digits;
}

std::string Unsigned(uint32_t value) {
    std::string text;
    FormatUnsigned(value, text);
    return text;
}

// Finds the lens kind by trying one interface after another; the first cast that succeeds decides
// the text. A null lens fails each cast and comes out as "Unknown", so callers need not check the
// pointer.
std::string LensLines(const HalNs::ILens* lens) {
    if (const auto* standard = dynamic_cast<const HalNs::IStandardLens*>(lens)) {
        const auto* info = standard->GetHardwareInfo();
        // A standard lens without hardware information is reported as fixed, the same as one
        // without focus adjustment.
        return info != nullptr && info->HasFocusAdjustment ? "Lens type: Manual adjustment Lens\r\n"
                                                           : "Lens type: Fixed Lens\r\n";
    }
    if (const auto* liquid = dynamic_cast<const HalNs::ILiquidLens*>(lens)) {
        std::string lines = "Lens type: Liquid Lens\r\n";
        // Missing hardware information drops only the displacement and angle lines; the
        // calibration state below is still reported.
        if (const auto* info = liquid->GetHardwareInfo()) {
            // The product with 0.1 in double precision, digits as they come
            // (3 gives 0.30000000000000004).
            char angle[64];
            std::snprintf(angle, sizeof angle, "%.17lf", static_cast<double>(info->HorizontalViewAngle) * 0.1);
            lines.append("Lens displacement: ").append(Unsigned(info->Displacement)).append("\r\n");
            lines.append("Lens horizontal view angle: ").append(angle).append("\r\n");
        }
        switch (liquid->GetCalibrationState()) {
            case HalNs::Lens::LiquidLens::NotCalibrated:
                lines.append("Liquid Lens calibration table: not calibrated\r\n");
                break;
            case HalNs::Lens::LiquidLens::Corrupted:
                lines.append("Liquid Lens calibration table: corrupted\r\n");
                break;
            case HalNs::Lens::LiquidLens::Calibrated:
                lines.append("Liquid Lens calibration table: ok\r\n");
                break;
            // A state outside the three above adds no calibration line.
            default:
                break;
        }
        return lines;
    }
    if (dynamic_cast<const HalNs::IMotorizedLens*>(lens) != nullptr) {
        return "Lens type: Motorized Lens\r\n";
    }
    return "Lens type: Unknown\r\n";
}

// Turns the illuminator's hardware information into console lines. Features are listed whether
// present or not, while modes, groups and chains appear only when marked valid or set in the mask.
std::string IlluminatorLines(const HalNs::Illuminator::HardwareInfo& info) {
    namespace Il = HalNs::Illuminator;
    std::string lines;
    lines.append("Illuminator: Model name : ").append(info.ModelName).append("\r\n");
    lines.append("Illuminator: Model release : ").append(info.ModelRelease).append("\r\n");
    lines.append("Illuminator: Part number : ").append(info.PartNumber).append("\r\n");
    lines.append("Illuminator: Serial number : ").append(info.SerialNumber).append("\r\n");
    lines.append("Illuminator: Supported HMI features: \r\n");
    const std::pair<const char*, bool> features[] = {
        {"    Green spot is ", info.IsGreenSpotPresent},   {"    Red spot is ", info.IsRedSpotPresent},
        {"    Laser aiming is ", info.IsLaserAimingPresent}, {"    Buzzer is ", info.IsBuzzerPresent},
        {"    Focusing system is ", info.IsFocusingSystemPresent},
    };
    for (const auto& [feature, present] : features) {
        lines.append(feature).append(present ? "present\r\n" : "NOT present\r\n");
    }
    lines.append("Illuminator: Supported illumination modes: ");
    // One index serves both Modes and ModeNames, so the two tables must keep the same order and
    // hold at least ModeCount entries.
    for (uint32_t mode = 0; mode < Il::ModeCount; ++mode) {
        if (info.Modes[mode].Valid) {
            lines.append(Il::ModeNames[mode]).append(" ");
        }
    }
    // Ends the line even when no mode is valid, which leaves the heading with an empty list.
    lines.append("\r\n");
    lines.append("Illuminator: Supported led groups: ");
    for (uint32_t group = 0; group < Il::GroupCount; ++group) {
        if (!info.Groups[group].Valid) {
            continue;
        }
        // Each valid group opens with its own line break and leaves its line open for the chain
        // names. The break after the loop closes the last group, or the heading itself when no
        // group is valid.
        lines.append("\r\n    ").append(Il::GroupNames[group]).append(" with chains: ");
        for (uint32_t chain = 0; chain < Il::NamedChainCount; ++chain) {
            // Bit n of the mask stands for ChainNames[n]: a mask of 5 (binary 101) lists names 0
            // and 2. Bits from NamedChainCount upwards have no name and are not shown.
            if ((info.Groups[group].LedChainsMask >> chain) & 1u) {
                lines.append(Il::ChainNames[chain]).append(" ");
            }
        }
    }
    lines.append("\r\n");
    lines.append("Illuminator: structure key = ").append(Unsigned(info.StructureKey)).append("\r\n");
    return lines;
}

// Starts from sensor 0, whose hardware information names the lens and illuminators to look up in
// the context. Without the sensor or its information there is nothing to follow, so one line
// replaces the whole section.
std::string CameraHeadSection(const HalNs::IContext& context) {
    const HalNs::ISensor* sensor = context.GetSensor(HalNs::SENSOR_0);
    if (sensor == nullptr) {
        return "No camera head available\r\n";
    }
    const HalNs::Sensor::HardwareInfo* head = sensor->GetHardwareInfo();
    if (head == nullptr) {
        return "No camera head hardware information available\r\n";
    }
    std::string section = std::string("Sensor type: ") + HalNs::Sensor::CameraHeadName(head->CameraHeadId) + "\r\n";
    section.append(LensLines(context.GetLens(head->Lens)));
    // Only the first illuminator of the head is reported. The empty test has to come first because
    // front() needs at least one element; an empty list, a null illuminator and missing
    // information all end as "Illuminator: Unknown".
    const HalNs::IIlluminator* illuminator =
        head->Illuminators.empty() ? nullptr : context.GetIlluminator(head->Illuminators.front());
    const HalNs::Illuminator::HardwareInfo* lighting =
        illuminator != nullptr ? illuminator->GetHardwareInfo() : nullptr;
    section.append(lighting != nullptr ? IlluminatorLines(*lighting) : "Illuminator: Unknown\r\n");
    return section;
}

// The map's order makes the lines sorted by name. An empty map gives empty text, so the caller's
// heading then stands alone.
std::string PackageLines(const std::map<std::string, std::string>& packages) {
    std::string lines;
    for (const auto& [name, version] : packages) {
        lines.append("    ").append(name).append(": ").append(version).append("\r\n");
    }
    return lines;
}

// Application capsules of the Current Folder by name, the first of a name
// kept; none when the listing fails (a partial list is never shown as the
// installed software).
std::map<std::string, std::string> SlotPackages(Supervisor& root) {
    CapsuleMap capsules;
    bool listed = false;
    {
        // The lock covers only the listing; the versions are formatted afterwards from the local
        // map, without holding up the Supervisor.
        SafeObjectLock lock(root);
        listed = loadOnDeviceApplicationCapsule(root, std::inserter(capsules, capsules.end()),
                                                FilesPaths::CurrentFolderPath());
    }
    std::map<std::string, std::string> packages;
    if (!listed) {
        return packages;
    }
    for (const auto& [name, capsule] : capsules) {
        // emplace leaves an existing entry alone, which is what keeps the first capsule of a name;
        // assigning with [] would keep the last.
        packages.emplace(name, capsule.version.ToString());
    }
    return packages;
}

// Boot images by their function's name, the first of a name kept; a manager
// whose version cannot be read is left out. The listing fails, and gives
// none, when the last manager's version cannot be read.
std::map<std::string, std::string> FirmwarePackages(Supervisor& root) {
    std::map<std::string, std::string> packages;
    // Held until the function returns, so the managers are queried through their raw pointers with
    // the Supervisor locked.
    SafeObjectLock lock(root);
    const std::vector<HalNs::IFirmwareManager*> managers = root.context.GetFirmwareManagers();
    for (HalNs::IFirmwareManager* manager : managers) {
        HalNs::FirmwareVersion installed;
        if (manager == nullptr || !manager->GetVersion(installed)) {
            // With managers A and B, a failure of A leaves B's entry alone in the result, while a
            // failure of B also discards what was read from A.
            if (manager == managers.back()) {
                packages.clear();
            }
            continue;
        }
        VersionNumber version;
        version.Major = static_cast<int32_t>(installed.Major);
        version.Minor = static_cast<int32_t>(installed.Minor);
        version.Patch = static_cast<int32_t>(installed.Patch);
        version.Build = installed.BuildNumber;
        version.Suffix.Assign(installed.Suffix.c_str());
        const HalNs::HardwareInfo* hardware = manager->GetHardwareInfo();
        // A manager without hardware information is filed under the name for NONE; a second one
        // like it is dropped, since that name is then taken.
        packages.emplace(HalNs::FunctionEnumName(hardware != nullptr ? hardware->Function : HalNs::NONE),
                         version.ToString());
    }
    return packages;
}

}  // namespace
}  // namespace telnet_device_report

// Gives the time since baseNs in hours, minutes and seconds; a base of zero means there is no
// start time and yields empty text. Hours are not folded into days: 90061 seconds give "25h 1m
// 1s".
std::string TelnetInterface::FormatUpTime(uint64_t nowNs, uint64_t baseNs) {
    if (baseNs == 0) {
        return "";
    }
    // The division drops the fraction of a second, and 32 bits of seconds last for about 136
    // years.
    const uint32_t seconds = static_cast<uint32_t>((nowNs - baseNs) / 1000000000u);
    char text[48];
    std::snprintf(text, sizeof text, "%uh %um %us", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    return text;
}

// Builds the report from top to bottom. The first assignment replaces whatever reply held, and the
// sections after it are appended.
void TelnetInterface::Info(const TelnetArguments&, std::string& reply) {
    SharedPtr<Supervisor> root = Root();
    reply = "\r\nApplication version: " + ReservedArea::PublicVersion().ToString() + "\r\n";
    reply.append("Board: ").append(BoardNameOf(root->context.GetDeviceGel().code)).append("\r\n");
    reply.append("Serial number: ").append(ReservedArea::SerialNumber().GetBuffer()).append("\r\n");
    reply.append("\r\nCamera head info:\r\n").append(telnet_device_report::CameraHeadSection(root->context));
    reply.append("\r\nDevice info:\r\n");

    // These are the Supervisor's start-up entries, not the map that ReadBootInfo gives to the
    // "get" commands.
    const std::map<std::string, std::string>& boot = root->StartupBootEntries();
    const auto current = boot.find("current");
    // The mere presence of "network" selects "Remote application", whatever its value. Any
    // "current" other than "Factory", such as "slotB", is shown as a user slot without its name.
    reply.append("Current boot: ")
        .append(boot.count("network") != 0 ? "Remote application" : "Standard application")
        .append(" over ")
        .append(current == boot.end()           ? "Not Available"
                : current->second == "Factory" ? "Factory slot"
                                                : "User slot")
        .append("\r\n");

    reply.append("Slot packages:\r\n")
        .append(telnet_device_report::PackageLines(telnet_device_report::SlotPackages(*root)));
    reply.append("Firmware packages:\r\n")
        .append(telnet_device_report::PackageLines(telnet_device_report::FirmwarePackages(*root)));

    SharedPtr<JobStorage> storage = root->jobStorage;
    // A missing storage becomes an empty pointer here, so the check below covers both it and a
    // running state of another type.
    SharedPtr<RunningDeviceState> running =
        storage ? storage->runningState.DynamicCast<RunningDeviceState>() : SharedPtr<RunningDeviceState>();
    SharedPtr<IDeviceState> state = root->GetCurrentState();
    if (!running || !state) {
        RaiseConditionViolation(telnet_device_report::InstancedCheck, telnet_device_report::ReportModule, __LINE__);
    }
    // The bank line and the empty-bank note are both drawn from this one snapshot, so they
    // describe the same moment.
    const RunningDeviceStateSnapshot snapshot = running->GetSnapshot();
    reply.append("Loaded bank: ")
        .append(snapshot.jobState == NotConfigured ? "Emergency" : FormatBankName(snapshot.bankId, snapshot.bank.Get()))
        .append("\r\n");
    reply.append("Status: ").append(state->GetName().GetBuffer());
    // The note needs both a successful start result and the NoBank state; either one alone adds
    // nothing.
    if (snapshot.startResult && snapshot.jobState == NoBank) {
        reply.append(" (the bank is empty: triggers are not classified)");
    }
    reply.append("\r\n");
    reply.append("SystemUp time: ")
        .append(FormatUpTime(TIMERBIO_GetRealTimeNs(), TIMERBIO_GetBaseTimeNs()))
        .append("\r\n");
}

}  // namespace ORK710_NS
