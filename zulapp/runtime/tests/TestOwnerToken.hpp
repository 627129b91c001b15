// The owner token as the runtime's tests need it: an object compared by
// identity only.
#pragma once

#include "OwnableBase.hpp"

namespace ORK710_NS {
class OwnerToken : public VivedOzuzoveDezezazudNs::SafeObject {};
}  // namespace ORK710_NS
