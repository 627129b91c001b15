// Error context: modes, the report line, status bookkeeping and the kernel status mapping.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "MvTestSupport.h"

// Some tests ask the system allocator for blocks it cannot give; under ASan that must come
// back as null rather than end the process.
extern "C" const char* __asan_default_options();
// These tests raise errors through MvError, or through a failing library call, and check what is
// left behind: the printed report, the status and cause kept in the error context, and the
// callback count. Cases that end the process, or need an unused library, run in a death-test child
// and are judged by exit code or signal. The others run in process on the MvTest fixture and work
// on the library's error context, so a test that swaps the callback puts the old one back. The
// last test checks the status mapping by table.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace mv_error_test {

namespace {

int g_callbackCalls;
int32_t CountingCallback(int32_t, const char*, const char*, const char*, int32_t, void*)
{
    ++g_callbackCalls;
    return 0;
}

} // namespace

TEST(MvErrorContextTest, FirstUseCreatesDefaultContext)
{
    // A death-test child runs this test alone, so it sees the library before any other use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The three checks run in the child, so their result travels back as the exit code: 0 if all
    // hold, 1 if one fails.
    EXPECT_EXIT(
        {
            bool fresh = MvGetErrStatus() == 0 && MvGetErrMode() == MV_ERRMODE_TERMINATE &&
                         MvGetErrorContext()->callback == icvDefaultErrorCallback;
            std::exit(fresh ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MvErrorContextTest, TerminatingModePrintsAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The report goes to standard output; the child sends it to stderr where the check looks.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            MvSetErrMode(MV_ERRMODE_TERMINATE);
            MvError(MV_ERR_BAD_ARG, "MvFoo", "Bad image header", "foo.c", 12);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "MvError foo\\.c\\(12\\) - MvFoo \\(id:-5\\) Bad image header \n"
        "Terminating the application\\.\\.\\.");
}

TEST(MvErrorContextTest, TerminatingModeEndsFailingLibraryCall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The depth value is rejected inside the call, so SIGABRT must arrive before std::exit. Either
    // exit code, 2 or 0, fails the test. The report names MvInitImageHeader, not the function
    // called here.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            MvSetErrMode(MV_ERRMODE_TERMINATE);
            MvImage* image = MvCreateImageHeader(MvSize{4, 4}, (int32_t)0x80000040u, 1);
            std::exit(image ? 2 : 0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "MvInitImageHeader \\(id:-17\\) Unsupported format \n.*Terminating the application");
}

class MvErrorTest : public MvTest {};

TEST_F(MvErrorTest, ContinueModeKeepsCauseOfInnerFailure)
{
    MvSetErrMode(MV_ERRMODE_CONTINUE);
    testing::internal::CaptureStdout();
    MvError(MV_ERR_BAD_ARG, "MvInner", "Bad image header", "inner.c", 7);
    MvError(MV_ERR_INNER, "MvOuter", "Inner function failed.", "outer.c", 99);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out,
              "MvError inner.c(7) - MvInner (id:-5) Bad image header \n"
              "MvError outer.c(99) - MvOuter (id:-1) Inner function failed. \n");
    // Both raises printed a line, but the context still holds the first: -5 at inner.c(7), not -1
    // at outer.c(99).
    const MvErrorContext* ctx = MvGetErrorContext();
    EXPECT_EQ(ctx->code, MV_ERR_BAD_ARG);
    EXPECT_STREQ(ctx->message, "Bad image header");
    EXPECT_STREQ(ctx->file, "inner.c");
    EXPECT_EQ(ctx->line, 7);
    ClearStatus();
}

TEST_F(MvErrorTest, SilentModeOnlyRecords)
{
    // No mode is set here, so the test relies on the fixture starting in one that prints nothing.
    testing::internal::CaptureStdout();
    MvError(MV_ERR_ALLOC_FAILURE, "MvCreateRoi", "Roi Alloc Failure", "roi.c", 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(MvGetErrStatus(), MV_ERR_ALLOC_FAILURE);
    ExpectRaised(MV_ERR_ALLOC_FAILURE, "Roi Alloc Failure");
}

TEST_F(MvErrorTest, RaiseOfZeroClearsWithoutCallback)
{
    MvSetErrMode(MV_ERRMODE_CONTINUE);
    MvErrorCallback previous = MvRedirectError(CountingCallback);
    g_callbackCalls = 0;
    MvError(MV_ERR_BAD_ROI, "MvSetImageROI", "Bad input roi", "a.c", 1);
    EXPECT_EQ(g_callbackCalls, 1);
    // Capture starts after the first raise, so only output from the zero raise could show up.
    testing::internal::CaptureStdout();
    MvError(MV_OK, "MvSetImageROI", "ignored", "a.c", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_callbackCalls, 1);
    EXPECT_EQ(MvGetErrStatus(), 0);
    EXPECT_STREQ(MvGetErrorContext()->message, "");
    // MvRedirectError returns the callback it replaces, so this one call restores the old callback
    // and proves CountingCallback was still installed.
    EXPECT_EQ(MvRedirectError(previous), CountingCallback);
}

TEST_F(MvErrorTest, ModeAndCallbackChangesAreChecked)
{
    int32_t before = MvGetErrMode();
    // Mode 7 is refused: the call returns the current mode and leaves it in place.
    EXPECT_EQ(MvSetErrMode(7), before);
    EXPECT_EQ(MvGetErrMode(), before);
    MvErrorCallback previous = MvRedirectError(nullptr);
    EXPECT_EQ(MvGetErrorContext()->callback, icvDefaultErrorCallback);
    MvRedirectError(previous);
}

TEST_F(MvErrorTest, KernelStatusMapsToErrorCode)
{
    // Several statuses may share a code: -49, -44, -10 and -7 all give -5. The last five rows are
    // values without a mapping of their own, including 0, a positive number and gaps such as -108,
    // and they fall back to -2.
    const struct {
        MvStatus status;
        int32_t code;
    } table[] = {
        {-113, -214}, {-112, -203}, {-110, -204}, {-109, -7}, {-107, -17}, {-104, -205},
        {-103, -24},  {-102, -15},  {-49, -5},    {-44, -5},  {-29, -13},  {-12, -206},
        {-11, -202},  {-10, -5},    {-7, -5},     {-6, -207}, {-3, -4},    {-2, -27},
        {-1, -201},   {0, -2},      {-114, -2},   {5, -2},    {-4, -2},    {-108, -2},
    };
    for (const auto& row : table) {
        EXPECT_EQ(MvErrorStr(row.status), row.code) << "status " << row.status;
    }
}

}  // namespace mv_error_test
