// ZIP archives: compress and extract throughput of a mixed folder tree against
// Info-ZIP's zip -9 and unzip run as processes, and the peak memory of AddFile
// on one large file. ZUL_ZIP_BENCH_MB in the environment sets the tree size.
// Then many small entries, as a back-up carries a key/value store at its key
// limit: written with AddEntry and extracted by name, beside Python's zipfile
// doing the same in one process.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "PeakMemory.hpp"
#include "ShortRun.hpp"
#include "ZIDUD.FileUtilities.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace zip_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Builds one reproducible folder tree in a temporary place and times packing and unpacking it,
// in-process with ZipArchive and through command-line tools. The tree is made on first use and
// shared by the tree benchmarks, along with the archive bytes that the first of them leaves behind
// for extraction. Two further groups measure the memory for adding one large file and the handling
// of many tiny entries. The benchmarks are registered for one iteration, as a pass is long.
constexpr std::size_t DefaultTreeMegabytes = 50;
// 1 MB each in the short run.
const std::size_t LargeFileMegabytes = zulbench::FullOrShort<std::size_t>(64, 1);

// The short run ignores the environment. Otherwise an unset, non-numeric, negative or zero value,
// or one above 50, falls back to the default: 20 gives 20 << 20 = 20971520 bytes, while 80 gives
// the 50 MB tree.
std::size_t TreeBytes() {
    if (zulbench::ShortRun()) {
        return std::size_t{1} << 20;
    }
    const char* text = std::getenv("ZUL_ZIP_BENCH_MB");
    const long megabytes = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return (megabytes > 0 && megabytes <= 50 ? static_cast<std::size_t>(megabytes) : DefaultTreeMegabytes) << 20;
}

// The generator picks one of four kinds of data, so a tree mixes content that packs well with
// content that hardly packs. The result depends just on the generator's state and the size, so a
// fixed seed gives the same bytes again.
std::string Content(std::mt19937& rng, std::size_t size) {
    std::string out(size, '\0');
    switch (rng() % 4) {
        case 0:  // text
            for (std::size_t i = 0; i < size; ++i) {
                // The literal has 53 characters, so the index stays off its terminator. For i = 10
                // and a random 1, (70 + 1) % 53 = 18 picks the x of fox.
                out[i] = "the quick brown fox jumps over a lazy dog 0123456789\n"[(i * 7 + rng() % 3) % 53];
            }
            break;
        case 1:  // noise
            for (char& c : out) {
                c = static_cast<char>(rng());
            }
            break;
        case 2: {  // repeating records with a counter
            for (std::size_t i = 0; i < size; ++i) {
                // Each 64-byte record starts with its number in 8 bytes, low byte first. Record
                // 300 starts at i = 19200 with the bytes 44 and 1, as 300 = 256 + 44.
                out[i] = static_cast<char>((i % 64) < 8 ? (i / 64) >> ((i % 8) * 8) : i % 13);
            }
            break;
        }
        default:  // mostly zeros with sparse values, like images
            // Steps of 1 to 40 bytes. The bytes skipped keep the zeros the string was made with.
            for (std::size_t i = 0; i < size; i += 1 + rng() % 40) {
                out[i] = static_cast<char>(rng());
            }
            break;
    }
    return out;
}

// Owns the folder on disk and removes it when destroyed. Copying is disabled because two owners
// would delete the same folder.
struct Tree {
    std::string root;
    std::vector<std::string> files;  // relative paths
    std::size_t bytes = 0;
    std::string archive;  // our archive of the tree

    Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() {
        // An empty root means that no folder was made, so there is nothing to remove.
        if (!root.empty()) {
            std::system(("rm -rf '" + root + "' '" + root + ".ours.zip'").c_str());
        }
    }
};

// The inner static runs the lambda once, so later callers get the finished tree without rebuilding
// it. The tree itself is static too, so its folder lasts until the program exits.
Tree& SampleTree() {
    static Tree tree;
    static const bool made = [](Tree& t) {
        char pattern[] = "/tmp/zipbenchXXXXXX";
        t.root = ::mkdtemp(pattern);
        std::mt19937 rng(42);
        const std::size_t target = TreeBytes();
        // Stops at the first file that reaches the target, so the tree can be larger than asked by
        // part of a file. Rates use the summed sizes, not the target.
        for (int i = 0; t.bytes < target; ++i) {
            // Spreads the files over 21 folders, as 7 and 3 share no factor: file 10 goes to
            // d3/s1.
            const std::string folder = "d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3);
            FileUtilities::CreateDirectory((t.root + "/" + folder).c_str(), true);
            // One file in five has 1 to 4096 bytes; the others start at 4096 and stay below 4096 +
            // 2 MiB.
            const std::size_t size = (i % 5 == 0) ? 1 + rng() % 4096 : 4096 + rng() % (2 << 20);
            const std::string name = folder + "/f" + std::to_string(i);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement.
            std::ofstream(t.root + "/" + name, std::ios::binary) << Content(rng, size);
            t.files.push_back(name);
            t.bytes += size;
        }
        return true;
    }(tree);
    (void)made;
    return tree;
}

