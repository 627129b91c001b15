// A range of unsigned 32-bit values with its step, as hardware information
// carries the allowed values of a setting.
#pragma once

#include <cstdint>

struct _xmlXPathContext;
struct _xmlNode;

namespace HalNs {

struct RangeU32 {
    uint32_t Min = 0;
    uint32_t Max = 0;
    uint32_t Step = 0;

    bool Contains(uint32_t value) const { return value >= Min && value <= Max; }
    // "./Min", "./Max" and "./Step" under the node at the relative path.
    bool ReadXml(_xmlXPathContext* context, _xmlNode* node, const char* path);
};

// A number at the relative path, written "0x%x" or "%u".
bool ReadXmlNumber(_xmlXPathContext* context, _xmlNode* node, const char* path, uint32_t& value);

}  // namespace HalNs
