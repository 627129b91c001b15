#include "WebSocketTransport.hpp"

#include <civetweb.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ServiceReply.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "ZIDUD.FlexibleList.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::FlexibleList;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::WaitToken;

namespace web_socket_transport {
namespace {
constexpr const char* TransportModule = "sources/interface/web/WebSocketTransport";
constexpr int BinaryOpcode = 2;
// How long Receive waits for room without a receiving time-out.
constexpr int32_t RoomWaitMs = 1000;
// Emptied input buffers kept for the frame loop.
constexpr std::size_t MaxSpareBuffers = 2;
}  // namespace
}  // namespace web_socket_transport

WebSocketTransport::WebSocketTransport(mg_connection* connection, const std::string& name, std::size_t maxInput,
                                       std::size_t room, std::shared_ptr<Thrift::Protocol::TReadBudget> budget)
    : connection_(connection), name_(name), maxInput_(maxInput), room_(room), budget_(std::move(budget)) {}

// Whatever way the transport goes, the budget gets its bytes back.
WebSocketTransport::~WebSocketTransport() {
    SafeObjectLock lock(*this);
    GiveBack(charged_);
}

void WebSocketTransport::SetReceivingTimeout(int32_t milliseconds) {
    SafeObjectLock lock(*this);
    receivingTimeout_ = milliseconds;
}

int32_t WebSocketTransport::ReceivingTimeout() {
    SafeObjectLock lock(*this);
    return receivingTimeout_;
}

bool WebSocketTransport::WaitsForRoom() {
    SafeObjectLock lock(*this);
    return roomWaiter_ != nullptr;
}

bool WebSocketTransport::IsOpen() {
    SafeObjectLock lock(*this);
    return connection_ != nullptr;
}

void WebSocketTransport::CollectReaders(Woken& woken) {
    // The mark keeps a reader from being collected twice; the reader takes
    // the release it is owed before its context goes, whenever it comes.
    for (ReaderContext* reader : readers_) {
        if (!reader->woken) {
            reader->woken = true;
            if (woken.count < std::size(woken.readers)) {
                woken.readers[woken.count++] = reader;
            } else {
                (void)reader->semaphore.Release();
            }
        }
    }
    readers_.clear();
}

void WebSocketTransport::Release(const Woken& woken) {
    for (std::size_t i = 0; i < woken.count; ++i) {
        (void)woken.readers[i]->semaphore.Release();
    }
}

void WebSocketTransport::WakeRoomWaiter() {
    // Released under the lock: the waiter unlists itself under it when not
    // woken, so its semaphore is never released after it has gone.
    if (roomWaiter_ != nullptr) {
        roomWaiter_->woken = true;
        (void)roomWaiter_->semaphore.Release();
        roomWaiter_ = nullptr;
    }
}

bool WebSocketTransport::WaitForInputLocked(WaitToken* token, int32_t timeoutMs) {
    bool timedOut = false;
    while (connection_ != nullptr && held_ == 0 && !timedOut) {
        ReaderContext reader;
        bool linked = false;
        if (token != nullptr) {
            token->Lock();
            if (token->signalled) {
                token->Unlock();
                break;
            }
            FlexibleList::PushBack(token->notifiers, reader.semaphore.link1);
            token->Unlock();
            linked = true;
        }
        readers_.push_back(&reader);
        UnlockForWait();
        const int result =
            timeoutMs > 0 ? reader.semaphore.WaitOne(static_cast<int>(timeoutMs)) : reader.semaphore.WaitOne();
        if (result == VivedOzuzoveDezezazudNs::ResultError_SemaphoreWaitError) {
            RaiseConditionViolation("waitResult != ResultError_SemaphoreWaitError",
                                    web_socket_transport::TransportModule, __LINE__);
        }
        // Unlinked under the token's lock: no release of the token reaches
        // the context after this. A fired token has released it already.
        int owed = 0;
        if (linked) {
            token->Lock();
            if (!token->signalled) {
                FlexibleList::Remove(reader.semaphore.link1);
            } else {
                ++owed;
            }
            token->Unlock();
        }
        Lock();
        readers_.erase(std::remove(readers_.begin(), readers_.end(), &reader), readers_.end());
        // Marked woken, the context is released after the waker's unlock:
        // every release it is owed is taken before it goes, so that none
        // reaches a context that no longer exists.
        if (reader.woken) {
            ++owed;
            int taken = result == VivedOzuzoveDezezazudNs::ResultOk ? 1 : 0;
            if (taken < owed) {
                UnlockForWait();
                for (; taken < owed; ++taken) {
                    if (reader.semaphore.WaitOne() == VivedOzuzoveDezezazudNs::ResultError_SemaphoreWaitError) {
                        RaiseConditionViolation("readerContext.WaitOne() != ResultError_SemaphoreWaitError",
                                                web_socket_transport::TransportModule, __LINE__);
                    }
                }
                Lock();
            }
        }
        // A time-out ends the waiting; a release looks again (a fired token
        // then ends it above).
        timedOut = result != VivedOzuzoveDezezazudNs::ResultOk && !reader.woken;
    }
    return timedOut;
}

