// The web configuration sessions: one per Client-GUID, shared by the
// "/ws/thrift" connections and the "/xhr/thrift" requests that name it. A
// session lives while it has users (guards) and, after its last user ended,
// until the latest close time one of them asked for; the close-delay handler
// of the web server then closes it and takes it out of its map.
#pragma once

#include <cstdint>
#include <string>

#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::SharedPtr;

class ConfigurationInterface;

template <class Interface>
class Session final : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    using CloseHandler = VivedOzuzoveDezezazudNs::BaseDelegate2<const RawPtr&, unsigned long>;
    // Close time not asked for yet.
    static constexpr uint64_t Unset = UINT64_MAX;
    // The user count of a closed session.
    static constexpr uint64_t Closed = UINT64_MAX;

    // handler: called with the session and the board time when its close
    // time has come (on the program's MultiDelaysTimer, or at once).
    Session(const std::string& key, const SharedPtr<Interface>& configuration, CloseHandler& handler);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& Key() const noexcept { return key_; }
    const SharedPtr<Interface>& GetInterface() const noexcept { return interface_; }

    // One more user; the pending close delay, if any, is cancelled. A closed
    // session is never found, so adding to one is a broken contract.
    void AddUser();
    // A user ends and asks that the session stay open until closeTime
    // (board microseconds; 0: close at once). On a session that Stop closed
    // it does nothing.
    void EndUser(uint64_t closeTime);
    // The close delay has come: true when the session was idle and is closed
    // now (the caller removes it from its map); false when in use again.
    bool CloseIfIdle();
    // Closed whatever its users (Stop of the web server); its pending close
    // delay is cancelled.
    void MarkClosed();

    uint64_t Users();
    bool IsClosed();

private:
    uint64_t closeTime_ ZIDUD_GUARDED_BY(this) = Unset;
    CloseHandler& handler_;
    uint64_t count_ ZIDUD_GUARDED_BY(this) = 0;
    const std::string key_;
    const SharedPtr<Interface> interface_;
};

// One connection's or request's hold on a session: a user from its making to
// its end, when it hands the session its close time.
template <class Interface>
class SessionGuard final {
public:
    // Adds a user to the session (which must not be closed).
    explicit SessionGuard(const SharedPtr<Session<Interface>>& session);
    ~SessionGuard();
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    // The session's interface; a broken contract when there is none.
    Interface& GetInterface() const;
    const SharedPtr<Session<Interface>>& GetSession() const noexcept { return session_; }

    // The close time handed over at the end: fixed (board microseconds), or
    // the end's own time plus delayUs.
    void SetCloseTime(uint64_t closeTime) noexcept {
        closeTime_ = closeTime;
        closeDelayUs_ = 0;
        delayed_ = false;
    }
    void SetCloseDelay(uint64_t delayUs) noexcept {
        closeDelayUs_ = delayUs;
        delayed_ = true;
    }

private:
    const SharedPtr<Session<Interface>> session_;
    uint64_t closeTime_ = 0;
    uint64_t closeDelayUs_ = 0;
    bool delayed_ = false;
};

extern template class Session<ConfigurationInterface>;
extern template class SessionGuard<ConfigurationInterface>;

using WebSession = Session<ConfigurationInterface>;
using WebSessionGuard = SessionGuard<ConfigurationInterface>;

}  // namespace ORK710_NS
