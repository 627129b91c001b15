// The connection a loop path's ready handler was given, waited for by the
// benchmark that opened a client on the path.
#pragma once

#include <condition_variable>
#include <mutex>

struct mg_connection;

struct ReadyConnection {
    std::mutex mutex;
    std::condition_variable changed;
    mg_connection* connection = nullptr;
    // The ready handler; self is the ReadyConnection.
    static void Set(mg_connection* connection, void* self) {
        auto& ready = *static_cast<ReadyConnection*>(self);
        std::lock_guard<std::mutex> hold(ready.mutex);
        ready.connection = connection;
        ready.changed.notify_all();
    }
    mg_connection* Wait() {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [this] { return connection != nullptr; });
        return connection;
    }
};
