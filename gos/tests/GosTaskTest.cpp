// Tasks: creation with Gos priorities (checked against the kernel's view of the thread),
// affinity, names, table growth, join/destroy, import of foreign threads.
#include "Gos.h"
#include "GosTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gos_task_test {

namespace {

// Starts real tasks and compares what the layer reports with what the kernel says about the same
// thread: scheduling from sched_getattr, CPUs from sched_getaffinity, the name from /proc. The
// usual path is Describe, which ties a description to a Probe, then Start, which returns once the
// entry has reported, then the checks, then Finish. A Probe must outlive its task, because the
// entry uses its semaphores until it ends. The mapping tests depend on the nice value and policy
// the process starts with, so they run again in child processes. The kernel fills KernelAttr, so
// its field order and widths must stay as they are.
struct KernelAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
};

// A task body that reports its thread and then waits until released.
struct Probe {
    // Posted once tid, self and runs are set, so a test reads them only after WaitStarted.
    sem_t started;
    // Keeps the task inside its entry while the test looks at it; a thread that had ended would
    // have no scheduling or name to read.
    sem_t release;
    std::atomic<pid_t> tid{0};
    std::atomic<GosTaskHandle> self{0};
    std::atomic<int> runs{0};
    Probe()
    {
        sem_init(&started, 0, 0);
        sem_init(&release, 0, 0);
    }
    ~Probe()
    {
        // Destroying a semaphore that a thread still waits on is undefined, so the task must have
        // ended by now.
        sem_destroy(&started);
        sem_destroy(&release);
    }
    static void Entry(void *arg)
    {
        auto *p = static_cast<Probe *>(arg);
        p->tid = static_cast<pid_t>(syscall(SYS_gettid));
        p->self = GOS_get_self_task();
        ++p->runs;
        sem_post(&p->started);
        // A signal can interrupt the wait, and without the retry the task would end before its
        // release. sem_wait is also a cancellation point, which the test that destroys a running
        // task needs.
        while (sem_wait(&p->release) != 0 && errno == EINTR) {
        }
    }
    // Uses up the single post of the entry, so a second call for the same task would wait ten
    // seconds and return false.
    bool WaitStarted()
    {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        return sem_timedwait(&started, &deadline) == 0;
    }
};

// The default mask names all 64 CPUs. The description holds the name and probe as pointers, so
// both must still exist when the task is created.
GosTaskDescription Describe(const char *name, uint32_t priority, Probe &probe, uint64_t mask = UINT64_MAX)
{
    return GosTaskDescription{name, 256 * 1024, priority, mask, &Probe::Entry, &probe};
}

// Creates a task, waits until it runs and hands it back; the caller releases and destroys it.
GosTaskHandle Start(const GosTaskDescription &d, Probe &probe)
{
    // EXPECT rather than ASSERT, because the fatal form can only be used in functions that return
    // void. After a failure the caller therefore gets whatever handle was left, possibly 0.
    GosTaskHandle h = 0;
    EXPECT_EQ(GOS_OK, GOS_task_create(&h, &d));
    EXPECT_NE(0u, h);
    EXPECT_TRUE(probe.WaitStarted());
    return h;
}

void Finish(GosTaskHandle h, Probe &probe)
{
    // Must come before the join: the entry returns only after this post, so the other order would
    // wait forever.
    sem_post(&probe.release);
    EXPECT_EQ(GOS_OK, GOS_task_join(h));
    EXPECT_EQ(GOS_OK, GOS_task_destroy(h));
}

