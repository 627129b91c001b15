// Cancellation tokens: a WaitToken can be linked under another token and,
// when it fires, releases every notifier waiting on it and fires every token
// linked under it, depth first. Waiters build their notifiers on their own
// stack; nothing is allocated for a wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZIDUD.FlexibleList.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

enum class WaitTokenWaitResult : int32_t {
    Signalled = 0,
    Fail = 1,
    TimeOut = 2,
};

// Results of WaitToken::Cancel.
enum : int {
    WaitTokenCancelFired = 0,
    WaitTokenCancelAlreadyFired = 2,
};

class WaitToken : public SafeObject {
public:
    // A token's place in its source's ring of linked tokens.
    struct SourceLink : FlexibleList {
        explicit SourceLink(WaitToken* token) noexcept : owner(token) {}
        WaitToken* owner;
    };

    ~WaitToken() override;
    WaitToken(const WaitToken&) = delete;
    WaitToken& operator=(const WaitToken&) = delete;

    // Fires the token: 0 when this call fired it, 2 when it had fired already.
    int Cancel();
    // Called with the token lock held; returns with it held. Timeout in
    // microseconds: -1 without limit, 0 polls, positive bounds the wait;
    // below -1 does not wait.
    WaitTokenWaitResult Wait(long timeoutUs) ZIDUD_REQUIRES(this);
    // Detaches the linked tokens (without firing them) and leaves the source.
    void Dispose() override;

    // Whether the token has fired (read without the token lock).
    bool IsSignalled() const;
    // Whether the token stands under a source (takes the token lock).
    bool HasSource() const;

    // Token lock held: fires every linked token depth first, then releases
    // the waiting notifiers. Linked tokens are fired through WaitToken's own
    // step, never a virtual call: one may still be under construction.
    virtual void SignalLocked() ZIDUD_REQUIRES(this);
    // Token lock held: unlinks every linked token without firing it.
    virtual void DetachLinkedTokens() ZIDUD_REQUIRES(this);

    FlexibleList linkedTokens;
    SourceLink sourceLink{this};
    WaitToken* source = nullptr;
    FlexibleList notifiers;
    // Set under the token lock before the firing releases anything, so that
    // every thread it releases reads it set; readable without the lock.
    std::atomic<bool> signalled{false};

protected:
    WaitToken() noexcept;
    // Linked under source (none when null); under a source that has fired
    // the token starts signalled and unlinked.
    explicit WaitToken(WaitToken* sourceToken);

private:
    void LeaveSource(WaitToken* from);

    // Set by the constructor when the token went into its source's ring, and
    // never changed after: a token without it is in no ring, so no firing
    // source ever reaches it, and one never locked has no linked token
    // either. Such a token's disposal has nothing to detach.
    bool linkedAtBirth_ = false;
};

// The token an owner creates and fires with Cancel to stop what it started.
class WaitTokenSource : public WaitToken {
public:
    WaitTokenSource() noexcept = default;
    explicit WaitTokenSource(WaitToken* sourceToken) : WaitToken(sourceToken) {}
    ~WaitTokenSource() override = default;
};

// The token a promise wait builds on its stack under the caller's token.
class alignas(64) PromiseWaitToken : public WaitToken {
public:
    explicit PromiseWaitToken(WaitToken* sourceToken) : WaitToken(sourceToken) {}
    ~PromiseWaitToken() override = default;
};

}  // namespace VivedOzuzoveDezezazudNs
