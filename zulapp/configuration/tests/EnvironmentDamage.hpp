// An environment record that cannot be decoded (an i32 field without its
// value), written by python3-lmdb on the committed file while the store is
// closed (no lock file shared, nothing of ours writing).
#pragma once

#include <string>

#include "FilesPaths.hpp"
#include "StorageTestSupport.h"

namespace configtest {

inline bool DamageEnvironmentRecord(const char* key) {
    const std::string script = std::string("import lmdb, sys\n"
                                           "env = lmdb.open(sys.argv[1], max_dbs=10, map_size=0xA00000, "
                                           "lock=False, sync=False)\n"
                                           "db = env.open_db(b'ENV')\n"
                                           "with env.begin(write=True, db=db) as txn:\n"
                                           "    txn.put(b'") +
                               key +
                               "', b'\\x08\\x00\\x01')\n"
                               "env.sync(True)\n"
                               "print('damaged')\n";
    const std::string out = storagetest::Shell("/usr/bin/python3 -c \"" + script + "\" '" +
                                               FilesPaths::EnvironmentFolderPath() + "' 2>&1");
    return out == "damaged\n";
}

}  // namespace configtest
