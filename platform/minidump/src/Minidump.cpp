/*
 * Writes a minidump of the crashing thread straight to an open descriptor from inside a signal
 * handler. Install registers the handler and an alternate stack and keeps the descriptor, label
 * and previous signal actions in one static Handler object. On a signal the handler passes these
 * to WriteDump, puts the previous actions back and lets the signal end the process. WriteDump
 * reserves the header and an empty directory, appends the streams through Output, which yields
 * their file offsets, and fills in the directory last. Uninstall undoes Install, and releases the
 * alternate stack only on the thread that installed it.
 */
#include "Minidump.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ZulMinidump {

namespace {

// The order matters only in that Handler::previous uses the same indexes.
constexpr int HandledSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr int SignalCount = sizeof HandledSignals / sizeof HandledSignals[0];
// Sizes the directory and goes into the header's stream count; WriteDump fills the indexes 0 to 5
// by hand, so a new stream needs both changed.
constexpr uint32_t StreamCount = 6;
constexpr size_t StackCopyLimit = 32 * 1024;
constexpr size_t AltStackSize = 64 * 1024;
constexpr uint32_t OsLinux = 0x8201;

#pragma pack(push, 1)
// The records from here to the end of the packing are written to the file byte for byte, so field
// order and width are the format itself. Fields that WriteDump does not set stay zero.
struct Header {
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t streamDirectoryRva;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint64_t flags;
};
// Where a block lies in the dump: its length and its offset from the start of the file.
struct Location {
    uint32_t dataSize;
    uint32_t rva;
};
struct DirectoryEntry {
    uint32_t streamType;
    Location location;
};
struct MemoryDescriptor {
    uint64_t startOfMemoryRange;
    Location memory;
};
struct Thread {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    Location threadContext;
};
// numberParameters stays 0, which tells a reader that no entry of exceptionInformation is in use.
struct Exception {
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint64_t exceptionRecord;
    uint64_t exceptionAddress;
    uint32_t numberParameters;
    uint32_t align;
    uint64_t exceptionInformation[15];
};
struct ExceptionStreamRecord {
    uint32_t threadId;
    uint32_t align;
    Exception exception;
    Location threadContext;
};
struct SystemInfo {
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t numberOfProcessors;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    uint8_t cpu[24];
};
#if defined(__x86_64__)
// A reader finds registers by fixed offsets: rsp is at 152 and rip at 248.
struct Context {
    uint64_t home[6];
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t cs, ds, es, fs, gs, ss;
    uint32_t eflags;
    uint64_t dr[6];
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r[8];   // r8 to r15
    uint64_t rip;
    uint8_t floatSave[512];
    uint8_t vectorRegister[26 * 16];
    uint64_t vectorControl, debugControl, lastBranchToRip, lastBranchFromRip, lastExceptionToRip,
        lastExceptionFromRip;
};
constexpr uint16_t Architecture = 9;                   // AMD64
constexpr uint32_t ContextFlags = 0x00100000u | 0x3u;  // AMD64: control and integer registers
#elif defined(__aarch64__)
// sp is iregs[31], at offset 8 + 31 * 8 = 256, and pc follows it at 264.
struct Context {
    uint32_t contextFlags;
    uint32_t cpsr;
    uint64_t iregs[33];   // x0 to x28, fp, lr, sp, pc
    uint32_t fpsr;
    uint32_t fpcr;
    uint8_t fpRegs[32 * 16];
    uint32_t bcr[8];
    uint64_t bvr[8];
    uint32_t wcr[2];
    uint64_t wvr[2];
};
constexpr uint16_t Architecture = 12;                  // ARM64
constexpr uint32_t ContextFlags = 0x00400000u | 0x3u;  // ARM64: control and integer registers
#else
#error "the minidump writer knows the x86-64 and AArch64 register sets"
#endif
#pragma pack(pop)

// The sizes a reader expects; a field added or widened by mistake stops the build here instead of
// shifting all that follows it in a dump.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(ExceptionStreamRecord) == 168);
static_assert(sizeof(SystemInfo) == 56);
#if defined(__x86_64__)
static_assert(sizeof(Context) == 1232);
#else
static_assert(sizeof(Context) == 912);
#endif

// All the handler's storage is static: nothing is allocated on a crash.
struct Handler {
    // Doubles as the installed mark: -1 means no handler, 0 or more is the descriptor to write to.
    std::atomic<int> fd{-1};
    char label[256] = {};
    struct sigaction previous[SignalCount] = {};
    stack_t previousStack = {};
    void* altStack = nullptr;
    // Set by the first thread that crashes and not cleared by the handler, since the process is
    // about to end.
    std::atomic<bool> dumping{false};
};
Handler handler;

// Writer of one dump at explicit offsets, remembering any failure.
struct Output {
    int fd;
    uint32_t end;
    bool ok;

