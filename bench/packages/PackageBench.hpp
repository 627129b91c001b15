// Pieces shared by the package benchmarks: camera-like sample pictures, a
// package's entries unpacked as files for the peer, and the timed runs of
// a packing in memory and of Info-ZIP's zip over those files.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "ZIDUD.ZipArchive.hpp"

namespace zulbench {

// User and system seconds of the process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN): on a loaded machine the wall time of both sides
// varies with their neighbours, their processor time much less.
inline double CpuSeconds(int who) {
    rusage usage{};
    (void)getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A camera-like picture of rows x columns: shading across the field, a
// bright part with hard edges that moves from sample to sample, and a few
// levels of noise. Deflate shrinks it to about half.
inline void PaintCameraPicture(uint8_t* pixels, uint64_t rows, uint64_t columns, uint64_t sample,
                               std::mt19937& rng) {
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < columns; ++c) {
            const bool part = (r + sample * 5) % rows > rows / 4 && (r + sample * 5) % rows < rows / 2 &&
                              c > columns / 3 && c < columns / 3 * 2;
            const uint32_t shade = 40 + static_cast<uint32_t>((r + c) * 60 / (rows + columns));
            pixels[r * columns + c] = static_cast<uint8_t>((part ? shade + 120 : shade) + rng() % 6);
        }
    }
}

// The archive's entries as files in folder (made), through root/package.zip
// and unzip; false when a step fails.
inline bool UnpackAsFiles(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive>& package,
                          const std::string& root, const std::string& folder) {
    const auto archive = package ? package->GetBuffer() : decltype(package->GetBuffer())();
    if (!archive || std::system(("mkdir -p '" + folder + "'").c_str()) != 0) return false;
    std::ofstream(root + "/package.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive->UnderlyingBuffer()), archive->GetLength());
    return std::system(("cd '" + folder + "' && unzip -q '" + root + "/package.zip'").c_str()) == 0;
}

// Times pack(), which gives the package in memory, taken as the consumer
// takes it (the archive's bytes); bytes is the pixels one run packs.
template <class Pack>
void TimePacking(benchmark::State& state, Pack pack, uint64_t bytes) {
    int64_t archiveBytes = 0;
    const double cpu = CpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        const auto package = pack();
        const auto archive = package ? package->GetBuffer() : decltype(package->GetBuffer())();
        if (!archive) {
            state.SkipWithError("packing failed");
            return;
        }
        archiveBytes = archive->GetLength();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["archive_MB"] = static_cast<double>(archiveBytes) / (1 << 20);
    state.counters["cpu_s"] = (CpuSeconds(RUSAGE_SELF) - cpu) / static_cast<double>(state.iterations());
}

// Times zip with options run in folder, packing inputs into out (removed
// before each run and at the end).
inline void TimeZipTool(benchmark::State& state, const std::string& folder, const std::string& options,
                        const std::string& out, const std::string& inputs, uint64_t bytes) {
    const double cpu = CpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(out.c_str());
        state.ResumeTiming();
        if (std::system(("cd '" + folder + "' && zip " + options + " '" + out + "' " + inputs).c_str()) != 0) {
            state.SkipWithError("zip failed");
            return;
        }
    }
    std::remove(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["cpu_s"] = (CpuSeconds(RUSAGE_CHILDREN) - cpu) / static_cast<double>(state.iterations());
}

}  // namespace zulbench
