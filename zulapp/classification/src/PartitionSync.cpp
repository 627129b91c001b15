#include "PartitionSync.hpp"

#include "UBP.hpp"

namespace ORK710_NS {

const std::string& SingleThreadSync::GetName() const { return UBP::SingleThreadSyncName(); }

}  // namespace ORK710_NS