    // Writes at the end of the dump and returns the offset where the data starts, which becomes
    // the rva of a record. pwrite leaves the descriptor's own file position alone.
    uint32_t Append(const void* data, size_t size) {
        const uint32_t at = end;
        const char* bytes = static_cast<const char*>(data);
        size_t done = 0;
        while (done < size) {
            const ssize_t wrote = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(at + done));
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            // A result of 0 counts as a failure too; trying again could loop forever.
            if (wrote <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(wrote);
        }
        // Moves on by the full size even after a failed write, so later blocks keep distinct
        // offsets; the failure shows only in ok.
        end += static_cast<uint32_t>(size);
        return at;
    }
    // Overwrites a block written earlier, by pointing end at it for one Append and then restoring
    // it.
    void Put(uint32_t at, const void* data, size_t size) {
        const uint32_t saved = end;
        end = at;
        Append(data, size);
        end = saved;
    }
    // Pads with zeros to the next multiple of 8: at 34156 it adds 4 bytes, at 104 none.
    void Align() {
        static const char zeros[8] = {};
        if (end % 8 != 0) {
            Append(zeros, 8 - end % 8);
        }
    }
};

// Copies the memory of [start, start + size) into the dump through write,
// which answers EFAULT instead of faulting on memory that is not mapped;
// the size shrinks until a copy succeeds.
Location appendMemory(Output& out, uintptr_t start, size_t size) {
    Location location{0, out.end};
    // Below 64 bytes a copy is given up, which also ends the halving.
    while (size >= 64) {
        // The system call itself, not a checking wrapper: this copies raw
        // stack memory, including what lies below the stack pointer.
        const ssize_t wrote = ::syscall(SYS_pwrite64, out.fd, start, size, static_cast<off_t>(out.end));
        // A short write is taken as it is: the bytes before the unreadable page are in the dump,
        // and dataSize says how many.
        if (wrote > 0) {
            location.dataSize = static_cast<uint32_t>(wrote);
            out.end += static_cast<uint32_t>(wrote);
            return location;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // From 32768 down to 64 this makes at most ten tries, interrupted ones aside. With 10000
        // readable bytes, 32768 and 16384 may be refused and 8192 then fits.
        size /= 2;
    }
    // Nothing could be copied: the size stays 0 and ok is untouched, so the dump goes on without a
    // stack.
    return location;
}

// Translates the kernel's saved registers into the dump's record and hands back the stack pointer
// and program counter. Without a ucontext both are 0 and the record holds only its flags, and
// WriteDump then skips the stack copy.
void fillContext(Context& context, const ucontext_t* ucontext, uintptr_t& stackPointer, uintptr_t& pc) {
    std::memset(&context, 0, sizeof context);
    context.contextFlags = ContextFlags;
    stackPointer = 0;
    pc = 0;
    if (ucontext == nullptr) {
        return;
    }
#if defined(__x86_64__)
    const greg_t* g = ucontext->uc_mcontext.gregs;
    context.rax = g[REG_RAX];
    context.rcx = g[REG_RCX];
    context.rdx = g[REG_RDX];
    context.rbx = g[REG_RBX];
    context.rsp = g[REG_RSP];
    context.rbp = g[REG_RBP];
    context.rsi = g[REG_RSI];
    context.rdi = g[REG_RDI];
    const int high[8] = {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 8; ++i) {
        context.r[i] = g[high[i]];
    }
    context.rip = g[REG_RIP];
    context.eflags = static_cast<uint32_t>(g[REG_EFL]);
    // The kernel packs three selectors into this one value, 16 bits each: cs lowest, then gs, then
    // fs.
    const uint64_t csgsfs = g[REG_CSGSFS];
    context.cs = static_cast<uint16_t>(csgsfs & 0xffff);
    context.gs = static_cast<uint16_t>((csgsfs >> 16) & 0xffff);
    context.fs = static_cast<uint16_t>((csgsfs >> 32) & 0xffff);
    // The floating-point state is reached through a pointer that can be null; the record's fields
    // then stay zero.
    if (ucontext->uc_mcontext.fpregs != nullptr) {
        std::memcpy(context.floatSave, ucontext->uc_mcontext.fpregs, sizeof context.floatSave);
        context.mxCsr = ucontext->uc_mcontext.fpregs->mxcsr;
    }
    stackPointer = context.rsp;
    pc = context.rip;
#else
    const mcontext_t& m = ucontext->uc_mcontext;
    // Covers x0 to x30, so fp (x29) and lr (x30) land in iregs[29] and iregs[30].
    for (int i = 0; i < 31; ++i) {
        context.iregs[i] = m.regs[i];
    }
    context.iregs[31] = m.sp;
    context.iregs[32] = m.pc;
    context.cpsr = static_cast<uint32_t>(m.pstate);
    stackPointer = m.sp;
    pc = m.pc;
#endif
}

// Writes a string as the format wants it: a byte length without the terminator, then 16-bit units
// with one. "5.4" gives the length 6 followed by 8 bytes. Text beyond 127 characters is cut.
uint32_t appendUtf16String(Output& out, const char* text) {
    uint16_t units[128];
    uint32_t count = 0;
    while (text[count] != '\0' && count < 127) {
        // Each byte becomes one unit. The cast keeps bytes above 0x7F from being sign-extended to
        // 0xFFxx where char is signed.
        units[count] = static_cast<unsigned char>(text[count]);
        ++count;
    }
    units[count] = 0;
    const uint32_t bytes = count * 2;
    const uint32_t at = out.Append(&bytes, sizeof bytes);
    out.Append(units, (count + 1) * 2);
    return at;
}

// Runs on the crashing thread with all handled signals blocked. The first thread in writes the
// dump; after that the previous actions must be back before the handler returns, or the repeated
// fault would land here again.
void handleSignal(int signal, siginfo_t* info, void* context) {
    bool expected = false;
    if (!handler.dumping.compare_exchange_strong(expected, true)) {
        // Another thread is writing the dump; it ends the process.
        for (;;) {
            const timespec pause{1, 0};
            ::nanosleep(&pause, nullptr);
        }
    }
    // -1 is possible while Install or Uninstall is halfway; the signal then goes on to the
    // previous action without a dump.
    const int fd = handler.fd.load();
    if (fd >= 0) {
        WriteDump(fd, signal, info, static_cast<const ucontext_t*>(context), handler.label);
    }
    // Let the signal end the process as it would have without the handler.
    for (int i = 0; i < SignalCount; ++i) {
        ::sigaction(HandledSignals[i], &handler.previous[i], nullptr);
    }
    // Such a signal does not come back by itself, unlike a fault. It is still blocked here, so the
    // raised one stays pending until the handler returns and then meets the previous action.
    if (info != nullptr && info->si_code <= 0) {
        ::raise(signal);   // sent by a process or abort(): send again
    }
    // A fault repeats when the instruction runs again, now without us.
}

}  // namespace

// Offsets for x86-64 show the layout: header at 0, directory at 32 (6 entries of 12 bytes),
// registers at 104, stack copy at 1336, then the streams. Thread, exception and memory list refer
// to these shared blocks by offset instead of holding copies.
bool WriteDump(int fd, int signal, const siginfo_t* info, const ucontext_t* ucontext, const char* label) {
    Output out{fd, 0, true};
    // Drops an older dump, whose tail could otherwise remain behind a shorter new one. A
    // descriptor that cannot be truncated, such as a pipe, ends the call here.
    if (::ftruncate(fd, 0) != 0) {
        return false;
    }
    Header header{};
    header.signature = Signature;
    header.version = Version;
    header.streamCount = StreamCount;
    header.streamDirectoryRva = sizeof(Header);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    header.timeDateStamp = static_cast<uint32_t>(now.tv_sec);
    out.Append(&header, sizeof header);
    // Written as zeros to reserve the space; the offsets are known only once the streams are out.
    DirectoryEntry directory[StreamCount] = {};
    const uint32_t directoryRva = out.Append(directory, sizeof directory);

    const uint32_t threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
    Context context;
    uintptr_t stackPointer = 0;
    uintptr_t pc = 0;
    fillContext(context, ucontext, stackPointer, pc);
    out.Align();
    const Location contextLocation{sizeof context, out.Append(&context, sizeof context)};

    MemoryDescriptor stack{};
    if (stackPointer != 0) {
        // Also the red zone below the stack pointer.
        const uintptr_t start = stackPointer >= 128 ? stackPointer - 128 : stackPointer;
        out.Align();
        stack.memory = appendMemory(out, start, StackCopyLimit);
        stack.startOfMemoryRange = stack.memory.dataSize != 0 ? start : 0;
    }

    // Thread list: the crashing thread.
    out.Align();
    const uint32_t one = 1;
    const uint32_t threadListRva = out.Append(&one, sizeof one);
    Thread thread{};
    thread.threadId = threadId;
    thread.stack = stack;
    thread.threadContext = contextLocation;
    out.Append(&thread, sizeof thread);
    directory[0] = {ThreadListStream, {sizeof one + sizeof thread, threadListRva}};

    // Exception.
    ExceptionStreamRecord exception{};
    exception.threadId = threadId;
    exception.exception.exceptionCode = static_cast<uint32_t>(signal);
    if (info != nullptr) {
        exception.exception.exceptionFlags = static_cast<uint32_t>(info->si_code);
        // si_addr has a meaning for these faults. In a signal sent by a process the same bytes
        // hold the sender's ids, so the program counter is used instead.
        const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
        exception.exception.exceptionAddress =
            fault ? reinterpret_cast<uintptr_t>(info->si_addr) : static_cast<uint64_t>(pc);
    } else {
        exception.exception.exceptionAddress = pc;
    }
    exception.threadContext = contextLocation;
    directory[1] = {ExceptionStream, {sizeof exception, out.Append(&exception, sizeof exception)}};

    // System information, with the kernel's release and version as its text.
    SystemInfo system{};
    system.processorArchitecture = Architecture;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The field is one byte: a failed query (-1) or 256 and more, which would wrap, is stored as
    // 1.
    system.numberOfProcessors = static_cast<uint8_t>(processors > 0 && processors < 256 ? processors : 1);
    system.platformId = OsLinux;
    utsname names{};
    char version[128] = {};
    if (::uname(&names) == 0) {
        unsigned major = 0, minor = 0, patch = 0, digits = 0;
        unsigned* parts[3] = {&major, &minor, &patch};
        // digits counts the dots passed. "5.15.0-91" gives 5, 15 and 0 and stops at the dash;
        // "6.1" leaves the patch at 0.
        for (const char* c = names.release; *c != '\0' && digits < 3; ++c) {
            if (*c >= '0' && *c <= '9') {
                *parts[digits] = *parts[digits] * 10 + static_cast<unsigned>(*c - '0');
            } else if (*c == '.') {
                ++digits;
            } else {
                break;
            }
        }
        system.majorVersion = major;
        system.minorVersion = minor;
        system.buildNumber = patch;
        size_t used = 0;
        for (const char* part : {static_cast<const char*>(names.release), " ", static_cast<const char*>(names.version)}) {
            // Keeps the last byte zero, so at most 127 characters remain, as many as
            // appendUtf16String takes.
            for (; *part != '\0' && used + 1 < sizeof version; ++part) {
                version[used++] = *part;
            }
        }
    }
    // Written once to fix its place and again below, when the offset of the text that follows it
    // is known.
    const uint32_t systemRva = out.Append(&system, sizeof system);
    directory[2] = {SystemInfoStream, {sizeof system, systemRva}};
    system.csdVersionRva = appendUtf16String(out, version);
    out.Put(systemRva, &system, sizeof system);

    // Memory list: the stack copy.
    out.Align();
    // The list points at the bytes already copied for the thread's stack; without a copy it is a
    // count of 0 and the stream is 4 bytes long.
    const uint32_t memoryCount = stack.memory.dataSize != 0 ? 1 : 0;
    const uint32_t memoryListRva = out.Append(&memoryCount, sizeof memoryCount);
    if (memoryCount != 0) {
        out.Append(&stack, sizeof stack);
    }
    directory[3] = {MemoryListStream, {static_cast<uint32_t>(sizeof memoryCount + memoryCount * sizeof stack),
                                       memoryListRva}};

    // The memory maps as the kernel lists them.
    const uint32_t mapsRva = out.end;
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        // Static, to keep 4 KiB off the handler's 64 KiB stack.
        static char chunk[4096];
        ssize_t got = 0;
        while ((got = ::read(maps, chunk, sizeof chunk)) > 0) {
            out.Append(chunk, static_cast<size_t>(got));
        }
        ::close(maps);
    }
    // The kernel does not tell the length beforehand, so it is measured from what was appended. If
    // the maps cannot be opened, the stream is present with size 0.
    directory[4] = {LinuxMapsStream, {out.end - mapsRva, mapsRva}};