// Returns an empty string when the thread is gone. Linux keeps at most 15 characters of a thread
// name, so longer names come back cut.
std::string CommOf(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// One row of a mapping table. {50, SCHED_RR, 53, 50} means that word 50 runs at real-time priority
// 53 and reads back as 50. The round-robin rows all add up to 103: 21 + 82, 50 + 53, 79 + 24, so a
// smaller level is more urgent.
struct MappingCase {
    uint32_t word;
    uint32_t policy;
    int value;         // real-time priority, or nice for the normal classes
    uint32_t readBack; // what GOS_task_get_priority reports
};

KernelAttr KernelAttrOf(pid_t tid)
{
    KernelAttr attr{};
    // Called by number with the structure's size, so the kernel knows how much it may fill in.
    EXPECT_EQ(0, syscall(SYS_sched_getattr, tid, &attr, sizeof(attr), 0u));
    return attr;
}

// Creates a task per case and checks the kernel's policy/priority and the read-back word,
// and that setting the word read back leaves the kernel's view as it was.
void CheckMapping(const std::vector<MappingCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << c.word);
        Probe probe;
        GosTaskHandle h = Start(Describe("mapping", c.word, probe), probe);
        const KernelAttr attr = KernelAttrOf(probe.tid.load());
        EXPECT_EQ(c.policy, attr.policy);
        // The kernel reports urgency in priority for the real-time classes and in nice for the
        // normal one, so only the matching field is compared.
        if (c.policy == SCHED_RR || c.policy == SCHED_FIFO) {
            EXPECT_EQ(static_cast<uint32_t>(c.value), attr.priority);
        } else {
            EXPECT_EQ(c.value, attr.nice);
        }
        uint32_t word = 0;
        EXPECT_EQ(GOS_OK, GOS_task_get_priority(h, &word));
        EXPECT_EQ(c.readBack, word);
        // The word read back may differ from the one given but must mean the same. Started at nice
        // 0, level 60 of the normal class runs at nice -7 and reads back as 59, which is nice -7
        // as well.
        EXPECT_EQ(GOS_OK, GOS_task_set_priority(h, word));
        const KernelAttr again = KernelAttrOf(probe.tid.load());
        EXPECT_EQ(attr.policy, again.policy);
        EXPECT_EQ(attr.priority, again.priority);
        EXPECT_EQ(attr.nice, again.nice) << "the word read back, set again, changes the nice value";
        Finish(h, probe);
    }
}

