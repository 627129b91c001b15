// The owned host names from the device identity.
#include "OwnedHostNames.hpp"

#include <algorithm>
#include <cctype>

#include "ReservedArea.hpp"

namespace ORK710_NS {

namespace owned_host_names {
namespace {

// Copies by the stated length, so no terminator is needed. A string without an instance becomes an
// empty one.
std::string Text(const VivedOzuzoveDezezazudNs::String& text) {
    return text.IsInstanced() && text.Length() > 0 ? std::string(text.GetBuffer(), static_cast<size_t>(text.Length()))
                                                   : std::string();
}

// Tells whether DNS can carry the name: at most maxLength bytes in all, and 1 to 63 bytes in each
// label between dots. "a..b" fails at its second label, where start and dot are both 2; a trailing
// dot fails in the same way.
bool Carried(const std::string& name, size_t maxLength) {
    if (name.empty() || name.size() > maxLength) {
        return false;
    }
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const size_t length = (dot == std::string::npos ? name.size() : dot) - start;
        if (length == 0 || length > 63) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

}  // namespace
}  // namespace owned_host_names

std::string LowerCase(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::vector<std::string> OwnedHostNames(size_t maxLength) {
    using namespace owned_host_names;
    const std::string family = LowerCase(Text(ReservedArea::PublicFamilyName()));
    const std::string serial = LowerCase(Text(ReservedArea::SerialNumber()));
    std::vector<std::string> names;
    // Order is most specific first: family "Pump" and serial "A12" give "pump-a12", then "pump",
    // then the board name. Without a family the serial stands alone, and the empty second
    // candidate is dropped by Carried. Lower case makes the duplicate check ignore case.
    for (const std::string& candidate : {family.empty() ? serial : family + "-" + serial, family,
                                         LowerCase(Text(ReservedArea::BoardName()))}) {
        if (Carried(candidate, maxLength) && std::find(names.begin(), names.end(), candidate) == names.end()) {
            names.push_back(candidate);
        }
    }
    return names;
}

}  // namespace ORK710_NS
