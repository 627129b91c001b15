/*
 * Pushes images and their labels to viewers over WebSockets and closes a viewer its flow control
 * gives up. civetweb's callbacks find a socket by its connection, the timer's expiries and the
 * sends are handed one; each then works on it under that socket's lock. The stream keeps open
 * sockets in sockets_, under its own object lock, and by connection in attached_, under
 * attachedMutex_. Where both object locks are needed, the stream's is taken before the socket's. A
 * close waits for sends in flight, often with the stream's lock held, so a send must not take that
 * lock before its EndSend.
 */
#include "ImageWebSocket.hpp"

#include <civetweb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "LogPrint.h"
#include "StaticEndpoints.hpp"
#include "TimerBio.h"
#include "WebSocketConnectionLoop.hpp"
#include "ZIDUD.Timer.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::GetSystemTimer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

using ULong = unsigned long;

namespace image_web_socket {
namespace {

constexpr int OpcodeText = 1;
constexpr std::size_t MessageBufferSize = 512;

uint64_t MonotonicNow() { return TIMERBIO_GetMonotonicUs(); }

// A delay at a monotonic deadline, handed to the timer as a distance from
// now: false when the deadline has passed or no timer runs.
bool AddDelayAt(uint64_t deadline, VivedOzuzoveDezezazudNs::MultiDelaysTimer::Subscriber& subscriber,
                const RawPtr& argument) {
    const auto timer = GetSystemTimer();
    if (!timer || !timer->IsInstanced()) {
        return false;
    }
    const uint64_t now = MonotonicNow();
    // A deadline equal to now counts as passed, and the subtraction below cannot wrap around.
    if (deadline <= now) {
        return false;
    }
    // The timer takes 32 bits of microseconds, about 71 minutes. A longer distance is cut to that,
    // so its delay ends before the deadline and the expiry has to check the time again.
    const uint64_t distance = std::min<uint64_t>(deadline - now, UINT32_MAX);
    timer->AddDelay(static_cast<uint32_t>(distance), subscriber, argument);
    return true;
}

// snprintf reports the length the whole text needed, not what fitted. For 600 characters the
// buffer holds 511 and a terminator, so 511 are copied; without the minimum the string would read
// past the buffer. A negative length, a formatting error, gives an empty string.
std::string Printed(const char* text, int length) {
    if (length < 0) {
        return std::string();
    }
    return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(length), MessageBufferSize - 1));
}

}  // namespace
}  // namespace image_web_socket

std::string FormatImageHeader(const ImageHeader& h) {
    char text[image_web_socket::MessageBufferSize];
    // The casts make each argument exactly the type %lu reads, whatever integer type the fields
    // have; a mismatch in a variadic call is undefined behaviour.
    const int length = std::snprintf(
        text, sizeof text,
        "{ \"id\": %lu, \"acquisitionStartedTimestamp\": %lu, \"acquisitionCompletedTimestamp\": %lu, \"width\": %zu, "
        "\"height\": %zu, \"anchor\": { \"sensorCol\": %zu, \"sensorRow\": %zu, \"imageCol\": %zu, \"imageRow\": %zu, "
        "\"width\": %zu, \"height\": %zu } }",
        static_cast<ULong>(h.id), static_cast<ULong>(h.acquisitionStarted), static_cast<ULong>(h.acquisitionCompleted),
        h.width, h.height, h.sensorCol, h.sensorRow, h.imageCol, h.imageRow, h.anchorWidth, h.anchorHeight);
    return image_web_socket::Printed(text, length);
}

// The label has three forms: no value gives the string "Unclassified" without processing times,
// UINT32_MAX gives the string "Unknown", and another value, such as 7, is printed as a bare
// number. A reader of the JSON must therefore accept both a string and a number. The missing value
// is tested first, since the later branches dereference it.
std::string FormatImageLabel(const ImageLabel& l) {
    char text[image_web_socket::MessageBufferSize];
    int length = 0;
    if (!l.label) {
        length = std::snprintf(text, sizeof text, "{\"id\": %lu, \"creationTimestamp\": %lu, \"label\": \"Unclassified\" }",
                               static_cast<ULong>(l.id), static_cast<ULong>(l.created));
    } else if (*l.label == UINT32_MAX) {
        length = std::snprintf(text, sizeof text,
                               "{\"id\": %lu, \"creationTimestamp\": %lu, \"processingStartedTimestamp\": %lu, "
                               "\"processingCompletedTimestamp\": %lu, \"label\": \"Unknown\" }",
                               static_cast<ULong>(l.id), static_cast<ULong>(l.created),
                               static_cast<ULong>(l.processingStarted), static_cast<ULong>(l.processingCompleted));
    } else {
        length = std::snprintf(text, sizeof text,
                               "{\"id\": %lu, \"creationTimestamp\": %lu, \"processingStartedTimestamp\": %lu, "
                               "\"processingCompletedTimestamp\": %lu, \"label\": %u }",
                               static_cast<ULong>(l.id), static_cast<ULong>(l.created),
                               static_cast<ULong>(l.processingStarted), static_cast<ULong>(l.processingCompleted),
                               *l.label);
    }
    return image_web_socket::Printed(text, length);
}

