// An asynchronous operation (such as a name verification) that is started,
// may be cancelled, and raises completed when it has its result.
#pragma once

#include "ZIDUD.Delegate.hpp"

namespace ORK710_NS {

class IOperation {
public:
    virtual ~IOperation() = default;
    // Begins the operation; false when it cannot start.
    virtual bool Start() = 0;
    // Asks the operation to stop; false when it cannot be cancelled.
    virtual bool Cancel() = 0;
    // The operation's own state or result code.
    virtual int GetState() = 0;

    // Raised once the operation has its result.
    VivedOzuzoveDezezazudNs::Delegate completed;

protected:
    IOperation() = default;
    IOperation(const IOperation&) = delete;
    IOperation& operator=(const IOperation&) = delete;
};

}  // namespace ORK710_NS
