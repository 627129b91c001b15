// Log lines (about 100 bytes, as the service calls log them) from one and from four threads
// at once, to what standard output usually is: /dev/null, a pipe that a reader drains, a
// regular file. Time per line of each thread; the four-thread cases show what the threads
// cost each other while one of them is in the system call.
#include "LogPrint.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

enum LogSink { DevNull, DrainedPipe, RegularFile };

// Standard output on the sink from the first thread's set-up to its tear-down.
struct LogSinkRun {
    int saved = -1;
    int write = -1;
    int read = -1;
    std::string file;
    std::thread reader;

    bool Open(LogSink sink)
    {
        if (sink == DevNull) {
            write = open("/dev/null", O_WRONLY | O_CLOEXEC);
        } else if (sink == DrainedPipe) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                return false;
            }
            read = ends[0];
            write = ends[1];
            reader = std::thread([this] {
                char chunk[65536];
                while (::read(read, chunk, sizeof(chunk)) > 0) {
                }
            });
        } else {
            file = "/tmp/logprint-bench-XXXXXX";
            write = mkstemp(file.data());
        }
        if (write < 0) {
            return false;
        }
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        return dup2(write, STDOUT_FILENO) >= 0;
    }

    void Close()
    {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(write);
        if (reader.joinable()) {
            reader.join();
            close(read);
        }
        if (!file.empty()) {
            unlink(file.c_str());
        }
    }
};

LogSinkRun logSinkRun;

void BM_LogPrint(benchmark::State &state)
{
    if (state.thread_index() == 0 && !logSinkRun.Open(static_cast<LogSink>(state.range(0)))) {
        state.SkipWithError("the sink cannot be opened");
    }
    const std::string padding(60, 'p');
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LogPrint("%s: Start call to %s %d", "Configuration Interface", padding.c_str(), ++n));
    }
    if (state.thread_index() == 0) {
        logSinkRun.Close();
    }
}
BENCHMARK(BM_LogPrint)
    ->ArgName("sink")
    ->Arg(DevNull)
    ->Arg(DrainedPipe)
    ->Arg(RegularFile)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

} // namespace