int32_t WebSocketTransport::AwaitInput(WaitToken* token, int32_t limitMs) {
    SafeObjectLock lock(*this);
    const bool shorter = limitMs > 0 && (receivingTimeout_ <= 0 || limitMs < receivingTimeout_);
    const bool timedOut = WaitForInputLocked(token, shorter ? limitMs : receivingTimeout_);
    if (connection_ != nullptr && held_ > 0) {
        return static_cast<int32_t>(std::min<std::size_t>(held_, INT32_MAX));
    }
    return timedOut ? -1 : 0;
}

int32_t WebSocketTransport::ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) {
    if (destination == nullptr || count <= 0) {
        return -1;
    }
    SafeObjectLock lock(*this);
    (void)WaitForInputLocked(token, receivingTimeout_);
    if (connection_ == nullptr || held_ == 0) {
        return -1;
    }
    const std::size_t wanted = std::min(held_, static_cast<std::size_t>(count));
    std::size_t taken = 0;
    while (taken < wanted) {
        WebSocketPayload& front = inputs_.front();
        const std::size_t n = std::min(front.size() - inputStart_, wanted - taken);
        std::memcpy(destination + taken, front.data() + inputStart_, n);
        taken += n;
        inputStart_ += n;
        if (inputStart_ == front.size()) {
            // An emptied buffer goes back to the frame loop with its room.
            if (spare_.size() < web_socket_transport::MaxSpareBuffers) {
                front.clear();
                spare_.push_back(static_cast<WebSocketPayload&&>(front));
            }
            inputs_.pop_front();
            inputStart_ = 0;
        }
    }
    held_ -= taken;
    // The bytes read are the reader's now: it charges what it keeps.
    GiveBack(std::min(taken, charged_));
    if (held_ < room_) {
        WakeRoomWaiter();
    }
    return static_cast<int32_t>(taken);
}

int32_t WebSocketTransport::WriteBytes(const uint8_t* source, int32_t count, WaitToken*) {
    if (source == nullptr || count < 0) {
        return -1;
    }
    SafeObjectLock lock(*this);
    if (connection_ == nullptr) {
        return -1;
    }
    pending_.insert(pending_.end(), source, source + count);
    return count;
}

bool WebSocketTransport::Flush(WaitToken* token) { return WriteAndFlush(nullptr, 0, token); }

bool WebSocketTransport::WriteAndFlush(const Thrift::Transport::TSegment* segments, int32_t count, WaitToken*) {
    if (count < 0 || (count > 0 && segments == nullptr)) {
        return false;
    }
    SafeObjectLock lock(*this);
    if (connection_ == nullptr) {
        return false;
    }
    IoVectorArray<9> array(static_cast<std::size_t>(count) + 1);
    struct iovec* vectors = array.Data();
    int used = 0;
    if (!pending_.empty()) {
        vectors[used++] = {pending_.data(), pending_.size()};
    }
    for (int32_t i = 0; i < count; ++i) {
        if (segments[i].count < 0 || (segments[i].count > 0 && segments[i].bytes == nullptr)) {
            return false;
        }
        vectors[used++] = {const_cast<uint8_t*>(segments[i].bytes), static_cast<std::size_t>(segments[i].count)};
    }
    if (mg_websocket_writev_frame(connection_, web_socket_transport::BinaryOpcode, vectors, used) < 0) {
        return false;
    }
    pending_.clear();
    return true;
}