// Describes an image as one vector for each row, so that padding between rows is skipped without
// copying pixels. With stride 640, width 600 and height 2 the vectors start at offsets 0 and 640
// and hold 600 bytes each. The vectors point into rows, which must stay alive and unchanged until
// they are written. Unusable dimensions give an empty list.
std::vector<iovec> ImageRowVectors(const uint8_t* rows, std::size_t stride, std::size_t width, std::size_t height) {
    std::vector<iovec> vectors;
    if (rows == nullptr || stride < width || width == 0) {
        return vectors;
    }
    vectors.reserve(height);
    for (std::size_t row = 0; row < height; ++row) {
        // iovec has no const form; the cast only satisfies its type, and nothing here writes
        // through the pointer.
        vectors.push_back({const_cast<uint8_t*>(rows + row * stride), width});
    }
    return vectors;
}

// ---------------------------------------------------------------- the socket

ImageWebSocket::ImageWebSocket(ImageStream& owner, const std::string& name, mg_connection* connection,
                               uint64_t firstImageId, GosTaskHandle taskHandle, std::optional<uint32_t> priority,
                               uint64_t ackMarginUs)
    : owner_(owner),
      name_(name),
      connection_(connection),
      readyWaitUs_(ackMarginUs),
      firstImageId_(firstImageId),
      flow_(*this, ackMarginUs),
      taskHandle_(taskHandle),
      priority_(priority) {}

// Pending delays hold a reference: none is left once the last one goes.
ImageWebSocket::~ImageWebSocket() = default;

bool ImageWebSocket::IsOpen() {
    SafeObjectLock lock(*this);
    return connection_ != nullptr;
}

bool ImageWebSocket::IsReady() {
    SafeObjectLock lock(*this);
    return connection_ != nullptr && ready_;
}

int ImageWebSocket::ReadyWaiters() {
    SafeObjectLock lock(*this);
    return readyWaiters_;
}

// Must be called with the socket's lock held, and may release it while waiting, so the caller has
// to read the socket's state again afterwards. The result is true only when the connection is open
// and ready on return. The wait is bounded by readyWaitUs_, which is the ACK margin: a margin of
// 500 ms gives up after 500000 microseconds.
bool ImageWebSocket::AwaitReady() {
    if (connection_ == nullptr || ready_) {
        return connection_ != nullptr;
    }
    // The task that opened the socket also runs its ready callback, so waiting on it here would
    // hold up the very event waited for. This happens when a handler of the connected event sends
    // at once.
    if (taskHandle_ != 0 && GOS_get_self_task() == taskHandle_) {
        return false;
    }
    const uint64_t deadline = image_web_socket::MonotonicNow() + readyWaitUs_;
    // A wake-up alone proves nothing: it may come from the ready callback, from a close or from
    // the time running out, so state and clock are checked on each round.
    while (connection_ != nullptr && !ready_) {
        const uint64_t now = image_web_socket::MonotonicNow();
        if (now >= deadline) {
            return false;
        }
        // Counted before the lock is released, so that a wake between the release and the wait
        // still leaves a permit for this task.
        ++readyWaiters_;
        // The caller's scoped lock stays held to it: released and taken
        // again here, it is held once more on return.
        UnlockForWait();
        (void)readied_.WaitOne(static_cast<long>(deadline - now));
        Lock();
    }
    return connection_ != nullptr;
}

// Called with the socket's lock held, after ready_ is set or connection_ is cleared, since the
// woken tasks look at exactly these two. One permit is released for each counted waiter, and the
// count starts again from zero.
void ImageWebSocket::WakeReadyWaiters() {
    if (readyWaiters_ > 0) {
        (void)readied_.Release(readyWaiters_);
        readyWaiters_ = 0;
    }
}

