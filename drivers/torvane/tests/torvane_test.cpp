// Motor logic against the simulated controller: chunked moves, verified moves
// with their retries and diagnostics, homing, the step-loss check, the
// self-test start, the ioctl table, the open limit and the sysfs parsing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include "SimMotor.hpp"

// Runs the motor logic in user space against a simulated controller and compares results,
// counters, register contents and log lines. A Host ties a SimMotor to a deviceDescr; the logic
// reaches it through the callbacks in kOps, which find the Host through priv. Time is virtual: the
// sleep callback advances the simulator's clock, so motor waits take no real time. The MotorTest
// fixture resets and homes the motor before a test and then clears the traces of that. Self-tests
// run inside the start callback unless the Host asks for a real thread.
std::vector<std::string>& motorLog()
{
    // A local static is built at first use, so the list exists for whichever caller comes first
    // and is shared by all of them.
    static std::vector<std::string> lines;
    return lines;
}

// Serialises appends to the list, because the open-limit test and the threaded self-test log from
// several threads.
static std::mutex gLogLock;

// Stores the formatted line and ignores the level. Formatting uses a buffer of its own per call
// and needs no lock; a line beyond 511 characters is cut.
extern "C" void host_printk(int, const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(gLogLock);
    motorLog().emplace_back(buf);
}

// Counts lines that contain the text, so a line with two occurrences adds one. It takes no lock:
// join the threads that may log before calling it.
size_t countLog(const std::string& needle)
{
    size_t n = 0;
    for (const auto& l : motorLog())
        n += l.find(needle) != std::string::npos;
    return n;
}

namespace {

// The world around one descriptor: simulator, device lock, thread control and switches for
// provoking failures. The fixture owns its Host as a member; the lifetime tests put theirs on the
// heap.
struct Host {
    SimMotor sim;
    deviceDescr d{};
    std::mutex lock;
    std::atomic<std::thread::id> owner{};  // the thread holding `lock`
    bool threadFails = false;
    int threadStarts = 0;
    // Counts down only while positive: 10 clears test_running at the tenth sleep, -1 leaves the
    // flag alone.
    int clearRunningAfter = -1;  // sleeps until a running self-test ends by itself
    bool heap = false;           // the release deletes the host
    int releases = 0;
    // The self-test runs in a thread of its own; at its first sleep without the
    // lock it waits until `resume` is set, so that the test can step in.
    bool realThread = false;
    std::thread testThread;
    // Written by the thread itself as its first action. opSleep compares against this copy, so it
    // need not touch testThread while the start is still assigning it.
    std::atomic<std::thread::id> testThreadId{};
    std::mutex gateLock;
    std::condition_variable gate;
    // Makes the gate work once; later sleeps of the self-test pass straight through. Like resume,
    // it is guarded by gateLock.
    bool gateUsed = false;
    bool resume = false;
};

// Lives outside Host because the Host is already gone when a test checks that it was deleted.
std::atomic<int> gHeapReleases{0};

// Depends on the Host being passed as the last argument of smotor_init_descriptor().
Host* host(deviceDescr* d) { return static_cast<Host*>(d->priv); }

int opRead(deviceDescr* d, u32 off, u32* v) { return host(d)->sim.read(off, v); }
int opWrite(deviceDescr* d, u32 off, u32 v) { return host(d)->sim.write(off, v); }
// Advances the virtual clock by the lower bound and ignores the upper one, which keeps the timings
// of the tests exact.
void opSleep(deviceDescr* d, unsigned long minUs, unsigned long)
{
    Host* h = host(d);
    // Only the self-test thread may stop here, and only while it does not hold the device lock.
    // Waiting with the lock held would block the status request the test wants to make in the
    // meantime.
    if (h->realThread && std::this_thread::get_id() == h->testThreadId.load() &&
        h->owner.load() != std::this_thread::get_id()) {
        std::unique_lock<std::mutex> g(h->gateLock);
        if (!h->gateUsed) {
            h->gateUsed = true;
            // The predicate covers a resume that was set before the wait began as well as spurious
            // wakeups. The 30-second limit lets the thread go on if the test never resumes it.
            h->gate.wait_for(g, std::chrono::seconds(30), [h] { return h->resume; });
        }
    }
    h->sim.now += minUs;
    // Imitates a self-test that ends while a new start is waiting for it.
    if (h->clearRunningAfter > 0 && --h->clearRunningAfter == 0)
        WRITE_ONCE(d->test_running, 0u);
}
// Follows the copy_to_user() convention: the result is the number of bytes not copied. Address 0
// stands for a bad user pointer and returns n; otherwise uarg is a real address in the test
// process.
unsigned long opToUser(deviceDescr*, unsigned long uarg, const void* src, unsigned long n)
{
    if (uarg == 0)
        return n;
    std::memcpy(reinterpret_cast<void*>(uarg), src, n);
    return 0;
}
// The same convention for the other direction; a test passes 0 as argument to make the copy fail.
unsigned long opFromUser(deviceDescr*, void* dst, unsigned long uarg, unsigned long n)
{
    if (uarg == 0)
        return n;
    std::memcpy(dst, reinterpret_cast<const void*>(uarg), n);
    return 0;
}
// The self-test runs to its end inside the start, as if its thread were scheduled at once.
int opStartThread(deviceDescr* d)
{
    Host* h = host(d);
    // Fails before the counter, so threadStarts holds successful starts only.
    if (h->threadFails)
        return -ENOMEM;
    ++h->threadStarts;
    if (h->realThread) {
        // Held until testThread is assigned. The new thread needs this lock at the gate, so it
        // cannot get past that point earlier.
        std::lock_guard<std::mutex> g(h->gateLock);
        // Captures the pointers by value, since the locals of this function are gone while the
        // thread still runs.
        h->testThread = std::thread([d, h] {
            h->testThreadId = std::this_thread::get_id();
            _step_motor_drv_test_thread_entry_point(d);
        });
        return 0;
    }
    _step_motor_drv_test_thread_entry_point(d);
    return 0;
}
void opStopThread(deviceDescr* d)
{
    Host* h = host(d);
    // The inline mode creates no thread, and a thread can be joined only once; joinable() covers
    // both.
    if (h->testThread.joinable())
        h->testThread.join();
}
void opLock(deviceDescr* d)
{
    // The mutex is not recursive, so the logic must not take the device lock twice in one thread.
    // The owner is recorded only after the lock is held.
    host(d)->lock.lock();
    host(d)->owner = std::this_thread::get_id();
}
void opUnlock(deviceDescr* d)
{
    // Cleared before the unlock. The other way round, this store could wipe out the id of the
    // thread that takes the lock next.
    host(d)->owner = std::thread::id();
    host(d)->lock.unlock();
}
// Runs when the last reference is dropped. With heap set it deletes the Host, and the descriptor
// inside it, so neither may be used afterwards; a fixture's Host is only counted.
void opRelease(deviceDescr* d)
{
    Host* h = host(d);
    ++h->releases;
    if (h->heap) {
        ++gHeapReleases;
        delete h;
    }
}

// Filled by position, so the order must follow the members of smotor_ops. Stop, lock, unlock and
// release have the same signature, and a swap among them would still compile.
const smotor_ops kOps = {opRead,        opWrite,      opSleep, opToUser, opFromUser,
                         opStartThread, opStopThread, opLock,  opUnlock, opRelease};

// Starts a test with a homed motor at position 0, a trusted encoder and two free opens.
class MotorTest : public ::testing::Test {
protected:
    Host h;
    deviceDescr* d = &h.d;
    SimMotor& sim = h.sim;