// The least urgent level runs at the nice value the process starts with, so a
// mapping has one table per starting nice. The test runs itself in child
// processes started at nice 0 and 5 (GOS_TEST_POLICY=OTHER for the normal
// class); each child checks the table of its own nice. False in a child.
bool RanInChildren(const char *test, const char *policy)
{
    // The variable is set only in the children below, and it keeps a child from starting children
    // of its own.
    if (std::getenv("GOS_TEST_CHILD") != nullptr) {
        return false;
    }
    for (int nice : {0, 5}) {
        SCOPED_TRACE(testing::Message() << "started at nice " << nice);
        const std::string filter = std::string("--gtest_filter=GosTask.") + test;
        pid_t child = fork();
        EXPECT_NE(-1, child);
        if (child == 0) {
            // Must happen before the exec, since the new program takes its starting nice from this
            // process. Going back to 0 from a higher value needs privilege; exit code 126 tells
            // this failure from a failed exec, 127.
            if (setpriority(PRIO_PROCESS, 0, nice) != 0) {
                _exit(126);
            }
            setenv("GOS_TEST_CHILD", "1", 1);
            if (policy != nullptr) {
                setenv("GOS_TEST_POLICY", policy, 1);
            }
            // Starts the test binary afresh with only the one test selected, so the layer
            // initialises under the new nice value and policy instead of keeping the parent's.
            execl("/proc/self/exe", "gos_tests", filter.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        // A child whose test is skipped also exits with 0, so a skip there does not fail the
        // parent.
        EXPECT_EQ(0, WEXITSTATUS(status)) << "the mapping failed in the child process";
    }
    return true;
}

void CheckMappingAtOwnNice(const std::vector<std::pair<int, std::vector<MappingCase>>> &tables)
{
    ASSERT_EQ(-20, GOS_get_configuration()->niceBest) << "the most urgent level is nice -20 for root";
    // getpriority can return -1 as a valid nice value, so errno, cleared beforehand, is the only
    // sign of an error.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(0, errno);
    for (const auto &[nice, cases] : tables) {
        if (nice == own) {
            CheckMapping(cases);
            // Only the table for the process's own nice applies. Falling out of the loop means
            // there is none, which fails the test rather than passing it unchecked.
            return;
        }
    }
    FAIL() << "no table for nice " << own;
}

// Added to a level, it gives the priority word for that level in the normal class.
constexpr uint32_t kNormal = GOS_PRIORITY_CLASS_NORMAL;

} // namespace

TEST(GosTask, RoundRobinMappingTable)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a child at nice 0 from a niced process needs root";
    }
    // The parent stops here once both children have finished; the rest runs only in a child.
    if (RanInChildren("RoundRobinMappingTable", nullptr)) {
        return;
    }
    if (!gostest::RoundRobinConfigured()) {
        GTEST_SKIP() << "SCHED_RR is refused here; the layer runs with the normal class";
    }
    ASSERT_EQ(1, GOS_get_configuration()->rtMin);
    ASSERT_EQ(99, GOS_get_configuration()->rtMax);
    // Levels 21 to 79 of the normal class span nice -20 to the starting nice;
    // a nice value several levels share reads back as the least of them.
    CheckMappingAtOwnNice({
        {0,
         {
             {21, SCHED_RR, 82, 21},
             {79, SCHED_RR, 24, 79},
             {50, SCHED_RR, 53, 50},
             {kNormal + 21, SCHED_OTHER, -20, kNormal + 21},
             {kNormal + 79, SCHED_OTHER, 0, kNormal + 79},
             {kNormal + 50, SCHED_OTHER, -10, kNormal + 50},
             {kNormal + 60, SCHED_OTHER, -7, kNormal + 59},
         }},
        {5,
         {
             {79, SCHED_RR, 24, 79},
             {kNormal + 21, SCHED_OTHER, -20, kNormal + 21},
             {kNormal + 79, SCHED_OTHER, 5, kNormal + 79},
             {kNormal + 50, SCHED_OTHER, -8, kNormal + 49},
             {kNormal + 60, SCHED_OTHER, -4, kNormal + 59},
         }},
    });
    // With round robin configured the default class is 0, so a bare level such as 50 is already a
    // complete word.
    EXPECT_EQ(0u, GOS_task_get_priority_class());
    EXPECT_EQ(21u, GOS_task_get_min_priority());
    EXPECT_EQ(79u, GOS_task_get_max_priority());
}

TEST(GosTask, SetPriorityAppliesToRunningTask)
{
    Probe probe;
    uint32_t initial = GOS_task_get_priority_class() + GOS_task_get_max_priority();
    GosTaskHandle h = Start(Describe("reprio", initial, probe), probe);
    // The highest level is the only one mapped to the starting nice: at nice 0, level 78 still
    // gives -1. It therefore reads back as itself, and the exact comparison below holds.
    uint32_t target = kNormal + GOS_task_get_max_priority();
    EXPECT_EQ(GOS_OK, GOS_task_set_priority(h, target));
    uint32_t word = 0;
    EXPECT_EQ(GOS_OK, GOS_task_get_priority(h, &word));
    EXPECT_EQ(target, word);
    // Level 50 is valid in itself, so it is the class part of the word that gets refused.
    std::string out = gostest::CapturedStdout([&] { EXPECT_EQ(GOS_ERROR, GOS_task_set_priority(h, 0x2000000u + 50)); });
    EXPECT_NE(std::string::npos, out.find("Input params error!"));
    Finish(h, probe);
}

