// The browser's side of the live image benchmarks: a viewer on its own
// thread that answers each image (binary frame) with one data frame and
// counts them; and the standard output sent to /dev/null while the image
// stream logs every image.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "WebSocketTestClient.hpp"

namespace webbench {

class QuietLog {
public:
    QuietLog() : saved_(::dup(1)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        (void)::dup2(null, 1);
        ::close(null);
    }
    ~QuietLog() {
        std::fflush(stdout);
        (void)::dup2(saved_, 1);
        ::close(saved_);
    }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    int saved_;
};

class Viewer {
public:
    explicit Viewer(webtest::WebSocketClient& client) : thread_([this, &client] {
        std::string payload;
        int opcode = 0;
        while (client.Receive(payload, &opcode) && opcode != 8) {
            if (opcode != 2) {
                continue;
            }
            if (!client.Send("rtt", 1)) {
                break;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            ++images_;
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> hold(mutex_);
        ended_ = true;
        changed_.notify_all();
    }) {}
    ~Viewer() { thread_.join(); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;
    // Images so far.
    uint64_t Count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return images_;
    }
    // False when the connection ended first.
    bool WaitFor(uint64_t images) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return images_ >= images || ended_; });
        return images_ >= images;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t images_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace webbench