    // The label as the comment.
    const char* text = label != nullptr ? label : "";
    const size_t labelLength = ::strnlen(text, 255);
    const uint32_t labelRva = out.Append(text, labelLength);
    const char zero = 0;
    out.Append(&zero, 1);
    directory[5] = {CommentStreamA, {static_cast<uint32_t>(labelLength + 1), labelRva}};

    out.Put(directoryRva, directory, sizeof directory);
    ::fsync(fd);
    return out.ok;
}

// Takes effect in steps that are each undone if a later one fails: label, alternate stack, then
// the signals. The caller must keep fd open until Uninstall, since only its number is stored.
bool Install(int fd, const char* label) {
    // A second installation would save handleSignal itself as the previous action, and a crash
    // would then never reach the original one.
    if (fd < 0 || handler.fd.load() >= 0) {
        return false;
    }
    const size_t length = label != nullptr ? ::strnlen(label, sizeof handler.label - 1) : 0;
    std::memcpy(handler.label, label != nullptr ? label : "", length);
    handler.label[length] = '\0';

    // An alternate stack, so that a stack overflow can still be written.
    void* altStack = ::mmap(nullptr, AltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (altStack == MAP_FAILED) {
        return false;
    }
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = AltStackSize;
    if (::sigaltstack(&stack, &handler.previousStack) != 0) {
        ::munmap(altStack, AltStackSize);
        return false;
    }
    handler.altStack = altStack;

    struct sigaction action {};
    action.sa_sigaction = handleSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Blocks the other handled signals too while a dump is written; one arriving on the same
    // thread would enter the handler again and sleep forever in its waiting branch.
    sigemptyset(&action.sa_mask);
    for (int signal : HandledSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int i = 0; i < SignalCount; ++i) {
        if (::sigaction(HandledSignals[i], &action, &handler.previous[i]) != 0) {
            // Only the signals before i were changed, so only those are put back.
            for (int j = 0; j < i; ++j) {
                ::sigaction(HandledSignals[j], &handler.previous[j], nullptr);
            }
            ::sigaltstack(&handler.previousStack, nullptr);
            ::munmap(altStack, AltStackSize);
            handler.altStack = nullptr;
            return false;
        }
    }
    handler.dumping.store(false);
    // Stored last, when the label, stack and saved actions that a dump relies on are in place.
    handler.fd.store(fd);
    return true;
}

void Uninstall() {
    if (handler.fd.load() < 0) {
        return;
    }
    for (int i = 0; i < SignalCount; ++i) {
        ::sigaction(HandledSignals[i], &handler.previous[i], nullptr);
    }
    handler.fd.store(-1);
    // The alternate stack belongs to the thread that installed the handler.
    stack_t current{};
    // Unmapping it while another thread still has it registered would leave that thread a handler
    // stack without memory, so on any other thread the mapping stays.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == handler.altStack) {
        ::sigaltstack(&handler.previousStack, nullptr);
        ::munmap(handler.altStack, AltStackSize);
    }
    handler.altStack = nullptr;
}

bool IsInstalled() { return handler.fd.load() >= 0; }

}  // namespace ZulMinidump