    void SetUp() override
    {
        motorLog().clear();
        smotor_init_descriptor(d, 0, &kOps, &h);
        // These limits explain numbers in the tests: moves split at 400 steps, and 20000 as the
        // longest accepted step period.
        d->max_num_steps = 400;
        d->max_step_period_us = 20000;
        d->max_tstable_us = 2047;
        ASSERT_EQ(_step_motor_drv_reset(d), 0);
        ASSERT_EQ(_step_motor_drv_homing(d), 0);
        ASSERT_EQ(sim.x, 0);
        atomic_set(&d->open_available, 2);
        // Reset and homing have moved the motor and logged. Clearing the counters, the recorded
        // starts, the highest position and the log lets a test check absolute numbers.
        d->moves = 0;
        sim.starts.clear();
        sim.max_x = 0;
        motorLog().clear();
    }

    // Reads bit 29 of the simulated control register: 1 is forward, 0 is backward.
    u32 direction() const { return (sim.control >> 29) & 1u; }
    // Passes the address of the by-value parameter, which stays valid because the request is
    // finished when the call returns.
    long ioctlValue(unsigned int cmd, u32 v) { return smotor_ioctl(d, cmd, reinterpret_cast<unsigned long>(&v)); }
    // Calls a sysfs store with the length without the terminating zero, so a successful store of
    // "forward\n" returns 8.
    ssize_t store(ssize_t (*fn)(deviceDescr*, const char*, size_t), const std::string& text)
    {
        return fn(d, text.data(), text.size());
    }
};

// ---- Moves ---------------------------------------------------------------

TEST_F(MotorTest, MoveIsSplitIntoChunksOfTheStepLimit)
{
    ASSERT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    ASSERT_EQ(_step_motor_drv_move(d, 1000), 0);
    // With the limit of 400, a request of 1000 becomes 400 + 400 + 200. A request of 0 must not
    // start the hardware at all.
    EXPECT_EQ(sim.starts, (std::vector<uint32_t>{400, 400, 200}));
    EXPECT_EQ(d->steps, 1000);
    EXPECT_EQ(d->moves, 1000u);
    EXPECT_EQ(sim.x, 1000);

    ASSERT_EQ(_step_motor_drv_move(d, 0), 0);
    EXPECT_EQ(sim.starts.size(), 3u);
    EXPECT_EQ(d->steps, 1000);
}

TEST_F(MotorTest, MoveRefusedOnParameterError)
{
    sim.param_error = true;
    EXPECT_EQ(_step_motor_drv_move(d, 10), -EINVAL);
    EXPECT_TRUE(sim.starts.empty());
    EXPECT_EQ(countLog("<_step_motor_drv_move> Something wrong in parameters!"), 1u);
}

TEST_F(MotorTest, EndOfMotionTimeoutDoesNotWrapForLargeRequests)
{
    // 10 x 2^31 x 2 is a multiple of 2^32: a 32-bit product would give up at once.
    ASSERT_EQ(_step_motor_drv_set_step_period(d, 2), 0);
    // The private move does one chunk and returns its size, so even 2^31 requested steps yield
    // 400. At a period of 2 us they take 400 x 2 = 800 us of virtual time, checked below.
    EXPECT_EQ(_step_motor_drv_move_private(d, 0x80000000u), 400);
    EXPECT_EQ(countLog("Waited too much"), 0u);
    EXPECT_GE(sim.now, 800u);
}

TEST_F(MotorTest, TimedOutChunkIsLoggedAndCounted)
{
    sim.irq_never = true;
    EXPECT_EQ(_step_motor_drv_move_private(d, 10), 10);
    // The limit is 10 x 10 steps x 5000 us = 500000 us, and the logged time is the first one
    // beyond it. The chunk still counts as moved, both in the return value and in moves.
    EXPECT_EQ(countLog("<_step_motor_drv_wait_end_of_motion> Waited too much (steps:10, stepT:5000, t:500500)...exiting."),
              1u);
    EXPECT_EQ(countLog("<_step_motor_drv_move_private> _step_motor_drv_wait_end_of_motion() failed"), 1u);
    EXPECT_EQ(d->moves, 10u);
}

// ---- Verified moves ------------------------------------------------------

TEST_F(MotorTest, VerifiedMoveStopsAtWrongEncoderLevelWithDiagnostic)
{
    ASSERT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    ASSERT_EQ(_step_motor_drv_move_secure(d, 3), 3);
    // Set after three good steps, so the next one reads level 0 where the pattern requires 1.
    sim.stuck_low = true;
    motorLog().clear();

    EXPECT_EQ(_step_motor_drv_move_secure(d, 5), 0);
    EXPECT_EQ(countLog("<_step_motor_drv_move_secure> Wrong motor state (forward, step:4, ecv:0, tc:0)"), 1u);
    // The diagnostic goes 20 steps forward and 20 back, one line each. Position 5 is passed both
    // ways and appears twice; 24 and 4 appear once.
    EXPECT_EQ(countLog("D: {"), 40u);
    EXPECT_EQ(countLog("D: {005, 0, "), 2u);  // 5..24 forward, then 23..4 back
    EXPECT_EQ(countLog("D: {024, 0, "), 1u);
    EXPECT_EQ(countLog("D: {004, 0, "), 1u);
    EXPECT_EQ(d->focus_error_detected, 1u);
    // The failed step and the diagnostic moves leave the counter at the last verified position.
    EXPECT_EQ(d->steps, 3);
    EXPECT_EQ(direction(), 1u) << "diagnostic restores the direction";
}

TEST_F(MotorTest, VerifiedMoveFollowsThePatternBothWays)
{
    ASSERT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    EXPECT_EQ(_step_motor_drv_move_secure(d, 57), 57);
    ASSERT_EQ(_step_motor_drv_set_direction(d, 0), 0);
    EXPECT_EQ(_step_motor_drv_move_secure(d, 50), 50);
    EXPECT_EQ(d->steps, 7);
    // The counter (57 - 50 = 7) and the simulated rotor must agree, which shows that no step was
    // lost or counted twice.
    EXPECT_EQ(sim.x, 7);
    EXPECT_EQ(d->focus_error_detected, 0u);
}

TEST_F(MotorTest, VerifiedBackwardMoveIsClampedAtHome)
{
    ASSERT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    ASSERT_EQ(_step_motor_drv_move_secure(d, 5), 5);
    ASSERT_EQ(_step_motor_drv_set_direction(d, 0), 0);
    // From position 5 only five backward steps are left, so the result is smaller than the request
    // of 10.
    EXPECT_EQ(_step_motor_drv_move_secure(d, 10), 5);
    EXPECT_EQ(d->steps, 0);
    EXPECT_EQ(sim.x, 0);
}

TEST_F(MotorTest, RetryHomesAfterClampedMoveAndThenSucceeds)
{
    ASSERT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    ASSERT_EQ(_step_motor_drv_move_secure(d, 5), 5);
    ASSERT_EQ(_step_motor_drv_set_direction(d, 0), 0);
    // The clamped move gives 5 of 10 steps, which the retry treats as a failure. It homes, and the
    // call then succeeds at position 0 with the encoder still trusted.
    EXPECT_EQ(_step_motor_drv_move_secure_with_retry(d, 10), 0);
    EXPECT_EQ(countLog("<_step_motor_drv_move_secure_with_retry> _step_motor_drv_move_secure() failed step 0 (3 retries)!"),
              1u);
    EXPECT_EQ(d->steps, 0);
    EXPECT_EQ(sim.x, 0);
    EXPECT_EQ(d->encoder_working, 1u);
}

TEST_F(MotorTest, RetryRecoversFromLostSteps)
{
    ASSERT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    // The rotor skips two forward steps, so the encoder no longer fits the counter. The first
    // attempt fails and the next one reaches 10 in both.
    sim.lose_forward = 2;
    EXPECT_EQ(_step_motor_drv_move_secure_with_retry(d, 10), 0);
    EXPECT_EQ(countLog("failed step 0 (3 retries)"), 1u);
    EXPECT_EQ(d->steps, 10);
    EXPECT_EQ(sim.x, 10);
    EXPECT_EQ(d->focus_error_detected, 1u);
}

TEST_F(MotorTest, RetryGivesUpEncoderAfterThreeFailures)
{
    ASSERT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    sim.stuck_low = true;
    // After the third failed attempt the encoder is no longer trusted, and the caller gets an
    // error instead of an unverified move.
    EXPECT_EQ(_step_motor_drv_move_secure_with_retry(d, 10), -EACCES);
    EXPECT_EQ(countLog("_step_motor_drv_move_secure() failed step"), 3u);
    EXPECT_EQ(countLog("Failed while try to move motor using encoder!"), 1u);
    EXPECT_EQ(d->encoder_working, 0u);
}

TEST_F(MotorTest, BackwardRetryEndsWithApproachFromForward)
{
    ASSERT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    ASSERT_EQ(_step_motor_drv_move_secure(d, 10), 10);
    ASSERT_EQ(_step_motor_drv_set_direction(d, 0), 0);
    sim.starts.clear();
    EXPECT_EQ(_step_motor_drv_move_secure_with_retry(d, 4), 0);
    EXPECT_EQ(countLog("Correction (reach from forward) made"), 1u);
    EXPECT_EQ(d->steps, 6);
    EXPECT_EQ(sim.x, 6);
    // The last step goes forward, yet the direction chosen by the caller is put back afterwards.
    EXPECT_EQ(direction(), 0u);
    EXPECT_EQ(sim.starts.size(), 6u);  // four verified steps, one back, one forward
}

TEST_F(MotorTest, RetryOfZeroStepsDoesNothing)
{
    EXPECT_EQ(_step_motor_drv_move_secure_with_retry(d, 0), 0);
    EXPECT_TRUE(sim.starts.empty());
}

// ---- Homing and step loss ------------------------------------------------

TEST_F(MotorTest, HomingWithSilentEncoderStopsAfterFiveChunksAndGivesUpEncoder)
{
    sim.silent = true;
    EXPECT_EQ(_step_motor_drv_homing(d), -EACCES);
    // Chunks of 10 steps end at a total of 50; the absent line for 60 proves that there is no
    // sixth chunk.
    EXPECT_EQ(countLog("Moving back 10 (total: 50)"), 1u);
    EXPECT_EQ(countLog("(total: 60)"), 0u);
    EXPECT_EQ(countLog("<_step_motor_drv_homing> Homing failed:"), 1u);
    EXPECT_EQ(countLog("Definetely failed to find home position. Disable encoder and work without it."), 1u);
    EXPECT_EQ(d->encoder_working, 0u);
    EXPECT_EQ(d->home_steps, 6u);
    EXPECT_EQ(d->steps, 0);

    // Without the encoder only the travel limit ends the approach.
    motorLog().clear();
    EXPECT_EQ(_step_motor_drv_homing(d), 0);
    EXPECT_EQ(countLog("Detect probable encoder problem while going back during homing (280 steps back)."), 1u);
    EXPECT_EQ(countLog("Executed homing without encoder!"), 1u);
}

TEST_F(MotorTest, HomingRecoveryCompensatesMechanicalTolerance)
{
    // Puts the stop 10 steps behind home instead of the usual 6, so the normal distance ends 4
    // steps short. The recovery goes on to step 10 and keeps that as the new home_steps.
    sim.stop = -10;
    EXPECT_EQ(_step_motor_drv_homing(d), 0);
    EXPECT_EQ(countLog("Try to compensate mechanical tolerance"), 1u);
    EXPECT_EQ(countLog("Home found in step 10"), 1u);
    EXPECT_EQ(d->home_steps, 10u);
    EXPECT_EQ(sim.x, 0);
    EXPECT_EQ(d->encoder_working, 1u);
}

TEST_F(MotorTest, StepLossCheckPreconditions)
{
    struct Case {
        const char* name;
        u32 encoderWorking;
        s32 steps;
        int rotor;
        int result;
        const char* log;
    };
    // A row breaks one condition and keeps the other two. In the second row the rotor stands at 3,
    // where the encoder reads 1, while the counter still says 0.
    const Case cases[] = {
        {"no encoder", 0, 0, 0, -EACCES, "<_step_motor_drv_steploss_check> Encoder is not working!"},
        {"level high", 1, 0, 3, -EACCES, "Current encoder value 1 is wrong!"},
        {"not at home", 1, 3, 0, -EINVAL, "Current motor position must be 0 (3)!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        motorLog().clear();
        sim.starts.clear();
        // Written anew for each row so that none depends on the state left by the row before.
        d->encoder_working = c.encoderWorking;
        d->steps = c.steps;
        sim.x = c.rotor;
        EXPECT_EQ(_step_motor_drv_steploss_check(d), c.result);
        EXPECT_EQ(countLog(c.log), 1u);
        EXPECT_TRUE(sim.starts.empty()) << "no move before the preconditions hold";
    }
}

TEST_F(MotorTest, StepLossCheckFindsDistanceToLevelChangeAndHomes)
{
    EXPECT_EQ(_step_motor_drv_steploss_check(d), 0);
    EXPECT_EQ(d->mechanical_number, 8u);  // six to the stop, two more to the rising level
    EXPECT_EQ(d->steps, 0);
    EXPECT_EQ(sim.x, 0);
}

// ---- Reset and field checks ----------------------------------------------

TEST_F(MotorTest, ResetProgramsRegistersAndFailsWithoutUsableStepPeriod)
{
    EXPECT_EQ(sim.pulse_high >> 16, 17u);
    EXPECT_EQ(sim.pulse_low >> 16, 8u);
    EXPECT_EQ(sim.step_period >> 12, 5000u);
    EXPECT_EQ(d->step_period, 5000u);

    // One below the 5000 that reset programs. The reset then fails and leaves the step period at 0
    // instead of the old value.
    d->max_step_period_us = 4999;
    EXPECT_EQ(_step_motor_drv_reset(d), -EINVAL);
    EXPECT_EQ(d->step_period, 0u);
}

TEST_F(MotorTest, BusErrorsPropagateAndWriteCheckDetectsMismatch)
{
    // SimMotor returns a negative result before the access reaches the model, whereas a positive
    // one is returned after the access was made.
    sim.writeFailure[0x08] = -EIO;
    EXPECT_EQ(_step_motor_drv_set_step_period(d, 100), -EIO);
    sim.writeFailure.clear();

    // A positive bus result is a warning: the write goes on, the check still runs.
    sim.readFailure[0x04] = 1;
    EXPECT_EQ(_step_motor_drv_set_direction(d, 1), 0);
    sim.readFailure.clear();

    // The controller ignores the write: the read-back differs.
    sim.writeFailure[0x0C] = 1;
    u32 before = sim.pulse_high;
    sim.pulse_high = 0;
    EXPECT_EQ(fpga_register_write_field(d, EnablePulseHighReg, 0, 0xFFFF0000u, 16, 1), 0);
    sim.pulse_high = before;
    sim.writeFailure[0x0C] = -EIO;
    EXPECT_EQ(fpga_register_write_field(d, EnablePulseHighReg, 3, 0xFFFF0000u, 16, 1), -EIO);
}

TEST(MotorLimits, DeviceTreeLimitsAreBroughtIntoFieldRanges)
{
    struct Case {
        u32 steps, tstable, wantSteps, wantTstable;
    };
    // The rows cover a value below the range, two above it and a pair that stays as it is. The
    // ranges are 1 to 4095 steps and 0 to 2047 us.
    for (const auto& c : {Case{0, 0, 1, 0}, Case{5000, 3000, 4095, 2047}, Case{400, 100, 400, 100}}) {
        deviceDescr d{};
        // There is no Host behind this descriptor, so the limit check must get by without the
        // callbacks.
        smotor_init_descriptor(&d, 0, &kOps, nullptr);
        d.max_num_steps = c.steps;
        d.max_tstable_us = c.tstable;
        smotor_check_limits(&d);
        EXPECT_EQ(d.max_num_steps, c.wantSteps);
        EXPECT_EQ(d.max_tstable_us, c.wantTstable);
    }
}

// ---- Ioctls --------------------------------------------------------------

TEST_F(MotorTest, IoctlArgumentTable)
{
    struct Case {
        unsigned int cmd;
        u32 arg;
        long result;
        const char* log;
    };
    // Arguments at both sides of a limit: a period of 20000 passes and 20001 does not. Flags count
    // by their low byte, so 0x101 is taken as 1 and 0x100 as 0, while 2 is refused. The result
    // -515 is -ENOIOCTLCMD.
    const Case cases[] = {
        {SMOTOR_IOCTL_SET_DIRECTION, 0x101, 0, nullptr},
        {SMOTOR_IOCTL_SET_DIRECTION, 2, -EIO, "<deviceUnlockedIoctl> Failed while setting direction!"},
        {SMOTOR_IOCTL_SET_STEP_PERIOD, 0, -EIO, "Failed while setting step period!"},
        {SMOTOR_IOCTL_SET_STEP_PERIOD, 20001, -EIO, "Failed while setting step period!"},
        {SMOTOR_IOCTL_SET_STEP_PERIOD, 20000, 0, nullptr},
        {SMOTOR_IOCTL_SET_RESET, 2, -EIO, "Failed while reset motor!"},
        {SMOTOR_IOCTL_SET_HOMING, 0, -EIO, "Failed while homing motor!"},
        {SMOTOR_IOCTL_SET_RESET_TC, 3, -EIO, "Failed while reset transition counter!"},
        {SMOTOR_IOCTL_SET_CAPTURE_POS, 2, -EIO, "Failed while setting capture pos!"},
        {SMOTOR_IOCTL_SET_CAPTURE_NEG, 0x100, 0, nullptr},
        {SMOTOR_IOCTL_SET_TSTABLE, 2048, -EIO, "Failed while setting TStable!"},
        {SMOTOR_IOCTL_SET_TSTABLE, 2047, 0, nullptr},
        {SMOTOR_IOCTL_SET_RESET_STEPS, 0, -EIO, "Failed while reset motor!"},
        {SMOTOR_IOCTL_SET_MECH_CHECK, 2, -EIO, "Failed while executing step loss test!"},
        {0x4004642A, 1, -515, "<deviceUnlockedIoctl> Command unknown (cmd:1074029610)!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        SCOPED_TRACE(c.arg);
        motorLog().clear();
        unsigned writes = sim.writes;
        EXPECT_EQ(ioctlValue(c.cmd, c.arg), c.result);
        if (c.log) {
            EXPECT_EQ(countLog(c.log), 1u);
        }
        if (c.result != 0) {
            EXPECT_EQ(sim.writes, writes) << "a refused request touches no register";
        }
    }
    // The rows share one device, so the accepted values remain: forward from the first row and
    // 2047 from the TSTABLE row. The refused requests after them have changed neither.
    EXPECT_EQ(direction(), 1u);
    EXPECT_EQ((sim.control >> 12) & 0x7FFu, 2047u);
}

TEST_F(MotorTest, IoctlMovesAndPositionRequests)
{
    ASSERT_EQ(ioctlValue(SMOTOR_IOCTL_SET_DIRECTION, 1), 0);
    ASSERT_EQ(ioctlValue(SMOTOR_IOCTL_SET_MOVE, 30), 0);
    EXPECT_EQ(d->steps, 30);

    u32 moves = 0;
    EXPECT_EQ(smotor_ioctl(d, SMOTOR_IOCTL_GET_MOVES_AND_RESET, reinterpret_cast<unsigned long>(&moves)), 0);
    EXPECT_EQ(moves, 30u);
    EXPECT_EQ(smotor_ioctl(d, SMOTOR_IOCTL_GET_MOVES_AND_RESET, reinterpret_cast<unsigned long>(&moves)), 0);
    EXPECT_EQ(moves, 0u);

    // A failed copy keeps the count.
    ASSERT_EQ(ioctlValue(SMOTOR_IOCTL_SET_MOVE, 5), 0);
    // Address 0 makes the copy fail. The counter may be cleared only after a successful copy, or
    // these five steps would be lost to user space.
    EXPECT_EQ(smotor_ioctl(d, SMOTOR_IOCTL_GET_MOVES_AND_RESET, 0), -EACCES);
    EXPECT_EQ(d->moves, 5u);
    EXPECT_EQ(smotor_ioctl(d, SMOTOR_IOCTL_SET_MOVE, 0), -EACCES);
    EXPECT_EQ(countLog("<deviceUnlockedIoctl> copy_from_user() error!"), 1u);

    unsigned writes = sim.writes;
    EXPECT_EQ(ioctlValue(SMOTOR_IOCTL_SET_RESET_STEPS, 1), 0);
    EXPECT_EQ(d->steps, 0);
    EXPECT_EQ(sim.writes, writes);

    // Only the counter was set to 0, while the rotor still stands at 30 + 5 = 35. Homing brings
    // both together again before a verified move.
    ASSERT_EQ(ioctlValue(SMOTOR_IOCTL_SET_HOMING, 1), 0);
    ASSERT_EQ(ioctlValue(SMOTOR_IOCTL_SET_MOVE_SECURE, 12), 0);
    EXPECT_EQ(d->steps, 12);
    EXPECT_EQ(sim.x, 12);
}

TEST_F(MotorTest, StatusRecordLayoutAndReservedBytes)
{
    // User space reads this record, so its size and offsets are fixed here at compile time.
    static_assert(sizeof(smotor_status) == 40);
    static_assert(offsetof(smotor_status, status_high) == 8);
    static_assert(offsetof(smotor_status, focus_error_detected) == 24);
    static_assert(offsetof(smotor_status, encoder_working) == 32);
    static_assert(offsetof(smotor_status, test_state) == 36);

    sim.param_error = true;
    sim.commanded = 5;
    sim.x = 4;
    sim.tc = 0x1234;
    d->steps = -7;
    d->focus_error_detected = 0x10003;
    unsigned char raw[40];
    // The pattern exposes bytes the request does not write; the reserved bytes 7 and 33 to 35 must
    // come back as 0.
    std::memset(raw, 0xAA, sizeof raw);
    ASSERT_EQ(smotor_ioctl(d, SMOTOR_IOCTL_GET_STATUS, reinterpret_cast<unsigned long>(raw)), 0);
    smotor_status st;
    std::memcpy(&st, raw, sizeof st);
    EXPECT_EQ(st.wrong_parameters, 1);
    EXPECT_EQ(st.phase, 5);
    // Bit 31 and phase 5 at bit 25 make 0x8A000000; shifted right by 12 this is 0x8A000.
    EXPECT_EQ(st.status_high, (0x80000000u | (5u << 25)) >> 12);
    EXPECT_EQ(st.steps, -7);
    // The record's fields are narrower than their sources: 0x10003 keeps its low 16 bits, 3, and
    // the transition count 0x1234 below keeps its low byte, 0x34.
    EXPECT_EQ(st.focus_error_detected, 3);
    EXPECT_EQ(st.encoder_value, 1);
    EXPECT_EQ(st.encoder_tc, 0x34);
    EXPECT_EQ(st.encoder_working, 1);
    EXPECT_EQ(st.test_state, 0u);
    EXPECT_EQ(raw[7], 0);
    EXPECT_EQ(raw[33], 0);
    EXPECT_EQ(raw[34], 0);
    EXPECT_EQ(raw[35], 0);

    sim.readFailure[0x00] = 1;  // any non-zero bus result fails the request
    EXPECT_EQ(smotor_ioctl(d, SMOTOR_IOCTL_GET_STATUS, reinterpret_cast<unsigned long>(raw)), -EIO);
    EXPECT_EQ(countLog("<deviceUnlockedIoctl> fpga_register_read(StatusReg) failed!"), 1u);
}

TEST_F(MotorTest, AtMostTwoOpensUnderAnyInterleaving)
{
    EXPECT_EQ(smotor_open_reserve(d), 0);
    EXPECT_EQ(smotor_open_reserve(d), 0);
    // Logged by the second open, which succeeds but takes the last place. The third is refused
    // with a message of its own.
    EXPECT_EQ(countLog("<deviceOpen> No more instance available!"), 1u);
    EXPECT_EQ(smotor_open_reserve(d), -EBUSY);
    EXPECT_EQ(countLog("<deviceOpen> Failed device reservation (atomic_dec_and_test)!"), 1u);
    smotor_open_release(d);
    EXPECT_EQ(smotor_open_reserve(d), 0);
    smotor_open_release(d);
    smotor_open_release(d);

    std::atomic<int> held{0}, most{0}, busy{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                if (smotor_open_reserve(d) != 0) {
                    ++busy;
                    continue;
                }
                // Raised after the reservation and lowered before the release, so held never
                // exceeds the opens really in place. A maximum above 2 would therefore be a true
                // overrun.
                int now = ++held;
                int m = most.load();
                // Keeps the maximum across threads. A failed exchange reloads m, and the loop ends
                // once another thread has stored a value at least as large.
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                --held;
                smotor_open_release(d);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(atomic_read(&d->open_available), 2);
}

// ---- Sysfs ---------------------------------------------------------------

TEST_F(MotorTest, DirectionKeywords)
{
    // The rows run in order. The empty line follows "back" and so really switches to forward; the
    // refused texts after it leave the direction unchanged. Shortened keywords are accepted,
    // extended ones are not.
    const std::tuple<const char*, ssize_t, u32> cases[] = {
        {"backward\n", 9, 0}, {"forward\n", 8, 1}, {"b\n", 2, 0}, {"f\n", 2, 1},
        {"back\n", 5, 0},     {"\n", 1, 1},        {"x\n", -EINVAL, 1}, {"forwardX\n", -EINVAL, 1},
    };
    for (const auto& [text, result, dir] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(store(sysfs_motor_direction_set, text), result);
        EXPECT_EQ(direction(), dir);
    }
    char buf[PAGE_SIZE];
    EXPECT_GT(sysfs_motor_direction_get(d, buf), 0);
    EXPECT_STREQ(buf, "forward\n");
}

TEST_F(MotorTest, NumberStoresAndShows)
{
    EXPECT_EQ(store(sysfs_motor_reset, "2\n"), -EINVAL);
    EXPECT_EQ(countLog("<sysfs_motor_reset> Input parameter not valid!"), 1u);
    EXPECT_EQ(store(sysfs_motor_homing, "2\n"), -EINVAL);
    EXPECT_EQ(store(sysfs_motor_check_steps, "2\n"), -EINVAL);
    EXPECT_EQ(store(sysfs_motor_move, "12a\n"), -EINVAL);
    // Does not fit into 64 bits and is refused, unlike the period further down, which fits and is
    // cut to 32 bits.
    EXPECT_EQ(store(sysfs_motor_move, "99999999999999999999\n"), -EINVAL);
    EXPECT_TRUE(sim.starts.empty());

    EXPECT_EQ(store(sysfs_motor_direction_set, "forward\n"), 8);
    EXPECT_EQ(store(sysfs_motor_move_secure, "25\n"), 3);
    EXPECT_EQ(d->steps, 25);
    EXPECT_EQ(store(sysfs_motor_step_period_set, "4294967396\n"), 11);  // low 32 bits: 100
    EXPECT_EQ(d->step_period, 100u);
    EXPECT_EQ(store(sysfs_motor_step_period_set, "0\n"), -EINVAL);
    EXPECT_EQ(countLog("<sysfs_motor_step_period_set> _step_motor_drv_step_period() failed"), 0u);
    EXPECT_EQ(countLog("<sysfs_motor_step_period_set> _step_motor_drv_set_step_period() failed"), 1u);

    sim.stuck_low = true;
    EXPECT_EQ(store(sysfs_motor_move_secure, "5\n"), -EACCES);

    char buf[PAGE_SIZE];
    sysfs_motor_step_period_get(d, buf);
    // The refused period of 0 has left the earlier value in place.
    EXPECT_STREQ(buf, "100\n");
    sysfs_motor_focus_error_before_warning_get(d, buf);
    EXPECT_STREQ(buf, "5\n");
    sysfs_motor_status_get(d, buf);
    EXPECT_EQ(std::string(buf).size(), 11u);
    sim.readFailure[0x00] = -EIO;
    EXPECT_EQ(sysfs_motor_phase_get(d, buf), -EIO);
    EXPECT_EQ(countLog("<sysfs_motor_phase_get> fpga_register_read_field(StatusReg) failed"), 1u);
}

// ---- Self-test -----------------------------------------------------------

TEST_F(MotorTest, SelfTestRunsEncoderMoveOnlyForOnAndEveryFiftiethRun)
{
    // "on" and the empty line ask for the encoder move. A number stands for the run count: 100 is
    // a multiple of 50 and includes the move, 3 does not.
    const std::tuple<const char*, bool> cases[] = {{"on\n", true}, {"\n", true}, {"3\n", false}, {"100\n", true}};
    for (const auto& [text, encoderMove] : cases) {
        SCOPED_TRACE(text);
        // max_x only grows during moves, so without this reset the row for 3 would still show the
        // travel of the rows before it.
        sim.max_x = 0;
        EXPECT_EQ(store(sysfs_motor_test_set, text), static_cast<ssize_t>(strlen(text)));
        EXPECT_EQ(sim.max_x >= 190, encoderMove);
        EXPECT_EQ(d->encoder_working, 1u);
        EXPECT_EQ(d->test_running, 0u);
    }
    EXPECT_EQ(h.threadStarts, 4);
    smotor_status st;
    ASSERT_EQ(smotor_fill_status(d, &st), 0);
    // The state is 0 before a first self-test, 1 while one runs and 2 after it has ended.
    EXPECT_EQ(st.test_state, 2u);
}

TEST_F(MotorTest, SelfTestStartRefusals)
{
    EXPECT_EQ(store(sysfs_motor_test_set, "-4\n"), -EINVAL);
    EXPECT_EQ(countLog("Parameter must be positive"), 1u);
    EXPECT_EQ(store(sysfs_motor_test_set, "x\n"), -EINVAL);

    h.threadFails = true;
    EXPECT_EQ(store(sysfs_motor_test_set, "on\n"), -ENOMEM);
    EXPECT_EQ(countLog("<_step_motor_drv_start_test_thread> Error in kthread_create"), 1u);
    EXPECT_EQ(countLog("<sysfs_motor_test_set> Failed motor test!"), 1u);
    h.threadFails = false;

    // A running test is waited for, then the new one starts.
    d->test_running = 1;
    // Ten sleeps are within the bounded wait, so the start goes ahead. The failed start above was
    // not counted, which makes this the first.
    h.clearRunningAfter = 10;
    EXPECT_EQ(store(sysfs_motor_test_set, "3\n"), 2);
    EXPECT_EQ(h.threadStarts, 1);

    // One that never ends is given up after the bounded wait.
    d->test_running = 1;
    h.clearRunningAfter = -1;
    EXPECT_EQ(store(sysfs_motor_test_set, "on\n"), -EACCES);
    EXPECT_EQ(countLog("<_step_motor_drv_test> Waited too much... exiting."), 1u);
    EXPECT_EQ(h.threadStarts, 1);
}

TEST_F(MotorTest, StatusDuringASelfTestAnswersBetweenTwoMoves)
{
    h.realThread = true;
    ASSERT_EQ(store(sysfs_motor_test_set, "on\n"), 3);
    // The thread may not have been scheduled yet, so this polls in real time for up to 30 seconds.
    for (int i = 0; i < 30000 && !READ_ONCE(d->test_running); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(READ_ONCE(d->test_running), 1u);

    // As the ioctl path does: the status request takes the device lock.
    smotor_status st{};
    // Obtainable because the gate stops the self-test only outside the device lock.
    opLock(d);
    const long ret = smotor_ioctl(d, SMOTOR_IOCTL_GET_STATUS, reinterpret_cast<unsigned long>(&st));
    opUnlock(d);
    {
        // Set under gateLock so that the waiting thread cannot check the flag and then miss the
        // notification.
        std::lock_guard<std::mutex> g(h.gateLock);
        h.resume = true;
    }
    h.gate.notify_all();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(st.test_state, 1u);
    // The join comes before the checks on the descriptor and the log, so nothing changes them any
    // more.
    opStopThread(d);
    EXPECT_EQ(READ_ONCE(d->test_running), 0u);
    EXPECT_EQ(d->encoder_working, 1u);
    EXPECT_EQ(countLog("Motor test failed"), 0u);
    ASSERT_EQ(smotor_fill_status(d, &st), 0);
    EXPECT_EQ(st.test_state, 2u);
}

TEST_F(MotorTest, SelfTestFailureGivesUpEncoder)
{
    sim.stuck_low = true;
    // The store still returns the full length, since the start itself worked. The failure shows
    // only in the log and in the encoder flag.
    EXPECT_EQ(store(sysfs_motor_test_set, "on\n"), 3);
    EXPECT_EQ(countLog("<_step_motor_drv_test_thread_entry_point> Motor test failed"), 1u);
    EXPECT_EQ(d->encoder_working, 0u);
    // A reset after a self-test no longer trusts the encoder again.
    EXPECT_EQ(_step_motor_drv_reset(d), 0);
    EXPECT_EQ(d->encoder_working, 0u);
}

// ---- Lifetime ------------------------------------------------------------

Host* heapHost()
{
    Host* h = new Host;
    h->heap = true;
    smotor_init_descriptor(&h->d, 0, &kOps, h);
    h->d.max_num_steps = 400;
    h->d.max_step_period_us = 20000;
    atomic_set(&h->d.open_available, 2);
    return h;
}

TEST(MotorLifetime, OpenFilesKeepTheDescriptorAfterTheRemove)
{
    gHeapReleases = 0;
    Host* h = heapHost();
    deviceDescr* d = &h->d;
    ASSERT_EQ(smotor_open_reserve(d), 0);
    ASSERT_EQ(smotor_open_reserve(d), 0);

    // Drops the device's own reference. Two open files still hold theirs, so the descriptor stays
    // readable, but requests now get -ENODEV and write no register.
    smotor_detach(d);
    EXPECT_EQ(gHeapReleases, 0);
    const unsigned writes = h->sim.writes;
    smotor_status st{};
    EXPECT_EQ(smotor_ioctl(d, SMOTOR_IOCTL_GET_STATUS, reinterpret_cast<unsigned long>(&st)), -ENODEV);
    u32 one = 1;
    EXPECT_EQ(smotor_ioctl(d, SMOTOR_IOCTL_SET_RESET, reinterpret_cast<unsigned long>(&one)), -ENODEV);
    EXPECT_EQ(h->sim.writes, writes);

    smotor_open_release(d);
    EXPECT_EQ(gHeapReleases, 0);
    smotor_open_release(d);  // the last user frees it
    // From here on h and d point to freed memory; only the global counter may be checked.
    EXPECT_EQ(gHeapReleases, 1);

    // Without open files the remove frees it at once.
    h = heapHost();
    smotor_detach(&h->d);
    EXPECT_EQ(gHeapReleases, 2);
}

}  // namespace