TEST(GosTask, NormalPolicyMappingTable)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a child at nice 0 from a niced process needs root";
    }
    if (RanInChildren("NormalPolicyMappingTable", "OTHER")) {
        return;
    }
    // Confirms that the child really took the policy from its environment before the table is
    // compared.
    ASSERT_EQ(GOS_POLICY_OTHER, GOS_get_configuration()->policy);
    // Levels 20 to 80 of both classes span nice -20 to the starting nice.
    CheckMappingAtOwnNice({
        {0,
         {
             {20, SCHED_OTHER, -20, kNormal + 20},
             {80, SCHED_OTHER, 0, kNormal + 80},
             {50, SCHED_OTHER, -10, kNormal + 50},
             {65, SCHED_OTHER, -5, kNormal + 65},
             {kNormal + 20, SCHED_OTHER, -20, kNormal + 20},
             {kNormal + 80, SCHED_OTHER, 0, kNormal + 80},
         }},
        {5,
         {
             {20, SCHED_OTHER, -20, kNormal + 20},
             {80, SCHED_OTHER, 5, kNormal + 80},
             {50, SCHED_OTHER, -8, kNormal + 49},
             {65, SCHED_OTHER, -2, kNormal + 64},
             {kNormal + 80, SCHED_OTHER, 5, kNormal + 80},
         }},
    });
    // Both classes run under SCHED_OTHER here, so word 50 and kNormal + 50 mean the same, and both
    // read back with the normal class. Started at nice 5, level 50 lies halfway, 12.5 steps above
    // -20; the fraction is dropped, giving -8, which level 49 shares.
    EXPECT_EQ(kNormal, GOS_task_get_priority_class());
    EXPECT_EQ(20u, GOS_task_get_min_priority());
    EXPECT_EQ(80u, GOS_task_get_max_priority());
}

TEST(GosTask, InvalidWordsAreRefusedAndNeverRun)
{
    uint32_t cls = GOS_task_get_priority_class();
    uint32_t lo = GOS_task_get_min_priority(), hi = GOS_task_get_max_priority();
    // The first two words lie one step outside the valid levels; the other two carry a valid level
    // with class bits that are not accepted.
    for (uint32_t word : {cls + lo - 1, cls + hi + 1, 0x2000000u + lo, 0x80000000u + lo}) {
        SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << word);
        Probe probe;
        GosTaskDescription d = Describe("refused", word, probe);
        GosTaskHandle h = 0;
        std::string out = gostest::CapturedStdout([&] { EXPECT_EQ(GOS_ERROR, GOS_task_create(&h, &d)); });
        EXPECT_NE(std::string::npos, out.find("[GOS ERROR] GOS_task_create")) << out;
        EXPECT_NE(std::string::npos, out.find("Input params error!")) << out;
        // A refused creation leaves the handle at 0, so a caller cannot mistake it for a task.
        EXPECT_EQ(0u, h);
        EXPECT_EQ(0, probe.runs.load());
    }
    std::string out = gostest::CapturedStdout([] {
        GosTaskHandle h = 0;
        EXPECT_EQ(GOS_ERROR, GOS_task_create(&h, nullptr));
    });
    EXPECT_NE(std::string::npos, out.find("Input params error! Thread info null"));
}

