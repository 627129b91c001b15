// The running device state as the job store sees it. The state builds the
// running job's operative mode, so it lives in the modes library above the
// store; that library installs the factory that makes it
// (JobStorage::SetRunningStateFactory), and every JobStorage made from then
// on creates its one running state in its constructor.
//
// Lock order: the store's "Mutex" (when the caller holds it), then the
// state's mutex, then its object lock. The store's object lock is never held
// while one of these is called.
#pragma once

#include <cstdint>

#include "IDeviceState.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SharedPtr;

class Bank;
class Environment;
class JobStorage;

class IRunningJobHost : public virtual IDeviceState {
public:
    ~IRunningJobHost() override = default;

    // The last step of JobStorage::Start: the running state takes the
    // start-up bank id and builds its job (not started). bankLoaded is false
    // when the store has no environment or the bank could not be loaded; then
    // the job is not configured. Otherwise bank is the loaded bank, empty for
    // a slot without bank.
    virtual void LoadStartUpJob(uint64_t bankId, const SharedPtr<Environment>& environment, bool bankLoaded,
                                const SharedPtr<Bank>& bank) = 0;
    // After a commit or a deletion: changedBankId is the slot that changed,
    // bank its new content (empty after a deletion or a failed commit). The
    // state rebuilds its job from bank when the id is its own bank id, and
    // from its own bank loaded again otherwise.
    virtual void ReloadRunningJob(uint64_t changedBankId, const SharedPtr<Bank>& bank,
                                  const SharedPtr<Environment>& environment) = 0;
    // The bank id the running job is built from.
    virtual uint64_t CurrentBankId() = 0;
    // Replaces the running job by the one of (bankId, bank, environment),
    // under the state's own locks (after a restore to defaults).
    virtual void ReplaceRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank,
                                   const SharedPtr<Environment>& environment) = 0;
};

// Makes the running state of a new store (empty when it cannot be made).
using RunningStateFactory = void (*)(JobStorage& storage, SharedPtr<IRunningJobHost>& state);

}  // namespace ORK710_NS
