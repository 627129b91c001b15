// The stores' write-transaction thread.
#include "LMDBWriter.hpp"

#include <algorithm>
#include <cerrno>

#include "Gos.h"
#include "LogPrint.h"

namespace ORK710_NS {

namespace Threading = VivedOzuzoveDezezazudNs::Threading;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::ResultOk;

// Both semaphores carry one request and one answer back and forth between a caller and the write
// thread.
LMDBWriter::LMDBWriter() : callMutex("Mutex"), requested("Semaphore", 0, 1), answered("Semaphore", 0, 1) {}

LMDBWriter::~LMDBWriter() {
    // Quit goes out only when the thread runs; without a thread nothing would release answered and
    // the destructor would wait for ever.
    if (running) {
        (void)Call(Quit, nullptr, nullptr);
        (void)thread->Join();
    }
}

int LMDBWriter::Begin(MDB_env* env, MDB_txn** txn) { return Call(BeginWrite, env, txn); }

int LMDBWriter::Commit(MDB_txn* txn) { return Call(CommitWrite, nullptr, &txn); }

void LMDBWriter::Abort(MDB_txn* txn) { (void)Call(AbortWrite, nullptr, &txn); }

// LMDB ties a write transaction to the thread that began it, so begin, commit and abort are handed
// to one thread. The mutex is held from the request to the read of result: the request fields hold
// a single request, and a second caller would overwrite it.
int LMDBWriter::Call(Operation requestedOperation, MDB_env* env, MDB_txn** txn) {
    Threading::MutexHold hold(callMutex);
    if (!running && requestedOperation != Quit) {
        // Started on first use, at the normal priority of the middle of the range.
        const uint32_t priority =
            GOS_PRIORITY_CLASS_NORMAL | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
        thread = MakeShared<Threading::Thread>(priority, 0x20000, "StorageWriter",
                                               GOS_get_configuration()->defaultCpuMask);
        running = thread && thread->Start(threadTarget, RawPtr()) == ResultOk;
        // A failed start leaves running false and thread empty, so the next call tries again.
        if (!running) {
            LogPrint("Storage: the write thread could not be started");
            thread.Reset();
            return EAGAIN;
        }
    }
    operation = requestedOperation;
    requestEnv = env;
    requestTxn = txn;
    (void)requested.Release();
    (void)answered.WaitOne();
    return result;
}

void LMDBWriter::Finished(MDB_txn* txn) {
    const auto it = std::find(writing.begin(), writing.end(), mdb_txn_env(txn));
    if (it != writing.end()) {
        writing.erase(it);
    }
}

void LMDBWriter::Body(const RawPtr& /*argument*/) {
    for (;;) {
        (void)requested.WaitOne();
        switch (operation) {
            case BeginWrite:
                // A second begin on the same environment would block this thread on LMDB's writer
                // lock, and the commit that ends the first could then never be served.
                if (std::find(writing.begin(), writing.end(), requestEnv) != writing.end()) {
                    result = EBUSY;
                    break;
                }
                result = mdb_txn_begin(requestEnv, nullptr, 0, requestTxn);
                if (result == MDB_SUCCESS) {
                    writing.push_back(requestEnv);
                }
                break;
            case CommitWrite:
                // The environment comes off the list first: the commit frees the transaction even
                // when it fails, and mdb_txn_env needs it alive.
                Finished(*requestTxn);
                result = mdb_txn_commit(*requestTxn);
                break;
            case AbortWrite:
                Finished(*requestTxn);
                mdb_txn_abort(*requestTxn);
                result = 0;
                break;
            // The answer is given before the return, since the destructor's Call waits for it
            // before joining.
            case Quit:
                result = 0;
                (void)answered.Release();
                return;
            case None:
                break;
        }
        (void)answered.Release();
    }
}

}  // namespace ORK710_NS