// Scheduling that the kernel refuses makes the creation fail instead of handing out a
// task whose entry never runs.
TEST(GosTask, RefusedSchedulingFailsCreation)
{
    if (!gostest::RoundRobinConfigured() || geteuid() != 0) {
        GTEST_SKIP() << "needs root with SCHED_RR to drop the right to it";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the child starts afresh, without other tasks
    auto withoutRights = [] {
        rlimit none{};
        // Both steps are needed: root may use real-time classes whatever the limit says, and an
        // ordinary user may use them up to a limit above zero.
        setrlimit(RLIMIT_RTPRIO, &none);
        if (setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
        Probe probe;
        GosTaskDescription d = Describe("norights", GOS_task_get_min_priority(), probe);
        GosTaskHandle h = 0;
        int rc = GOS_task_create(&h, &d);
        // Exits with 0 only if the creation failed, the handle stayed 0 and the entry never ran.
        // Code 3 above means that the rights could not be dropped.
        _exit(rc == GOS_ERROR && h == 0 && probe.runs == 0 ? 0 : 1);
    };
    EXPECT_EXIT(withoutRights(),
        testing::ExitedWithCode(0), "");
}

TEST(GosTask, AffinityAndSystemName)
{
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    int cpu = 0;
    // Takes the first CPU this process may use instead of CPU 0, which a container or taskset may
    // have excluded.
    while (cpu < 64 && !CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    ASSERT_LT(cpu, 64);
    Probe probe;
    GosTaskHandle h = Start(Describe("TwentyCharacterName!", GOS_task_get_priority_class() + 50, probe,
                                     uint64_t{1} << cpu),
                            probe);
    cpu_set_t set;
    ASSERT_EQ(0, sched_getaffinity(probe.tid, sizeof(set), &set));
    EXPECT_EQ(1, CPU_COUNT(&set));
    EXPECT_TRUE(CPU_ISSET(cpu, &set));
    // The kernel keeps 15 of the 20 characters, while the layer returns the full name below.
    EXPECT_EQ("TwentyCharacte"
              "r",
              CommOf(probe.tid));
    char name[80];
    EXPECT_EQ(GOS_OK, GOS_task_get_name(h, name, sizeof(name)));
    EXPECT_STREQ("TwentyCharacterName!", name);
    pid_t tid = 0;
    EXPECT_EQ(GOS_OK, GOS_task_get_plat_id(h, &tid));
    EXPECT_EQ(probe.tid.load(), tid);
    EXPECT_EQ(h, probe.self.load());
    Finish(h, probe);
}

// When GOS_task_create returns, the new task already has its CPUs, its
// scheduling (set by the task itself, so with reset-on-fork) and its system
// name, wherever its creator runs: on one of the task's CPUs (the task starts
// there and widens its CPUs itself), on its only CPU, or outside its CPUs.
// Every other round the creator runs in the real-time class where it may: it
// then takes its CPU back from the task the moment the task signals its start.
// The creator keeps its own CPUs.
TEST(GosTask, CpusSchedulingAndNameAreInPlaceWhenCreateReturns)
{
    std::vector<int> cpus;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (GOS_get_process_cpu_mask() & (uint64_t{1} << cpu)) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs two CPUs";
    }
    // Single-bit masks of the first two usable CPUs; a | b names both.
    const uint64_t a = uint64_t{1} << cpus[0], b = uint64_t{1} << cpus[1];
    struct Case {
        const char *what;
        uint64_t creatorCpus;
        uint64_t mask;
    } const cases[] = {
        {"creator on the task's CPUs", a | b, a | b},
        {"creator on the task's only CPU", a, a},
        {"creator outside the task's CPUs", b, a},
        {"creator on one of the task's CPUs", b, a | b},
    };
    // A normal-class word, so SCHED_OTHER is expected whichever policy is configured.
    const uint32_t word = kNormal + GOS_task_get_max_priority();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 20; ++round) {
            Probe probe;
            GosTaskDescription d = Describe("InPlaceAtReturn", word, probe, c.mask);
            GosTaskHandle h = 0;
            uint64_t seenMask = 0;
            KernelAttr attr{};
            std::string comm;
            uint32_t readBack = 0;
            bool creatorKept = false;
            // The creator gets a thread of its own, so its CPU set and real-time class end with it
            // and do not carry over to the test's main thread.
            std::thread creator([&] {
                cpu_set_t given;
                CPU_ZERO(&given);
                for (int cpu = 0; cpu < 64; ++cpu) {
                    if (c.creatorCpus & (uint64_t{1} << cpu)) {
                        CPU_SET(cpu, &given);
                    }
                }
                // Pid 0 means the calling thread, so only the creator is moved.
                ASSERT_EQ(0, sched_setaffinity(0, sizeof(given), &given));
                creatorKept = false;
                if (round % 2 == 1) {
                    // The result is ignored on purpose: without the right to real-time scheduling
                    // the round simply runs in the normal class.
                    const sched_param realTime{sched_get_priority_min(SCHED_FIFO)};
                    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
                }
                ASSERT_EQ(GOS_OK, GOS_task_create(&h, &d));
                // Read before anything waits for the task.
                pid_t tid = 0;
                // WaitStarted must not come before these reads. It would give a late setup time to
                // finish and hide that create had returned too early.
                ASSERT_EQ(GOS_OK, GOS_task_get_plat_id(h, &tid));
                cpu_set_t set;
                ASSERT_EQ(0, sched_getaffinity(tid, sizeof(set), &set));
                for (int cpu = 0; cpu < 64; ++cpu) {
                    seenMask |= CPU_ISSET(cpu, &set) ? uint64_t{1} << cpu : 0;
                }
                ASSERT_EQ(0, syscall(SYS_sched_getattr, tid, &attr, sizeof(attr), 0u));
                EXPECT_EQ(GOS_OK, GOS_task_get_priority(h, &readBack));
                comm = CommOf(tid);
                cpu_set_t own;
                ASSERT_EQ(0, sched_getaffinity(0, sizeof(own), &own));
                creatorKept = CPU_EQUAL(&own, &given);
            });
            creator.join();
            // An ASSERT that fails inside the lambda only ends the creator thread, so the handle
            // is checked again before the task is used.
            ASSERT_NE(0u, h);
            EXPECT_EQ(c.mask, seenMask);
            EXPECT_EQ(uint32_t{SCHED_OTHER}, attr.policy);
            // Bit 0 of the flags is the kernel's reset-on-fork flag.
            EXPECT_EQ(1u, attr.flags & 1u) << "the task's own scheduling, with reset-on-fork";
            EXPECT_EQ(word, readBack);
            // The name has exactly 15 characters, so the kernel holds it uncut.
            EXPECT_EQ("InPlaceAtReturn", comm);
            EXPECT_TRUE(creatorKept) << "the creator's own CPUs are given back";
            EXPECT_TRUE(probe.WaitStarted());
            Finish(h, probe);
            // Stops at the first failing round instead of repeating the same failure through up to
            // 80 rounds.
            if (HasFailure()) {
                return;
            }
        }
    }
}

