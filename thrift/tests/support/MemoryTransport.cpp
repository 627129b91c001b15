/*
 * Serves reads from the base class's window and appends writes to a string, so neither waits and
 * the tokens go unused; a null pointer or a count below 1 gives -1.
 */
#include "MemoryTransport.hpp"

namespace thrifttest {

using VivedOzuzoveDezezazudNs::WaitToken;

int32_t MemoryTransport::ReadBytes(uint8_t* destination, int32_t count, WaitToken*) {
    return destination == nullptr || count <= 0 ? -1 : TakeFromWindow(destination, count);
}

int32_t MemoryTransport::WriteBytes(const uint8_t* source, int32_t count, WaitToken*) {
    if (source == nullptr || count <= 0) {
        return -1;
    }
    written.append(reinterpret_cast<const char*>(source), static_cast<size_t>(count));
    return count;
}

bool MemoryTransport::Flush(WaitToken*) {
    ++flushes;
    if (clearOnFlush) {
        written.clear();
    }
    return true;
}

}  // namespace thrifttest
