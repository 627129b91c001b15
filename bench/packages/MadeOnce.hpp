// A benchmark program's fixture of files: made at the first use, kept to the
// end of the process (a Supervisor it holds is not taken down during static
// destruction), its folder removed at exit.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace zulbench {

// Fixture has Make() -> bool and a member root, the folder it made. Null,
// with the benchmark skipped with failure, when Make failed.
template <class Fixture>
Fixture* MadeOnce(benchmark::State& state, const char* failure) {
    static Fixture* const made = [] {
        Fixture* fixture = new Fixture;
        static std::string root;
        const bool ok = fixture->Make();
        root = fixture->root;
        std::atexit([] {
            if (!root.empty()) (void)std::system(("rm -rf '" + root + "'").c_str());
        });
        return ok ? fixture : nullptr;
    }();
    if (made == nullptr) state.SkipWithError(failure);
    return made;
}

}  // namespace zulbench
