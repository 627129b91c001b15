/*
 * Keeps a shared interface open while it has users and closes it at once or after a delay when the
 * last one leaves. A guard adds a user when built and ends it when destroyed. The count also holds
 * the Closed mark, which is final: a closed session takes no new user.
 */
#include "WebSessions.hpp"

#include "ConfigurationInterface.hpp"
#include "TimerBio.h"
#include "ZIDUD.Timer.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

namespace web_sessions {
namespace {
constexpr const char* SessionModule = "sources/interface/web/Session";
}
}  // namespace web_sessions

template <class Interface>
Session<Interface>::Session(const std::string& key, const SharedPtr<Interface>& configuration, CloseHandler& handler)
    : handler_(handler), key_(key), interface_(configuration) {}

template <class Interface>
Session<Interface>::~Session() = default;

template <class Interface>
void Session<Interface>::AddUser() {
    SafeObjectLock lock(*this);
    if (count_ == Closed) {
        RaiseConditionViolation("count != SIZE_MAX", web_sessions::SessionModule, __LINE__);
    }
    if (count_++ == 0) {
        if (const auto timer = VivedOzuzoveDezezazudNs::GetSystemTimer()) {
            (void)timer->Cancel(handler_, RawPtr(SharedPtr<Session>::FromObject(this)));
        }
    }
}

template <class Interface>
void Session<Interface>::EndUser(uint64_t closeTime) {
    const uint64_t now = TIMERBIO_GetTimeUs();
    // Holds a reference, so the session outlives the handler's call below even if the handler
    // drops its own.
    const SharedPtr<Session> self = SharedPtr<Session>::FromObject(this);
    bool closeNow = false;
    {
        SafeObjectLock lock(*this);
        // Closed by Stop while this user held it: only the reference goes.
        if (count_ == Closed) {
            return;
        }
        if (count_ == 0) {
            RaiseConditionViolation("count != SIZE_MAX && count > 0", web_sessions::SessionModule, __LINE__);
        }
        --count_;
        // The latest close time asked for wins.
        if (closeTime_ == Unset || closeTime_ < closeTime) {
            // Users leaving with 0 and 5000 give 5000 in either order. The value stays when users
            // return, so 0 closes at once only if no user has asked for a later time.
            closeTime_ = closeTime;
        }
        if (count_ == 0) {
            closeNow = closeTime_ == 0;
            if (!closeNow) {
                bool added = false;
                if (const auto timer = VivedOzuzoveDezezazudNs::GetSystemTimer()) {
                    timer->AddDelay(closeTime_, handler_, RawPtr(self), added);
                }
                // Without a timer, or when it does not take the entry, the session closes now
                // instead of staying open.
                closeNow = !added;
            }
        }
    }
    if (closeNow) {
        handler_.Invoke(RawPtr(self), static_cast<unsigned long>(now));
    }
}

// Returns true to one caller only: a session with users and one already closed both have a count
// other than 0. A user who arrived before this call therefore keeps the session open.
template <class Interface>
bool Session<Interface>::CloseIfIdle() {
    SafeObjectLock lock(*this);
    if (count_ != 0) {
        return false;
    }
    if (const auto timer = VivedOzuzoveDezezazudNs::GetSystemTimer()) {
        (void)timer->Cancel(handler_, RawPtr(SharedPtr<Session>::FromObject(this)));
    }
    count_ = Closed;
    return true;
}

// Closes even with users present; their later EndUser calls see the mark and return without
// counting.
template <class Interface>
void Session<Interface>::MarkClosed() {
    SafeObjectLock lock(*this);
    if (count_ == Closed) {
        return;
    }
    if (const auto timer = VivedOzuzoveDezezazudNs::GetSystemTimer()) {
        (void)timer->Cancel(handler_, RawPtr(SharedPtr<Session>::FromObject(this)));
    }
    count_ = Closed;
}

// Once the session is closed this returns the Closed mark, not a number of users.
template <class Interface>
uint64_t Session<Interface>::Users() {
    SafeObjectLock lock(*this);
    return count_;
}

template <class Interface>
bool Session<Interface>::IsClosed() {
    SafeObjectLock lock(*this);
    return count_ == Closed;
}

template <class Interface>
SessionGuard<Interface>::SessionGuard(const SharedPtr<Session<Interface>>& session) : session_(session) {
    if (!session_) {
        VivedOzuzoveDezezazudNs::RaiseSmartPtrViolation(VivedOzuzoveDezezazudNs::SmartPtrDetail::InstancedCheck,
                                                        __LINE__);
    }
    session_->AddUser();
}

template <class Interface>
SessionGuard<Interface>::~SessionGuard() {
    // A delay counts from the guard's end, not its creation: ending at 10000000 with a delay of
    // 2000000 gives 12000000.
    session_->EndUser(delayed_ ? TIMERBIO_GetTimeUs() + closeDelayUs_ : closeTime_);
}

template <class Interface>
Interface& SessionGuard<Interface>::GetInterface() const {
    if (!session_ || !session_->GetInterface()) {
        VivedOzuzoveDezezazudNs::RaiseSmartPtrViolation(VivedOzuzoveDezezazudNs::SmartPtrDetail::InstancedCheck,
                                                        __LINE__);
    }
    return *session_->GetInterface();
}

// The member definitions are in this source, so another interface type needs its own pair of
// instantiations here.
template class Session<ConfigurationInterface>;
template class SessionGuard<ConfigurationInterface>;

}  // namespace ORK710_NS