// A task runs within the CPUs the process was started on, whatever its mask
// names (taskset and a container's cpuset hold for every task); a mask with
// none of them is refused with a line that says so, and the entry never runs.
TEST(GosTask, MaskTakenWithinTheProcessCpus)
{
    const uint64_t process = GOS_get_process_cpu_mask();
    Probe probe;
    GosTaskHandle h = Start(Describe("wide", GOS_task_get_priority_class() + 50, probe, UINT64_MAX), probe);
    cpu_set_t set;
    ASSERT_EQ(0, sched_getaffinity(probe.tid, sizeof(set), &set));
    uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        mask |= CPU_ISSET(cpu, &set) ? uint64_t{1} << cpu : 0;
    }
    // The mask named all 64 CPUs, and the task got exactly those of the process.
    EXPECT_EQ(process, mask);
    Finish(h, probe);

    // Adding 1 flips the lowest clear bit and the set bits below it. For 1011 the sum is 1100, and
    // masking with the complement leaves 0100. With all 64 bits set the sum wraps to 0, which the
    // check below catches.
    const uint64_t outside = ~process & (process + 1); // the lowest CPU the process may not use
    if (outside == 0) {
        GTEST_SKIP() << "the process may use all 64 CPUs";
    }
    Probe never;
    GosTaskDescription d = Describe("outside", GOS_task_get_priority_class() + 50, never, outside);
    GosTaskHandle refused = 0;
    const std::string out = gostest::CapturedStdout([&] { EXPECT_EQ(GOS_ERROR, GOS_task_create(&refused, &d)); });
    EXPECT_EQ(0u, refused);
    EXPECT_EQ(0, never.runs.load());
    EXPECT_NE(std::string::npos, out.find("[GOS ERROR] GOS_task_create ")) << out;
    EXPECT_NE(std::string::npos, out.find("has none of the process's CPUs")) << out;
}

