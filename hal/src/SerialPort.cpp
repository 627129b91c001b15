// The serial ports of the board and their records.
#include <fcntl.h>
#include <libxml/xpath.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HalDeviceAccess.hpp"
#include "HalIMXSerialPort.hpp"
#include "HalRange.hpp"


namespace HalNs {

// A configuration of another type fails the cast and counts as unequal, so callers may compare
// through the base class.
bool SerialPort::Configuration::Equals(const HalNs::Configuration& other) const {
    const auto* port = dynamic_cast<const Configuration*>(&other);
    return port != nullptr && port->ElectricalInterface == ElectricalInterface;
}

namespace serial_port {
namespace {

// Every element at the relative path, in document order, as numbers; false
// when one holds no number.
bool ReadXmlNumbers(_xmlXPathContext* context, _xmlNode* node, const char* path, std::vector<uint32_t>& values) {
    // The relative path is evaluated from this node, so a path such as ./Speeds finds children of
    // the given element.
    context->node = node;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), context);
    const int count = result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr
                          ? result->nodesetval->nodeNr
                          : 0;
    // Just the count is needed, so the result goes before the loop evaluates more expressions;
    // libxml2 accepts null here.
    xmlXPathFreeObject(result);
    for (int index = 1; index <= count; ++index) {
        // XPath positions start at 1. The parentheses apply the index to the whole result in
        // document order, so the second value is read through (./Speeds)[2].
        const std::string element = "(" + std::string(path) + ")[" + std::to_string(index) + "]";
        uint32_t value = 0;
        if (!ReadXmlNumber(context, node, element.c_str(), value)) {
            return false;
        }
        values.push_back(value);
    }
    return true;
}

}  // namespace
}  // namespace serial_port

// Each read runs even after an earlier one failed, since the results are joined only at the end. A
// node without Speeds elements still succeeds, with an empty list.
bool SerialPort::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    const bool function = HalNs::HardwareInfo::ReadXml(context, node);
    char name[256];
    const bool named = ReadXmlText(context, node, "./InternalName", name, sizeof name);
    // After a failed read the buffer may hold nothing usable, so the name becomes empty instead.
    InternalName = named ? name : "";
    const bool interfaces = ReadXmlNumber(context, node, "./ElectricalInterfaces", ElectricalInterfaces);
    const bool flowControl = ReadXmlBool(context, node, "./HasHardwareFlowControl", HasHardwareFlowControl);
    // ReadXmlNumbers appends, so without this a second read would keep the old speeds too.
    Speeds.clear();
    const bool speeds = serial_port::ReadXmlNumbers(context, node, "./Speeds", Speeds);
    return function && named && interfaces && flowControl && speeds;
}

namespace IMX {

bool SerialPort::check(FunctionEnum function) { return function >= SERIAL_MAIN && function <= SERIAL_USBCDC; }

// Returns null when the function has no device name; otherwise the record is newly allocated and
// passed out as a raw pointer.
HalNs::SerialPort::HardwareInfo* SerialPort::ExtractHardwareInfo(FunctionEnum function,
                                                                 const PlatformData_IMX& platformData) {
    (void)platformData;
    const char* node = IMXMiscellaneous::Instance().GetSerialDeviceName(function);
    if (node[0] == '\0') {
        HAL_LOG_ERROR("[SerialPort:%d] <ExtractHardwareInfo> Serial port not supported!", static_cast<int>(function));
        return nullptr;
    }
    auto* info = new HalNs::SerialPort::HardwareInfo;
    info->Function = function;
    info->InternalName = node;
    // A bit mask: 7 is 1 + 2 + 4, so testConfiguration accepts all three interfaces on SERIAL_MAIN
    // and just 1 elsewhere.
    info->ElectricalInterfaces = function == SERIAL_MAIN ? 7 : 1;
    info->HasHardwareFlowControl = false;
    info->Speeds = {2, 3, 4, 5, 7, 8, 9, 11};
    return info;
}

SerialPort::SerialPort(HalNs::SerialPort::HardwareInfo* hardwareInfo, const PlatformData_IMX& platformData)
    : ConcreteDevice(ClassName, hardwareInfo, HalNs::SerialPort::Configuration(1)), platformData_(platformData) {
    // The null test comes first because the next one reads through the pointer.
    if (hardwareInfo_ == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    if (!check(hardwareInfo_->Function)) {
        RaiseConditionViolation("check(hardwareInfo_->Function) == true", __FILE__, __LINE__);
    }
}

SerialPort::~SerialPort() { opened_ = false; }

// A repeated call is logged but still succeeds, without running the base class again.
bool SerialPort::Build() {
    if (built) {
        HAL_DEVICE_ERROR(className, function(), "<Build> Device just built.");
        return true;
    }
    return ConcreteDevice::Build();
}

// Here a second call fails, unlike in Build. The flag set here is what localApplyConfiguration
// requires.
bool SerialPort::lowDeviceOpen() {
    if (opened_) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> Device just opened!");
        return false;
    }
    // The node is opened only while a setting is written.
    opened_ = true;
    return true;
}

// Exactly one known bit must be asked for, and the port must offer it: 3 is refused even with mask
// 7, and 2 is refused with mask 1.
bool SerialPort::testConfiguration(const HalNs::SerialPort::Configuration& configuration) const {
    const uint32_t wanted = configuration.ElectricalInterface;
    return (wanted == 1 || wanted == 2 || wanted == 4) && (hardwareInfo_->ElectricalInterfaces & wanted) != 0;
}

bool SerialPort::applyConfiguration(const Configuration* configuration, bool force) {
    // localApplyConfiguration has no force parameter and reads this member, so it is stored before
    // the base class runs.
    forceNext_ = force;
    return ConcreteDevice::applyConfiguration(configuration, force);
}

bool SerialPort::localApplyConfiguration(const HalNs::SerialPort::Configuration& configuration) {
    if (!opened_) {
        return false;
    }
    // Other ports have no interface to switch, so their configuration is accepted without opening
    // the node.
    if (function() != SERIAL_MAIN) {
        return true;
    }
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps the
    // open from waiting for a carrier.
    const int fd = DeviceAccess::Open(hardwareInfo_->InternalName, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (forceNext_ || configuration.ElectricalInterface != currentConfiguration.ElectricalInterface) {
        serial_rs485 rs485{};
        // Interface 1 clears the flags, which turns RS-485 mode off; 2 and 4 both use Rs485Flags.
        rs485.flags = configuration.ElectricalInterface == 1 ? 0 : Rs485Flags;
        if (DeviceAccess::Ioctl(fd, SerialSetRs485, &rs485) < 0) {
            HAL_LOG_ERROR("Error setting rs485 mode");
        }
    }
    int rts = TIOCM_RTS;
    // The result is kept in a variable so that the descriptor is closed on success and failure
    // alike.
    const bool cleared = DeviceAccess::Ioctl(fd, SerialClearModemBits, &rts) >= 0;
    DeviceAccess::Close(fd);
    return cleared;
}

}  // namespace IMX

}  // namespace HalNs