// The ACK time-out is armed for nearly every image and cancelled by nearly
// every ACK report: a LazyDeadline keeps the shared timer's calls rare.
bool ImageWebSocket::ArmAckTimeout(uint64_t deadline) {
    const auto timer = GetSystemTimer();
    if (!timer || !timer->IsInstanced()) {
        return false;
    }
    // The lambda is how the deadline reaches the shared timer: it is handed over for the times
    // when a new delay has to be added.
    return ackTimeout_.Arm(deadline, image_web_socket::MonotonicNow(), [this](uint64_t at) { return AddAckDelay(at); });
}

// The delegate belongs to the stream and is shared by its sockets, so the argument tells whose
// time-out expired. It also keeps the socket alive while the delay is pending.
bool ImageWebSocket::AddAckDelay(uint64_t at) {
    return image_web_socket::AddDelayAt(at, owner_.ackTimeoutDelegate_,
                                        RawPtr(SharedPtr<ImageWebSocket>::FromObject(this)));
}

// The shared timer is not asked here, so a delay already added may still expire; the expiry
// handler then finds the time-out not due.
void ImageWebSocket::CancelAckTimeout() { ackTimeout_.Cancel(); }

bool ImageWebSocket::AddReleaseDelay(uint64_t at) {
    if (!image_web_socket::AddDelayAt(at, releaseDelayDelegate_, RawPtr(SharedPtr<ImageWebSocket>::FromObject(this)))) {
        return false;
    }
    // Set only after the timer took the delay; CancelReleaseDelays relies on it to know whether
    // there is something to cancel.
    releaseDelaysAdded_ = true;
    return true;
}

// Every RTT report cancels the release delays: the shared timer is asked
// only when one was added since the last cancel.
void ImageWebSocket::CancelReleaseDelays() {
    if (!releaseDelaysAdded_) {
        return;
    }
    releaseDelaysAdded_ = false;
    if (const auto timer = GetSystemTimer()) {
        (void)timer->Cancel(releaseDelayDelegate_);
    }
}

// Needs the socket's lock, and must follow each increment of inFlightSends_, whether the write
// worked or not; otherwise a close would wait forever. With two sends in flight the first call
// takes the count from 2 to 1 and stays silent, the second reaches 0 and wakes the waiting close.
void ImageWebSocket::EndSend() {
    --inFlightSends_;
    if (inFlightSends_ == 0 && closeWaiting_) {
        closeWaiting_ = false;
        (void)sendsEnded_.Release();
    }
}

// Closes the socket once: the caller that finds connection_ set does the work and gets true, later
// callers get false. The caller must not hold the socket's lock, but may hold the stream's, which
// ReleaseShares takes again on the same task. Removing the socket from sockets_ is left to the
// caller.
bool ImageWebSocket::CloseIfOpen(bool closeFrame, uint16_t code) {
    SafeObjectLock lock(*this);
    if (connection_ == nullptr) {
        return false;
    }
    // Every delay of the socket leaves the timer (each holds a reference).
    if (const auto timer = GetSystemTimer()) {
        (void)timer->Cancel(owner_.ackTimeoutDelegate_, RawPtr(SharedPtr<ImageWebSocket>::FromObject(this)));
        (void)timer->Cancel(releaseDelayDelegate_);
    }
    // The cancels above emptied the timer, so the socket's own records of pending delays are reset
    // to match.
    ackTimeout_.Forget();
    releaseDelaysAdded_ = false;
    mg_connection* const connection = connection_;
    // Clearing the pointer under the lock stops new sends, which test it before they count
    // themselves. The local copy serves the rest of the close.
    connection_ = nullptr;
    WakeReadyWaiters();
    // Sends use a copy of the connection pointer without the lock. The close callback must not
    // return to civetweb, which then frees the connection, while such a copy is in use. The count
    // is tested again after each wait.
    while (inFlightSends_ != 0) {
        closeWaiting_ = true;
        lock.UnlockForWait();
        (void)sendsEnded_.WaitOne();
        lock.Relock();
    }
    ImageReleaseList released;
    flow_.ReleaseAll(released);
    // Released before ReleaseShares, which may take the stream's lock: taking that one under a
    // socket's lock would reverse the order used elsewhere and could deadlock.
    lock.Unlock();
    owner_.ReleaseShares(released);
    // From here on callbacks for this connection find no socket. The close frame is sent after
    // that, with the socket's lock free.
    owner_.Detach(connection);
    if (closeFrame) {
        (void)WebSocketCloseConnection(connection, code);
    }
    return true;
}