TEST(GosTask, NameLengthLimit)
{
    // 64 characters is the longest name accepted, and one more is refused.
    std::string longest(64, 'n'), tooLong(65, 'n');
    Probe probe;
    GosTaskHandle h = Start(Describe(longest.c_str(), GOS_task_get_priority_class() + 50, probe), probe);
    char name[80];
    EXPECT_EQ(GOS_OK, GOS_task_get_name(h, name, sizeof(name)));
    EXPECT_EQ(longest, name);
    Finish(h, probe);

    Probe refused;
    GosTaskDescription d = Describe(tooLong.c_str(), GOS_task_get_priority_class() + 50, refused);
    GosTaskHandle h2 = 0;
    std::string out = gostest::CapturedStdout([&] { EXPECT_EQ(GOS_ERROR, GOS_task_create(&h2, &d)); });
    EXPECT_NE(std::string::npos, out.find("Input params error!"));
}

TEST(GosTask, TableGrowsPastSixteenTasks)
{
    constexpr int kTasks = 40;
    // Sized once and never grown: each task holds a pointer to its element, and a Probe with its
    // semaphores cannot be moved.
    std::vector<Probe> probes(kTasks);
    std::vector<GosTaskHandle> handles;
    for (int i = 0; i < kTasks; ++i) {
        // This string is gone after each round, so the names compared below must come from the
        // layer's own copy.
        std::string name = "grow" + std::to_string(i);
        handles.push_back(Start(Describe(name.c_str(), GOS_task_get_priority_class() + 50, probes[i]), probes[i]));
    }
    std::vector<GosTaskHandle> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
    // Forty different handles, none of them 0, must reach at least 40.
    EXPECT_GE(sorted.back(), static_cast<GosTaskHandle>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(handles[i], probes[i].self.load());
        char name[16];
        EXPECT_EQ(GOS_OK, GOS_task_get_name(handles[i], name, sizeof(name)));
        EXPECT_EQ("grow" + std::to_string(i), name);
    }
    for (int i = 0; i < kTasks; ++i) {
        Finish(handles[i], probes[i]);
    }
    // The lowest freed slot is reused first.
    Probe again;
    GosTaskHandle h = Start(Describe("reuse", GOS_task_get_priority_class() + 50, again), again);
    EXPECT_EQ(sorted.front(), h);
    Finish(h, again);
}

TEST(GosTask, DestroyRunningTaskAndTwice)
{
    Probe probe;
    GosTaskHandle h = Start(Describe("cancelled", GOS_task_get_priority_class() + 50, probe), probe);
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer misreads the stack of a cancelled thread: let it end instead.
    sem_post(&probe.release);
#endif
    EXPECT_EQ(GOS_OK, GOS_task_destroy(h)); // cancels the task blocked in sem_wait
    std::string out = gostest::CapturedStdout([&] {
        // The destroyed handle is no longer valid for destroy or join, and 0 never names a task.
        EXPECT_EQ(GOS_ERROR, GOS_task_destroy(h));
        EXPECT_EQ(GOS_ERROR, GOS_task_join(h));
        EXPECT_EQ(GOS_ERROR, GOS_task_destroy(0));
    });
    EXPECT_NE(std::string::npos, out.find("GOS_task_destroy"));
    EXPECT_NE(std::string::npos, out.find("GOS_task_join"));
    EXPECT_NE(std::string::npos, out.find("Input params error!"));
}

