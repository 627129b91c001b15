// Shared fixture of the vision library tests: errors reported and recorded instead of
// terminating, the status cleared around every test, and no block left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Mvl.h"

class MvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousMode_ = MvSetErrMode(MV_ERRMODE_SILENT);
        ClearStatus();
        liveBlocks_ = MvGetAllocRecordCount();
    }

    void TearDown() override
    {
        EXPECT_EQ(MvGetAllocRecordCount(), liveBlocks_) << "blocks left allocated";
        ClearStatus();
        MvSetErrMode(previousMode_);
    }

    static void ClearStatus() { MvError(MV_OK, nullptr, nullptr, nullptr, 0); }

    // Checks the recorded error and clears it.
    static void ExpectRaised(int32_t code, const std::string& message = std::string(),
                             bool checkMessage = true)
    {
        const MvErrorContext* ctx = MvGetErrorContext();
        EXPECT_EQ(ctx->code, code);
        if (checkMessage) {
            EXPECT_EQ(std::string(ctx->message), message);
        }
        ClearStatus();
    }

    static void ExpectNoError() { EXPECT_EQ(MvGetErrStatus(), MV_OK) << MvGetErrorContext()->message; }

private:
    int32_t previousMode_ = MV_ERRMODE_TERMINATE;
    size_t liveBlocks_ = 0;
};