// An expiry can already be under way when the socket closes, hence the test of the connection. The
// released items are collected under the lock and given back after it, as in CloseIfOpen.
void ImageWebSocket::releaseDelayTimerExpired(const RawPtr&, unsigned long) {
    ImageReleaseList released;
    {
        SafeObjectLock lock(*this);
        if (connection_ != nullptr) {
            flow_.ReleaseDelayExpired(released);
        }
    }
    owner_.ReleaseShares(released);
}

// ---------------------------------------------------------------- the stream

struct ImageStreamCallbacks {
    // These functions give civetweb plain function pointers; the stream pointer is the
    // callbackData set in Start, so the stream must outlive the registration. A non-zero result
    // here refuses the handshake.
    static int Connect(const mg_connection* connection, void* stream) {
        return static_cast<ImageStream*>(stream)->OpenImageWebSocket(connection);
    }
    static void Ready(mg_connection* connection, void* stream) {
        static_cast<ImageStream*>(stream)->ImageWebSocketReady(connection);
    }
    // The payload is ignored: the arrival of a frame and its opcode are all the stream uses. A
    // zero result makes civetweb close the connection.
    static int Data(mg_connection* connection, int bits, char*, std::size_t, void* stream) {
        return static_cast<ImageStream*>(stream)->HandleImageDataFrame(connection, bits);
    }
    static void Close(const mg_connection* connection, void* stream) {
        static_cast<ImageStream*>(stream)->CloseImageWebSocketCallback(connection);
    }
    static int Ack(mg_connection* connection, const mg_websocket_ack_report* report, void* stream) {
        return static_cast<ImageStream*>(stream)->HandleImageAckReport(connection, report);
    }
};

ImageStream::ImageStream(Settings settings) : settings_(std::move(settings)) {}

ImageStream::~ImageStream() { Stop(); }

void ImageStream::Start(WebSocketLoopHost& host, mg_context* context) {
    {
        SafeObjectLock lock(*this);
        // Set before the path is added, since a connection may arrive at once and is turned away
        // while running_ is false.
        running_ = true;
    }
    WebSocketPathHandlers handlers;
    handlers.connect = &ImageStreamCallbacks::Connect;
    handlers.ready = &ImageStreamCallbacks::Ready;
    handlers.data = &ImageStreamCallbacks::Data;
    handlers.close = &ImageStreamCallbacks::Close;
    handlers.ack = &ImageStreamCallbacks::Ack;
    handlers.callbackData = this;
    handlers.maxPayload = settings_.maxPayload;
    host.AddPath(context, Path, handlers);
}

// May run more than once, as the destructor calls it too; a second run finds no sockets and raises
// nothing. Clearing running_ under the same lock that guards sockets_ keeps new sockets from being
// listed during or after the loop.
void ImageStream::Stop() {
    std::vector<SharingAgentSnapshot> dropped;
    {
        SafeObjectLock lock(*this);
        running_ = false;
        while (!sockets_.empty()) {
            // A copy, not a reference: Unlist erases the front element, and the socket must live
            // until its snapshot is made.
            const SharedPtr<ImageWebSocket> socket = sockets_.front();
            (void)socket->CloseIfOpen(true, WebSocketCloseCode::GoingAway);
            if (auto snapshot = Unlist(socket)) {
                dropped.push_back(std::move(*snapshot));
            }
        }
    }
    Raise(imageSocketDisconnected, dropped);
}

// Ids are given out under the lock that also guards the opening of a socket. A socket opened while
// the next id is 42 gets 42 as its first image; image 41, already taken, is not sent to it.
uint64_t ImageStream::TakeImageId() {
    SafeObjectLock lock(*this);
    return nextImageId_++;
}

// Returns a copy, so the caller can send without the stream's lock. A socket in it may be closed
// meanwhile; the send functions then return -1.
std::vector<SharedPtr<ImageWebSocket>> ImageStream::Sockets() {
    SafeObjectLock lock(*this);
    return sockets_;
}