TEST(GosTask, StackBelowTheMinimumIsRaisedToItWithOneLine)
{
    // Asked at run time because the minimum can depend on the processor's register state, not only
    // on a constant.
    const size_t minimum = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
    // Makes sure that the 4096-byte case really lies below the minimum.
    ASSERT_GT(minimum, 4096u);
    struct Case {
        uint32_t requested;
        size_t expected;
        bool logged;
    };
    // Covers both sides of the limit: one byte below is raised and logged, exactly the minimum is
    // taken silently.
    const Case cases[] = {
        {4096, minimum, true},
        {static_cast<uint32_t>(minimum - 1), minimum, true},
        {static_cast<uint32_t>(minimum), minimum, false},
        {static_cast<uint32_t>(minimum + 64 * 1024), minimum + 64 * 1024, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "requested " << c.requested);
        // Measures the stack from inside the task, then hands over to Probe::Entry. The size is
        // stored before that entry posts started, so it is set once WaitStarted returns.
        struct StackProbe {
            Probe probe;
            std::atomic<size_t> stack{0};
            static void Entry(void *arg)
            {
                auto *self = static_cast<StackProbe *>(arg);
                pthread_attr_t attr;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    size_t size = 0;
                    pthread_attr_getstacksize(&attr, &size);
                    self->stack = size;
                    pthread_attr_destroy(&attr);
                }
                Probe::Entry(&self->probe);
            }
        } sp;
        GosTaskDescription d{"smallstack", c.requested, GOS_task_get_priority_class() + 50, UINT64_MAX,
                             &StackProbe::Entry, &sp};
        GosTaskHandle h = 0;
        std::string out = gostest::CapturedStdout([&] { EXPECT_EQ(GOS_OK, GOS_task_create(&h, &d)); });
        ASSERT_TRUE(sp.probe.WaitStarted());
        // The C library may reuse a cached stack of up to four times the size, never the
        // default stack of several MiB that a refused size would bring.
        EXPECT_GE(sp.stack.load(), c.expected);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__) // the sanitizers add their own
        EXPECT_LE(sp.stack.load(), 4 * c.expected + 65536);
#endif
        const std::string line = "Stack size " + std::to_string(c.requested) + " B below the minimum, " +
                                 std::to_string(minimum) + " B used";
        size_t lines = 0;
        // Counts every occurrence, since a second line for the same task would be as wrong as
        // none.
        for (size_t at = out.find("below the minimum"); at != std::string::npos;
             at = out.find("below the minimum", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(c.logged ? 1u : 0u, lines) << out;
        if (c.logged) {
            EXPECT_NE(std::string::npos, out.find(line)) << out;
        }
        EXPECT_EQ(std::string::npos, out.find("Failed to set stack size")) << out;
        Finish(h, sp.probe);
    }
}

TEST(GosTask, ForeignThreadImportsItself)
{
    // The thread that runs the tests was not created by the layer, so it has no handle.
    EXPECT_EQ(0u, GOS_get_self_task());
    std::thread foreign([] {
        EXPECT_EQ(0u, GOS_get_self_task());
        GosTaskHandle h = 0;
        ASSERT_EQ(GOS_OK, GOS_import_self_task("civetweb-worker", &h));
        EXPECT_EQ(h, GOS_get_self_task());
        pid_t tid = 0;
        EXPECT_EQ(GOS_OK, GOS_task_get_plat_id(h, &tid));
        EXPECT_EQ(static_cast<pid_t>(syscall(SYS_gettid)), tid);
        char name[32];
        EXPECT_EQ(GOS_OK, GOS_task_get_name(h, name, sizeof(name)));
        EXPECT_STREQ("civetweb-worker", name);
        EXPECT_EQ(GOS_OK, GOS_clear_self_task(h));
        EXPECT_EQ(0u, GOS_get_self_task());
        // Clearing gives up the entry as well, so the old handle no longer finds a name.
        EXPECT_EQ(GOS_ERROR, GOS_task_get_name(h, name, sizeof(name)));
    });
    foreign.join();
}

TEST(GosTask, SleepWaitsAtLeastTheTime)
{
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(GOS_OK, GOS_task_sleep_ns(2000000));
    clock_gettime(CLOCK_MONOTONIC, &after);
    // The nanosecond part may be negative when a second boundary is crossed: from 1.999 s to 2.002
    // s it is 1000000000 - 997000000 = 3000000.
    int64_t elapsed = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    EXPECT_GE(elapsed, 2000000);
}

TEST(GosTask, InitialiseOnlyOnce)
{
    GosConfiguration cfg = *GOS_get_configuration();
    EXPECT_EQ(0, cfg.notInitialised);
    // The layer is already running when the tests start, so a second initialisation is refused
    // even with a copy of the valid configuration.
    EXPECT_EQ(GOS_ERROR, _initLowOS_(&cfg, 0));
}

}  // namespace gos_task_test
