// Commits key/value entries in a loop until it is killed: one new key per
// commit, named "k<n>", and writes each committed name to standard output
// (one line, flushed) only after its commit returned.
#include <cstdio>
#include <string>

#include "JobStorage.hpp"
#include "../StorageTestSupport.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 2;
    }
    storagetest::StartedStorage storage(argv[1]);
    std::string value(1024, 'v');
    for (unsigned long n = 0;; ++n) {
        auto update = storage->ModifyKeyValue();
        if (!update) {
            return 1;
        }
        const std::string key = "k" + std::to_string(n);
        if (!update->AddValue(key, storagetest::Bytes(key + value)) || !update->Commit(nullptr)) {
            return 1;
        }
        std::printf("%s\n", key.c_str());
        std::fflush(stdout);
    }
}
