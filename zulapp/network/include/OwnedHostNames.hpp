// The device's host names on the local link, shared by both name responders.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ORK710_NS {

// The text with its ASCII letters in lower case, byte by byte.
std::string LowerCase(std::string text);

// The names from the device identity, lower case, in this order: the public
// family name and the serial number joined by "-" (the serial number alone
// without a family name), the family name, the board name. A repeated name
// is owned once, and a name the wire form cannot carry (labels of 1 to 63
// bytes, at most maxLength bytes in all) is not claimed.
std::vector<std::string> OwnedHostNames(size_t maxLength);

}  // namespace ORK710_NS