// Without a given priority the one read when the socket opened is used, which is how a restore
// works. If neither exists there is nothing to set and the result is false.
bool ImageStream::ApplyPriority(const SharedPtr<ImageWebSocket>& socket, std::optional<uint32_t> priority) {
    const std::optional<uint32_t> wanted = priority ? priority : socket->Priority();
    if (!wanted) {
        return false;
    }
    if (socket->TaskHandle() == 0 || GOS_task_set_priority(socket->TaskHandle(), *wanted) != GOS_OK) {
        LogPrint("WebServer: the priority of image socket %s cannot be set to %u", socket->Name().c_str(), *wanted);
        return false;
    }
    return true;
}

// Several sockets may carry the same Client-GUID; this changes the first one listed, while
// SetImageSocketsPriority changes all that match.
bool ImageStream::SetImageSocketPriority(const std::string& name, uint32_t priority) {
    SafeObjectLock lock(*this);
    for (const auto& socket : sockets_) {
        if (socket->Name() == name) {
            return ApplyPriority(socket, priority);
        }
    }
    return false;
}

bool ImageStream::RestoreImageSocketPriority(const std::string& name) {
    SafeObjectLock lock(*this);
    for (const auto& socket : sockets_) {
        if (socket->Name() == name) {
            return ApplyPriority(socket, std::nullopt);
        }
    }
    return false;
}

void ImageStream::SetImageSocketsPriority(const std::vector<std::string>& names, std::optional<uint32_t> priority) {
    SafeObjectLock lock(*this);
    for (const std::string& name : names) {
        for (const auto& socket : sockets_) {
            if (socket->Name() == name) {
                (void)ApplyPriority(socket, priority);
            }
        }
    }
}

// Also the way out for sockets already closed by a failed send: CloseIfOpen then returns false,
// but the socket is still listed, and Unlist yields the snapshot for the event. Null entries are
// skipped.
void ImageStream::DropSockets(const std::vector<SharedPtr<ImageWebSocket>>& sockets) {
    std::vector<SharingAgentSnapshot> dropped;
    {
        SafeObjectLock lock(*this);
        for (const auto& socket : sockets) {
            if (!socket) {
                continue;
            }
            (void)socket->CloseIfOpen(true, WebSocketCloseCode::InternalError);
            if (auto snapshot = Unlist(socket)) {
                dropped.push_back(std::move(*snapshot));
            }
        }
    }
    Raise(imageSocketDisconnected, dropped);
}

// Needs the stream's lock. Only the call that finds the socket in the list gets a snapshot, so a
// disconnect is reported once even when several paths close the same socket.
std::optional<SharingAgentSnapshot> ImageStream::Unlist(const SharedPtr<ImageWebSocket>& socket) {
    const auto it = std::find_if(sockets_.begin(), sockets_.end(),
                                 [&](const SharedPtr<ImageWebSocket>& s) { return s.Get() == socket.Get(); });
    if (it == sockets_.end()) {
        return std::nullopt;
    }
    sockets_.erase(it);
    SharingAgentSnapshot snapshot{socket->Name(), std::nullopt};
    const GosTaskHandle task = socket->TaskHandle();
    const std::optional<uint32_t> opened = socket->Priority();
    uint32_t current = 0;
    if (task != 0 && opened && GOS_task_get_priority(task, &current) == GOS_OK) {
        // A changed priority is reported and then undone. A task opened at 100 and now at 90 gives
        // a snapshot with 90 and is set back to 100; an unchanged one leaves the snapshot's
        // priority empty.
        if (current != *opened) {
            snapshot.priority = current;
            if (GOS_task_set_priority(task, *opened) != GOS_OK) {
                LogPrint("WebServer: the priority of image socket %s cannot be set back to %u",
                         socket->Name().c_str(), *opened);
            }
        }
    } else if (task != 0 && opened) {
        LogPrint("WebServer: the priority of image socket %s cannot be read", socket->Name().c_str());
    }
    return snapshot;
}

// Called after the stream's lock is released, so that handlers may call back into the stream from
// any task without blocking it. An empty list raises no event.
void ImageStream::Raise(ImageSocketEvent& event, const std::vector<SharingAgentSnapshot>& snapshots) {
    if (!snapshots.empty()) {
        event.Invoke(*this, snapshots.cbegin(), snapshots.cend());
    }
}

// The shared pointer is copied under the mutex, so the socket stays alive for the callback even if
// it is detached right after.
SharedPtr<ImageWebSocket> ImageStream::Attached(const mg_connection* connection) {
    MutexHold hold(attachedMutex_);
    const auto it = attached_.find(connection);
    return it != attached_.end() ? it->second : SharedPtr<ImageWebSocket>();
}

