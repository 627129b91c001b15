// The log module under which the configuration interface's methods report a
// broken condition.
#pragma once

namespace ORK710_NS {

inline constexpr const char* ConfigurationModule = "ConfigurationInterface";

}  // namespace ORK710_NS