void RemoveFolder(const std::string& path) { std::system(("rm -rf '" + path + "'").c_str()); }

void BM_ZipArchiveCompressTree(benchmark::State& state) {
    Tree& tree = SampleTree();
    std::size_t archiveBytes = 0;
    for (auto _ : state) {
        ZipArchive archive;
        for (const std::string& name : tree.files) {
            if (!archive.AddFile(name.c_str(), (tree.root + "/" + name).c_str())) {
                state.SkipWithError("AddFile failed");
                return;
            }
        }
        SharedPtr<BytesBuffer> bytes = archive.GetBuffer();
        archiveBytes = static_cast<std::size_t>(bytes->GetLength());
        // Keeps the bytes for the extraction benchmarks, which then need not compress the tree
        // again.
        tree.archive.assign(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), archiveBytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
    state.counters["ratio"] = static_cast<double>(archiveBytes) / static_cast<double>(tree.bytes);
}
BENCHMARK(BM_ZipArchiveCompressTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ZipToolCompressTree(benchmark::State& state) {
    Tree& tree = SampleTree();
    // Lies beside the tree, not in it, so that zip does not pack its own output.
    const std::string out = tree.root + ".zip";
    for (auto _ : state) {
        // zip updates an archive that already exists, so the old one has to go for a full
        // compression to be timed.
        std::remove(out.c_str());
        if (std::system(("cd '" + tree.root + "' && zip -q -9 -r '" + out + "' .").c_str()) != 0) {
            state.SkipWithError("zip failed");
            return;
        }
    }
    struct stat st{};
    ::stat(out.c_str(), &st);
    std::remove(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
    state.counters["ratio"] = static_cast<double>(st.st_size) / static_cast<double>(tree.bytes);
}
BENCHMARK(BM_ZipToolCompressTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Uses the archive from the compression benchmark if that has run, and builds it here otherwise,
// so an extraction benchmark also works when selected alone. The file is rewritten on each call,
// and the tree's destructor removes it.
std::string EnsureArchive(Tree& tree) {
    if (tree.archive.empty()) {
        ZipArchive archive;
        for (const std::string& name : tree.files) {
            archive.AddFile(name.c_str(), (tree.root + "/" + name).c_str());
        }
        SharedPtr<BytesBuffer> bytes = archive.GetBuffer();
        tree.archive.assign(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), bytes->GetLength());
    }
    const std::string path = tree.root + ".ours.zip";
    std::ofstream(path, std::ios::binary) << tree.archive;
    return path;
}

void BM_ZipArchiveExtractTree(benchmark::State& state) {
    Tree& tree = SampleTree();
    EnsureArchive(tree);
    auto bytes = MakeShared<BytesBuffer>(tree.archive.data(), static_cast<int32_t>(tree.archive.size()));
    ZipArchive archive(bytes);
    const std::string out = tree.root + ".out";
    for (auto _ : state) {
        state.PauseTiming();
        // Deleting the earlier output is kept out of the timing, and extraction starts without old
        // files to overwrite.
        RemoveFolder(out);
        state.ResumeTiming();
        for (const std::string& name : tree.files) {
            if (archive.ExtractToFile(name.c_str(), (out + "/" + name).c_str()) != 0) {
                state.SkipWithError("ExtractToFile failed");
                return;
            }
        }
    }
    RemoveFolder(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}
BENCHMARK(BM_ZipArchiveExtractTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnzipToolExtractTree(benchmark::State& state) {
    Tree& tree = SampleTree();
    const std::string archive = EnsureArchive(tree);
    const std::string out = tree.root + ".out";
    for (auto _ : state) {
        state.PauseTiming();
        RemoveFolder(out);
        state.ResumeTiming();
        // With -o unzip overwrites without asking, so it cannot stop at a prompt. The time
        // includes starting the shell and the process.
        if (std::system(("unzip -q -o '" + archive + "' -d '" + out + "'").c_str()) != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
    }
    RemoveFolder(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}
BENCHMARK(BM_UnzipToolExtractTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peak memory above the starting point while one large file is added: the
// archive buffer (the compressed size) plus the fixed read and window buffers.
void BM_ZipArchiveAddFilePeakMemory(benchmark::State& state) {
    Tree& tree = SampleTree();
    const std::string path = tree.root + ".large";
    {
        // This block closes the stream at its end, so the whole file is written out before AddFile
        // reads it.
        std::mt19937 rng(7);
        std::ofstream file(path, std::ios::binary);
        for (std::size_t written = 0; written < (LargeFileMegabytes << 20); written += 1 << 20) {
            file << Content(rng, 1 << 20);
        }
    }
    long peak = 0;
    long archiveBytes = 0;
    for (auto _ : state) {
        // The high-water mark must be reset before the starting size is read; otherwise an earlier
        // benchmark's peak would count as this one's.
        zulbench::ResetPeakResident();
        const long start = zulbench::CurrentResident();
        ZipArchive archive;
        if (!archive.AddFile("large", path.c_str())) {
            state.SkipWithError("AddFile failed");
            // Leaves the loop instead of the function, so the large file is still removed below.
            break;
        }
        archiveBytes = archive.GetBuffer()->GetLength();
        // Read after GetBuffer, so memory needed to finish the archive is counted as well.
        peak = zulbench::PeakResident() - start;
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (LargeFileMegabytes << 20)));
    state.counters["file_MB"] = static_cast<double>(LargeFileMegabytes);
    state.counters["archive_MB"] = static_cast<double>(archiveBytes) / (1 << 20);
    state.counters["peak_extra_MB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_ZipArchiveAddFilePeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// As many entries as a back-up carries for a key/value store at its key
// limit on the simulated camera (59 134), each a short value.
const int SmallEntries = zulbench::FullOrShort<int>(59134, 2000);

// Must match the names in the Python script, key0.buf, key1.buf and so on, for both sides to store
// the same entries.
std::string SmallEntryName(int i) { return "key" + std::to_string(i) + ".buf"; }

void BM_ZipArchiveWriteSmallEntries(benchmark::State& state) {
    for (auto _ : state) {
        ZipArchive archive;
        for (int i = 0; i < SmallEntries; ++i) {
            const std::string value = "value " + std::to_string(i);
            if (!archive.AddEntry(SmallEntryName(i).c_str(),
                                  MakeShared<BytesBuffer>(value.data(), static_cast<int32_t>(value.size())))) {
                state.SkipWithError("AddEntry failed");
                return;
            }
        }
        // Inside the loop, so the time covers producing the finished archive and not just adding
        // entries.
        benchmark::DoNotOptimize(archive.GetBuffer());
    }
    state.SetItemsProcessed(state.iterations() * SmallEntries);
}
BENCHMARK(BM_ZipArchiveWriteSmallEntries)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ZipArchiveExtractSmallEntriesByName(benchmark::State& state) {
    ZipArchive writer;
    for (int i = 0; i < SmallEntries; ++i) {
        const std::string value = "value " + std::to_string(i);
        writer.AddEntry(SmallEntryName(i).c_str(), MakeShared<BytesBuffer>(value.data(), static_cast<int32_t>(value.size())));
    }
    // Opened once from the finished bytes, outside the loop, so the timing covers lookup and
    // extraction but not opening.
    ZipArchive archive(writer.GetBuffer());
    for (auto _ : state) {
        for (int i = 0; i < SmallEntries; ++i) {
            SharedPtr<BytesBuffer> out;
            // Zero means success here, unlike AddEntry, which returns true.
            if (archive.Extract(SmallEntryName(i).c_str(), out) != 0) {
                state.SkipWithError("Extract failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * SmallEntries);
}
BENCHMARK(BM_ZipArchiveExtractSmallEntriesByName)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Python's zipfile (deflate level 9) writes the same entries to memory and
// reads each back by name, in one process started per iteration.
void BM_PythonZipfileSmallEntries(benchmark::State& state) {
    // Uses single quotes throughout, because the shell command wraps the script in double quotes.
    const std::string script =
        "import io, sys, zipfile\n"
        "n = int(sys.argv[1]); out = io.BytesIO()\n"
        "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
        "    for i in range(n): z.writestr('key%d.buf' % i, 'value %d' % i)\n"
        "with zipfile.ZipFile(out) as z:\n"
        "    for i in range(n): z.read('key%d.buf' % i)\n";
    // The number after the script reaches it as sys.argv[1].
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + std::to_string(SmallEntries);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("python3 failed");
            return;
        }
    }
    // An item here is one entry both written and read back, with interpreter start included, so
    // compare it with the write and extract benchmarks taken together.
    state.SetItemsProcessed(state.iterations() * SmallEntries);
}
BENCHMARK(BM_PythonZipfileSmallEntries)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace zip_bench