void ImageStream::Detach(const mg_connection* connection) {
    // Declared before the mutex hold and so destroyed after it: if this was the last reference,
    // the socket's destructor runs with the mutex free.
    SharedPtr<ImageWebSocket> gone;
    MutexHold hold(attachedMutex_);
    const auto it = attached_.find(connection);
    if (it != attached_.end()) {
        gone = std::move(it->second);
        attached_.erase(it);
    }
}

int ImageStream::OpenImageWebSocket(const mg_connection* connection) {
    auto* refused = const_cast<mg_connection*>(connection);
    // Only a page of this device (or a client that is no browser) views.
    if (ForeignOrigin(connection)) {
        LogPrint("WebServer: image socket refused: another site's page");
        return RefuseRequest(refused, 403, "Forbidden: another site's page");
    }
    // The browser names its socket: no name, an empty one, one beyond 511
    // bytes or one with a control character, decoded, gets no socket.
    const mg_request_info* request = mg_get_request_info(connection);
    const char* query = request != nullptr ? request->query_string : nullptr;
    char name[MaxNameLength + 1];
    // mg_get_var gives the decoded length, -1 for a missing variable and -2 for a value that does
    // not fit. A request without a query string is treated as a missing variable.
    const int length = query != nullptr ? mg_get_var(query, std::strlen(query), "Client-GUID", name, sizeof name) : -1;
    if (length <= 0) {
        LogPrint("WebServer: image socket refused: %s",
                 length == 0 ? "empty Client-GUID" : length == -2 ? "Client-GUID too long" : "no Client-GUID");
        return RefuseRequest(refused, 400, "Bad Request: no Client-GUID");
    }
    if (!ClientIdUsable(name, static_cast<std::size_t>(length))) {
        LogPrint("WebServer: image socket refused: a control character in the Client-GUID");
        return RefuseRequest(refused, 400, "Bad Request: a control character in the Client-GUID");
    }
    const std::string clientId(name, static_cast<std::size_t>(length));

    // The connection is served by the task that runs this callback, so its handle and present
    // priority are kept for later changes and for the restore in Unlist. An unreadable priority
    // does not refuse the socket.
    const GosTaskHandle task = GOS_get_self_task();
    std::optional<uint32_t> priority;
    uint32_t value = 0;
    if (task != 0 && GOS_task_get_priority(task, &value) == GOS_OK) {
        priority = value;
    } else {
        LogPrint("WebServer: the priority of image socket %s's task cannot be read", clientId.c_str());
    }

    SharedPtr<ImageWebSocket> socket;
    {
        SafeObjectLock lock(*this);
        if (!running_) {
            return 1;
        }
        // Counting, comparing and listing happen under one hold of the stream's lock, so two
        // handshakes at once cannot both take the last place. A limit of 0 means no limit; with
        // two sockets allowed per client, the third of the same Client-GUID gets a 503.
        const auto named = static_cast<std::size_t>(std::count_if(
            sockets_.begin(), sockets_.end(),
            [&clientId](const SharedPtr<ImageWebSocket>& open) { return open->Name() == clientId; }));
        const bool full = settings_.maxSockets != 0 && sockets_.size() >= settings_.maxSockets;
        const bool fullForClient = settings_.maxSocketsPerClient != 0 && named >= settings_.maxSocketsPerClient;
        if (full || fullForClient) {
            // The refusal is written to the network, which may be slow, so the stream's lock is
            // released first.
            lock.Unlock();
            LogPrint("WebServer: image socket %s refused: %s", clientId.c_str(),
                     fullForClient ? "too many of this Client-GUID" : "too many open");
            return RefuseRequest(refused, 503,
                                 fullForClient ? "Service Unavailable: too many image sockets of this Client-GUID"
                                               : "Service Unavailable: too many image sockets");
        }
        // nextImageId_ is read but not advanced: the next image taken is the first this socket may
        // get. The margin is turned from milliseconds into microseconds, 250 into 250000.
        socket = MakeShared<ImageWebSocket>(*this, clientId, const_cast<mg_connection*>(connection), nextImageId_,
                                            task, priority, settings_.ackMarginMs * 1000);
        if (!socket) {
            LogPrint("WebServer: no memory for image socket %s", clientId.c_str());
            return 1;
        }
        sockets_.push_back(socket);
    }
    {
        MutexHold hold(attachedMutex_);
        attached_[connection] = socket;
    }
    // The handshake is not finished yet, so ready_ is still false when the handlers run.
    Raise(imageSocketConnected, {SharingAgentSnapshot{clientId, std::nullopt}});
    return 0;
}

