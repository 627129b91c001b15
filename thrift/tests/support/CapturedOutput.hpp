// The log lines of a test: standard output captured for a scope (given back
// to the output when the test does not take it, so that a failed assertion
// leaves no capture open for the next test), and a count of a text in them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace thrifttest {

class CapturedOutput {
public:
    CapturedOutput() { testing::internal::CaptureStdout(); }
    ~CapturedOutput() {
        if (!taken_) {
            std::fputs(testing::internal::GetCapturedStdout().c_str(), stdout);
        }
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string Take() {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Occurrences of part in text, overlapping ones included.
inline int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace thrifttest
