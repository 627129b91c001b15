// The serial ports: configuration (the electrical interface), hardware
// information, the interface and the base of its implementations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HalDevice.hpp"

namespace HalNs {

namespace SerialPort {

// Electrical interface bits: 1 the plain line driver, 2 and 4 RS-485.
class Configuration : public HalNs::Configuration {
public:
    Configuration() = default;
    explicit Configuration(uint32_t electricalInterface) : ElectricalInterface(electricalInterface) {}
    bool Equals(const HalNs::Configuration& other) const override;

    uint32_t ElectricalInterface = 1;
};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    HardwareInfo() : HalNs::HardwareInfo(SERIAL_AUX) {}
    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    std::string InternalName = "Unknown";   // the port's device node
    uint32_t ElectricalInterfaces = 1;      // mask of allowed interfaces
    bool HasHardwareFlowControl = false;
    std::vector<uint32_t> Speeds;           // speed codes
};

}  // namespace SerialPort

class ISerialPort : public virtual IConfigurableDevice<SerialPort::Configuration, SerialPort::HardwareInfo> {};

class BaseSerialPort
    : public ConfigurableDevice<SerialPort::Configuration, SerialPort::HardwareInfo, SerialPort::HardwareInfo>,
      public virtual ISerialPort {
public:
    using ConfigurableDevice::ConfigurableDevice;
};

}  // namespace HalNs