void ImageStream::ImageWebSocketReady(mg_connection* connection) {
    if (const SharedPtr<ImageWebSocket> socket = Attached(connection)) {
        SafeObjectLock lock(*socket);
        socket->ready_ = true;
        socket->WakeReadyWaiters();
    }
}

int ImageStream::HandleImageDataFrame(mg_connection* connection, int bits) {
    const SharedPtr<ImageWebSocket> socket = Attached(connection);
    if (!socket) {
        return 0;
    }
    // Read before the socket's lock is taken, so that waiting for the lock does not lengthen the
    // measured round trip.
    const uint64_t now = image_web_socket::MonotonicNow();
    // Data frames (continuation, text, binary) are RTT reports; control frames are not.
    if ((bits & 0x08) == 0) {
        HandleImageRttReport(socket, now);
    }
    return 1;
}

// The peer is gone or leaving, so no close frame is sent. A socket closed earlier by the stream is
// usually detached already and then raises nothing here.
void ImageStream::CloseImageWebSocketCallback(const mg_connection* connection) {
    const SharedPtr<ImageWebSocket> socket = Attached(connection);
    std::vector<SharingAgentSnapshot> dropped;
    if (socket) {
        SafeObjectLock lock(*this);
        const bool listed = std::any_of(sockets_.begin(), sockets_.end(),
                                        [&](const SharedPtr<ImageWebSocket>& s) { return s.Get() == socket.Get(); });
        if (listed) {
            (void)socket->CloseIfOpen(false);
            if (auto snapshot = Unlist(socket)) {
                dropped.push_back(std::move(*snapshot));
            }
        }
    }
    // Done even when the socket was not listed, so that no entry keeps a connection pointer
    // civetweb is about to free.
    Detach(connection);
    Raise(imageSocketDisconnected, dropped);
}

int ImageStream::HandleImageAckReport(mg_connection* connection, const mg_websocket_ack_report* report) {
    const SharedPtr<ImageWebSocket> socket = connection != nullptr ? Attached(connection) : SharedPtr<ImageWebSocket>();
    if (!socket || report == nullptr) {
        return 0;
    }
    // The kernel's time is of the real-time clock: moved onto the monotonic
    // one with the clocks' offset now, and never later than now.
    const uint64_t now = image_web_socket::MonotonicNow();
    const uint64_t t = RealTimeToMonotonicUs(report->seconds, report->nanoseconds, MonotonicMinusRealTimeUs(), now);
    SafeObjectLock lock(*socket);
    if (socket->connection_ == nullptr) {
        return 1;
    }
    return socket->flow_.AckReport(report->messages, t) ? 1 : 0;
}

// The stream's lock is held from the check to Unlist, so the close and the removal from the list
// look like one step to others. The socket's lock is released in between because CloseIfOpen takes
// it itself and may wait.
void ImageStream::imageWebSocketCloseDelayTimerExpired(const RawPtr& argument, unsigned long) {
    const SharedPtr<ImageWebSocket> socket = argument.ToSharedPtr<ImageWebSocket>();
    if (!socket) {
        return;
    }
    std::vector<SharingAgentSnapshot> dropped;
    {
        SafeObjectLock lock(*this);
        {
            SafeObjectLock socketLock(*socket);
            const uint64_t now = image_web_socket::MonotonicNow();
            // A time-out cancelled, or one whose deadline has not come yet, is not due.
            if (socket->connection_ == nullptr ||
                !socket->ackTimeout_.Expired(now, [&](uint64_t at) { return socket->AddAckDelay(at); }) ||
                socket->flow_.AckTimeoutExpired(now)) {
                return;
            }
        }
        (void)socket->CloseIfOpen(true, WebSocketCloseCode::PolicyViolation);
        if (auto snapshot = Unlist(socket)) {
            dropped.push_back(std::move(*snapshot));
        }
    }
    Raise(imageSocketDisconnected, dropped);
}

