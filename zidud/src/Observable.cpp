// EventArgs and the library's one observable instance.
#include "ZIDUD.Observable.hpp"

namespace VivedOzuzoveDezezazudNs {

EventArgs::EventArgs(const std::string& name) : name_(name), nameHash_(HashOfName(name)) {}

EventArgs::~EventArgs() = default;

void EventArgs::Dispose() {
    instanced_ = 0;
}

int32_t EventArgs::HashOfName(const std::string& name) noexcept {
    // The djb2 hash, wrapping modulo 2^32: an empty name gives 5381, "a" gives 5381 * 33 + 97 =
    // 177670.
    uint32_t hash = 5381u;
    for (const char c : name) {
        // The cast gives bytes above 127 the same hash whether char is signed or not.
        hash = hash * 33u + static_cast<unsigned char>(c);
    }
    return static_cast<int32_t>(hash);
}

template class Observable<SharedPtr<EventArgs>>;

}  // namespace VivedOzuzoveDezezazudNs
