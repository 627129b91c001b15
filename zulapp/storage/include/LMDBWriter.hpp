// The thread on which every write transaction of the stores begins and ends.
// LMDB's writer lock belongs to the thread that began the transaction, and a
// modification may be made on one worker and committed or dropped on
// another: begin, commit and abort are therefore handed to this one thread,
// while the writes in between run on the caller's thread (callers serialise
// their use of a modification).
//
// An environment has one writer lock, and this thread holds it for every
// open write transaction: a second Begin on an environment whose write
// transaction is still open would wait on the thread's own lock and stop
// every store's writes for good. Such a Begin answers EBUSY at once instead;
// the caller refuses its modification and may ask again after the first
// one is committed or dropped.
#pragma once

#include <lmdb.h>

#include <vector>

#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

class LMDBWriter {
public:
    LMDBWriter();
    ~LMDBWriter();
    LMDBWriter(const LMDBWriter&) = delete;
    LMDBWriter& operator=(const LMDBWriter&) = delete;

    // LMDB's results; a writer whose thread cannot run answers EAGAIN, an
    // environment whose write transaction is still open EBUSY.
    int Begin(MDB_env* env, MDB_txn** txn);
    int Commit(MDB_txn* txn);
    void Abort(MDB_txn* txn);

private:
    enum Operation { None, BeginWrite, CommitWrite, AbortWrite, Quit };
    int Call(Operation operation, MDB_env* env, MDB_txn** txn);
    // Forgets txn's environment among those being written.
    void Finished(MDB_txn* txn);
    void Body(const VivedOzuzoveDezezazudNs::RawPtr& argument);

    // Held by a caller for its whole request: one request at a time.
    VivedOzuzoveDezezazudNs::Threading::Mutex callMutex;
    VivedOzuzoveDezezazudNs::Threading::Semaphore requested;
    VivedOzuzoveDezezazudNs::Threading::Semaphore answered;
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> thread ZIDUD_GUARDED_BY(callMutex);
    bool running ZIDUD_GUARDED_BY(callMutex) = false;
    Operation operation = None;
    MDB_env* requestEnv = nullptr;
    MDB_txn** requestTxn = nullptr;
    int result = 0;
    // Environments with an open write transaction; touched by the thread only.
    std::vector<MDB_env*> writing;
    ZIDUD_INSTANCE_DELEGATE(LMDBWriter, 1, threadTarget, Body, VivedOzuzoveDezezazudNs::RawPtr const&);
};

}  // namespace ORK710_NS
