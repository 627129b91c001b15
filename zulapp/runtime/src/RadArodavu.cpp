// RadArodavu: one wrapper at a time, handed out under "RadArodavuMutex".
#include "RadArodavu.hpp"

#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WeakPtr;

namespace rad_arodavu {
namespace {

struct CurrentWrapper {
    VivedOzuzoveDezezazudNs::Threading::Mutex mutex{"RadArodavuMutex"};
    WeakPtr<RadArodavu> current ZIDUD_GUARDED_BY(mutex);
};

CurrentWrapper& Current() {
    // Never destroyed: a holder may drop its wrapper while statics go.
    static CurrentWrapper* const current = new CurrentWrapper();
    return *current;
}

// "RadArodavuMutex" exists before main, like the program's other named mutexes.
[[maybe_unused]] CurrentWrapper& currentAtStart = Current();

}  // namespace
}  // namespace rad_arodavu

bool RadArodavu::TryLease(SharedPtr<RadArodavu>& holder) {
    rad_arodavu::CurrentWrapper& state = rad_arodavu::Current();
    (void)state.mutex.WaitOne();
    if (state.current.IsAlive()) {
        (void)state.mutex.ReleaseMutex();
        return false;
    }
    SharedPtr<RadArodavu> created = MakeShared<RadArodavu>();
    if (!created) {
        (void)state.mutex.ReleaseMutex();
        return false;
    }
    state.current = created;
    holder = std::move(created);
    (void)state.mutex.ReleaseMutex();
    return true;
}

void RadArodavu::ResetCurrent() {
    rad_arodavu::CurrentWrapper& state = rad_arodavu::Current();
    (void)state.mutex.WaitOne();
    state.current.Reset();
    (void)state.mutex.ReleaseMutex();
}

}  // namespace ORK710_NS