// Must not be called with a socket's lock held. Shares are given back without the stream's lock,
// and only items whose ReleaseShare returned true go on to retire, which runs under that lock. The
// list is empty on return.
void ImageStream::ReleaseShares(ImageReleaseList& released) {
    std::vector<SharedPtr<ImageWorkItem>> settled;
    for (const auto& item : released) {
        if (item && item->ReleaseShare()) {
            settled.push_back(item);
        }
    }
    released.clear();
    if (settled.empty()) {
        return;
    }
    SafeObjectLock lock(*this);
    for (const auto& item : settled) {
        if (settings_.retire) {
            settings_.retire(item);
        }
    }
}

// Returns 0 or 1 when the image was sent, 1 if Record had returned 1. Otherwise -1 means it was
// not tried (no socket, closed, not ready, or an image older than the socket), -2 a flow control
// refusal or a failed write, and -3 a failed write after Record had returned 1.
int ImageStream::SendImageToSocket(const SharedPtr<ImageWebSocket>& socket, uint64_t imageId,
                                   const SharedPtr<ImageWorkItem>& item, const std::string& header,
                                   const iovec* vectors, int count, bool flowControlled) {
    if (!socket) {
        return -1;
    }
    mg_connection* connection = nullptr;
    bool held = false;
    {
        SafeObjectLock lock(*socket);
        if (imageId < socket->firstImageId_ || !socket->AwaitReady()) {
            return -1;
        }
        // Taken after AwaitReady, so that time spent waiting for the handshake is not counted
        // against the viewer.
        const uint64_t now = image_web_socket::MonotonicNow();
        // Recorded before the write, since reports for the image may arrive while this task is
        // still writing.
        const int recorded = socket->flow_.Record(imageId, now, item, flowControlled);
        if (recorded < 0) {
            // The flow control gives the viewer up (no RTT report, or ten
            // ACK overruns): the peer hears that it broke the stream's
            // rules; the dispatcher drops the closed socket.
            lock.Unlock();
            (void)socket->CloseIfOpen(true, WebSocketCloseCode::PolicyViolation);
            return -2;
        }
        held = recorded == 1;
        // Counted under the same lock that showed the connection open; from here until EndSend a
        // close waits and the copied pointer stays usable.
        ++socket->inFlightSends_;
        connection = socket->connection_;
    }
    // Header and rows back to back in one push: no other frame of the
    // connection between them, and one kernel ACK report for the image.
    bool headerWritten = false;
    const bool sent = mg_websocket_write_text_then_exec(connection, header.data(), header.size(), vectors, count,
                                                        headerWritten) >= 0;
    if (!sent) {
        LogPrint(headerWritten ? "WebServer: Image %lu failed sending image content"
                               : "WebServer: Image %lu failed sending image header",
                 static_cast<ULong>(imageId));
    }
    {
        SafeObjectLock lock(*socket);
        socket->EndSend();
    }
    if (sent) {
        return held ? 1 : 0;
    }
    return held ? -3 : -2;
}

// Labels follow the same pattern as images but are not recorded in the flow control. The result is
// 0 when sent, -1 when not tried and -2 when the write failed.
int ImageStream::SendLabelToSocket(const SharedPtr<ImageWebSocket>& socket, uint64_t imageId,
                                   const std::string& message) {
    if (!socket) {
        return -1;
    }
    mg_connection* connection = nullptr;
    {
        SafeObjectLock lock(*socket);
        if (imageId < socket->firstImageId_ || !socket->AwaitReady()) {
            return -1;
        }
        ++socket->inFlightSends_;
        connection = socket->connection_;
    }
    // The connection's lock keeps the frame in one piece against other writers; the socket's lock
    // is not held during the write, so reports can still be handled.
    mg_lock_connection(connection);
    const bool sent =
        mg_websocket_write_frame(connection, image_web_socket::OpcodeText, message.data(), message.size()) >= 0;
    mg_unlock_connection(connection);
    if (!sent) {
        LogPrint("WebServer: Image %lu failed sending label", static_cast<ULong>(imageId));
    }
    SafeObjectLock lock(*socket);
    socket->EndSend();
    return sent ? 0 : -2;
}

// A report may free several images at once; they are collected under the socket's lock and given
// back once it is released.
void ImageStream::HandleImageRttReport(const SharedPtr<ImageWebSocket>& socket, uint64_t t) {
    ImageReleaseList released;
    {
        SafeObjectLock lock(*socket);
        if (socket->connection_ == nullptr) {
            return;
        }
        socket->flow_.RttReport(t, released);
    }
    socket->owner_.ReleaseShares(released);
}

}  // namespace ORK710_NS