bool WebSocketTransport::Receive(WebSocketPayload& payload) {
    Woken woken;
    bool accepted = false;
    {
        SafeObjectLock lock(*this);
        if (connection_ == nullptr) {
            return false;
        }
        if (room_ > 0 && held_ >= room_ && roomWaiter_ == nullptr) {
            RoomWaiter waiter;
            roomWaiter_ = &waiter;
            const int32_t timeout = receivingTimeout_ > 0 ? receivingTimeout_ : web_socket_transport::RoomWaitMs;
            lock.UnlockForWait();
            (void)waiter.semaphore.WaitOne(static_cast<int>(timeout));
            lock.Relock();
            // Not woken: nobody can release it once it is unlisted here.
            if (!waiter.woken) {
                roomWaiter_ = nullptr;
            }
            if (connection_ == nullptr) {
                return false;
            }
        }
        const std::size_t length = payload.size();
        if (length <= maxInput_ && held_ <= maxInput_ - length) {
            // The payload's buffer joins the input as it is; the caller gets
            // an emptied one back to read the next frame into.
            if (length > 0) {
                inputs_.push_back(static_cast<WebSocketPayload&&>(payload));
                held_ += length;
                payload = WebSocketPayload();
                if (!spare_.empty()) {
                    payload.swap(spare_.back());
                    spare_.pop_back();
                }
            }
            CollectReaders(woken);
            accepted = true;
        }
    }
    if (accepted) {
        Release(woken);
        return true;
    }
    Close(true, CloseCodeTooBig);
    return false;
}

bool WebSocketTransport::Arrive(std::size_t count) {
    {
        SafeObjectLock lock(*this);
        if (connection_ == nullptr) {
            return false;
        }
        if (!budget_ || budget_->Take(static_cast<int64_t>(count))) {
            charged_ += budget_ ? count : 0;
            return true;
        }
    }
    Service::LogCallOverBudget(Service::ServiceLogName, budget_.get());
    Close(true, CloseCodeTooBig);
    return false;
}

void WebSocketTransport::GiveBack(std::size_t count) {
    if (count > 0) {
        budget_->Give(static_cast<int64_t>(count));
        charged_ -= count;
    }
}

void WebSocketTransport::Close(bool closeFrame, uint16_t code) {
    Woken woken;
    mg_connection* connection = nullptr;
    bool waitForClosing = false;
    {
        SafeObjectLock lock(*this);
        connection = connection_;
        connection_ = nullptr;
        CollectReaders(woken);
        WakeRoomWaiter();
        pending_.clear();
        inputs_.clear();
        spare_.clear();
        inputStart_ = 0;
        held_ = 0;
        GiveBack(charged_);
        if (connection != nullptr) {
            closing_ = true;
        } else {
            waitForClosing = closing_;
        }
    }
    // Blocked reads return -1 now, not after the close frame.
    Release(woken);
    if (connection == nullptr) {
        // Another Close took it: the connection is not given back to the
        // HTTP server before that one is done with it. Its one count is
        // handed on, so that every such Close gets through.
        if (waitForClosing) {
            (void)closingDone_.WaitOne();
            (void)closingDone_.Release();
        }
        return;
    }
    if (closeFrame) {
        // The close frame, then the connection's loop ends.
        (void)WebSocketCloseConnection(connection, code);
    }
    {
        SafeObjectLock lock(*this);
        closing_ = false;
    }
    (void)closingDone_.Release();
}

}  // namespace ORK710_NS
