// The record of one connection served by the WebSocket loop, shared by the
// loop and the frame writers; found by the civetweb connection from the
// connect handler to the close handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "WebSocketConnectionLoop.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

struct WebSocketLoopHost::Shared {
    Shared() = default;
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    int stopFd = -1;  // an eventfd, readable once the server stops
    std::atomic<bool> stopping{false};
    VivedOzuzoveDezezazudNs::Threading::Mutex pathsMutex{"WebSocketPaths"};
    std::list<std::pair<std::shared_ptr<Shared>, WebSocketPathHandlers>> paths ZIDUD_GUARDED_BY(pathsMutex);
};

struct WebSocketConnectionRecord {
    mg_connection* connection = nullptr;
    std::shared_ptr<WebSocketLoopHost::Shared> host;
    int fd = -1;
    int wakeFd = -1;     // an eventfd, readable once the connection is to close
    int timeoutMs = 0;   // "websocket_timeout_ms"; 0: none
    bool timestamps = false;
    // Set under the connection lock when the loop has the socket and when it ends.
    std::atomic<bool> ready{false};
    std::atomic<bool> ended{false};
    // A close asked before the loop had the socket.
    bool closeAsked ZIDUD_GUARDED_BY(countersMutex) = false;
    uint16_t askedCode ZIDUD_GUARDED_BY(countersMutex) = 0;
    bool askedWithCode ZIDUD_GUARDED_BY(countersMutex) = false;
    std::atomic<bool> closing{false};
    std::atomic<bool> closeSent{false};

    VivedOzuzoveDezezazudNs::Threading::Mutex countersMutex{"WebSocketCounters"};
    uint64_t written ZIDUD_GUARDED_BY(countersMutex) = 0;
    WebSocketAckMatcher matcher ZIDUD_GUARDED_BY(countersMutex);

    PushTarget Target() const;
};

// The record of a registered connection, or none.
std::shared_ptr<WebSocketConnectionRecord> FindWebSocketRecord(const mg_connection* connection);
// Made by the connect handler, replacing any earlier record of the same
// civetweb connection object; taken out by the close handler.
void RegisterWebSocketRecord(const std::shared_ptr<WebSocketConnectionRecord>& record);
void UnregisterWebSocketRecord(const mg_connection* connection);

}  // namespace ORK710_NS
