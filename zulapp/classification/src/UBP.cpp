#include "UBP.hpp"

namespace ORK710_NS {

const UBP::NeighbourOffset UBP::NeighbourOffsets[UBP::NeighbourOffsetCount] = {
    {-1, -14}, {0, -14}, {1, -14},   // reverse filler
    {-1, -1},  {0, -1},  {1, -1},    // straight filler
    {-1, -1},  {0, -1},  {1, -1},    // single-thread filler
};

const std::string& UBP::SingleThreadSyncName() {
    static const std::string name = "SingleThreadSync";
    return name;
}

const std::string& UBP::StrightSyncName() {
    static const std::string name = "StrightSync";
    return name;
}

const std::string& UBP::ReverseSyncName() {
    static const std::string name = "ReverseSync";
    return name;
}

}  // namespace ORK710_NS
