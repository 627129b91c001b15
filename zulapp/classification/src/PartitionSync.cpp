/*
 * Gives each synchronisation type its name by returning the matching string that UBP holds for it.
 */
#include "PartitionSync.hpp"

#include "UBP.hpp"

namespace ORK710_NS {

const std::string& SingleThreadSync::GetName() const { return UBP::SingleThreadSyncName(); }
const std::string& LockLessSyncStright::GetName() const { return UBP::StrightSyncName(); }
const std::string& LockLessSyncReverse::GetName() const { return UBP::ReverseSyncName(); }

}  // namespace ORK710_NS
