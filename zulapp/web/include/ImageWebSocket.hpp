// The live image stream of the web server on "/ws/img-ctrl": one
// ImageWebSocket per open connection, named by the browser's Client-GUID,
// served on the WebSocket connection loop with kernel ACK reports.
//
// Server to browser, one image: a text frame with the image header, then a
// binary frame of the rows (width x height bytes), both under the connection
// lock; one label: a text frame. Browser to server: every data frame is the
// RTT report of the oldest image on the socket that has none yet.
//
// Each image is flow-controlled (ImageFlowControl): the socket may hold the
// image's work item until its RTT report or its predicted retire delay, and
// is closed after ten ACK overruns in a row. A socket is closed once: by its
// close callback, a failed send found by the sender (DropSockets), ten ACK
// overruns, or Stop; each removes it from the list, sets its worker's task
// priority back and raises imageSocketDisconnected. The browser hears why:
// 1011 after a failed send, 1008 after the overruns, 1001 at the stop.
//
// A socket is listed by the connect callback, before the handshake's answer,
// and ready once its connection loop has the connection, after the answer:
// the viewer may count itself open in between. A send to a socket in that
// state waits for it (up to the ACK margin, never on the socket's own worker)
// rather than leaving the viewer without the image or label it was due.
//
// Lock order: the stream, then a socket, then the connection lock. No frame
// is written under a socket's lock: a send counts itself in flight and a
// close waits for the sends in flight before the connection goes.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gos.h"
#include "ImageFlowControl.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.hpp"

struct mg_connection;
struct mg_context;

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::RawPtr;

class ImageStream;
class WebSocketLoopHost;
struct mg_websocket_ack_report;

// An image socket as the subscribers of the socket events see it: its name
// and, when its task's priority differs from the one it had at opening, that
// priority.
struct SharingAgentSnapshot {
    std::string name;
    std::optional<uint32_t> priority;
};
using SharingAgentIterator = std::vector<SharingAgentSnapshot>::const_iterator;
using ImageSocketEvent =
    VivedOzuzoveDezezazudNs::Delegate3<ImageStream&, const SharingAgentIterator&, const SharingAgentIterator&>;

// The image header: the JSON text of one image (cut at 511 characters).
struct ImageHeader {
    uint64_t id = 0;
    uint64_t acquisitionStarted = 0;
    uint64_t acquisitionCompleted = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t sensorCol = 0;
    std::size_t sensorRow = 0;
    std::size_t imageCol = 0;
    std::size_t imageRow = 0;
    std::size_t anchorWidth = 0;
    std::size_t anchorHeight = 0;
};
std::string FormatImageHeader(const ImageHeader& header);
// The label message: a label, "Unknown" (all ones) or, without a result,
// "Unclassified".
struct ImageLabel {
    uint64_t id = 0;
    uint64_t created = 0;
    uint64_t processingStarted = 0;
    uint64_t processingCompleted = 0;
    std::optional<uint32_t> label;
};
std::string FormatImageLabel(const ImageLabel& label);
// One vector per row of width bytes out of rows stride bytes apart; none when
// the stride is shorter than the width.
std::vector<iovec> ImageRowVectors(const uint8_t* rows, std::size_t stride, std::size_t width, std::size_t height);

class ImageWebSocket final : public VivedOzuzoveDezezazudNs::SafeObject, private ImageFlowTimers {
public:
    ImageWebSocket(ImageStream& owner, const std::string& name, mg_connection* connection, uint64_t firstImageId,
                   GosTaskHandle taskHandle, std::optional<uint32_t> priority, uint64_t ackMarginUs);
    ~ImageWebSocket() override;
    ImageWebSocket(const ImageWebSocket&) = delete;
    ImageWebSocket& operator=(const ImageWebSocket&) = delete;

    const std::string& Name() const noexcept { return name_; }
    uint64_t FirstImageId() const noexcept { return firstImageId_; }
    GosTaskHandle TaskHandle() const noexcept { return taskHandle_; }
    // The task's priority at opening; none when it could not be read.
    std::optional<uint32_t> Priority() const noexcept { return priority_; }
    bool IsOpen();
    // Open and past the handshake's answer: frames may be written.
    bool IsReady();
    // Sends waiting for the socket to become ready (tests).
    int ReadyWaiters();
    // Closes the socket when open (waiting for the sends in flight, giving
    // back every held work item), with a close frame of the code when asked:
    // true when this call closed it.
    bool CloseIfOpen(bool closeFrame, uint16_t code = WebSocketCloseCode::GoingAway);

    // The flow control's state, read under the socket's lock.
    template <class Reader>
    auto ReadFlow(Reader&& reader) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        return reader(static_cast<const ImageFlowControl&>(flow_));
    }

private:
    friend class ImageStream;

    // ImageFlowTimers on the program's multi-delay timer.
    // Called by the flow control under the socket's lock.
    bool ArmAckTimeout(uint64_t deadline) override ZIDUD_REQUIRES(this);
    void CancelAckTimeout() override ZIDUD_REQUIRES(this);
    bool AddReleaseDelay(uint64_t at) override ZIDUD_REQUIRES(this);
    void CancelReleaseDelays() override ZIDUD_REQUIRES(this);
    // A delay of the ACK time-out on the program's timer at at.
    bool AddAckDelay(uint64_t at);

    void releaseDelayTimerExpired(const RawPtr& self, unsigned long time);
    // Lock held once: ends one send; a close waiting for it goes on.
    void EndSend() ZIDUD_REQUIRES(this);
    // Lock held once: an open socket whose loop has not taken it yet is
    // waited for, up to the ACK margin, except on its own worker (which
    // makes it ready only after the connect callback): true when it is
    // open and ready.
    bool AwaitReady() ZIDUD_REQUIRES(this);
    // Lock held: the sends waiting in AwaitReady go on (ready or closed).
    void WakeReadyWaiters() ZIDUD_REQUIRES(this);

    ImageStream& owner_;
    const std::string name_;
    mg_connection* connection_ ZIDUD_GUARDED_BY(this);
    // Set by the ready callback: until the handshake's answer is out, a
    // frame would fail and the socket be dropped, so nothing is sent.
    bool ready_ ZIDUD_GUARDED_BY(this) = false;
    // Sends waiting for ready_ (or the close), and their wake-up; a waiter
    // that timed out may leave a count behind, which only makes a later
    // waiter look again.
    int readyWaiters_ ZIDUD_GUARDED_BY(this) = 0;
    VivedOzuzoveDezezazudNs::Threading::Semaphore readied_{"Semaphore", 0, 64};
    const uint64_t readyWaitUs_;
    const uint64_t firstImageId_;
    uint64_t inFlightSends_ ZIDUD_GUARDED_BY(this) = 0;
    bool closeWaiting_ ZIDUD_GUARDED_BY(this) = false;
    VivedOzuzoveDezezazudNs::Threading::Semaphore sendsEnded_{"Semaphore"};
    ImageFlowControl flow_ ZIDUD_GUARDED_BY(this);
    // The ACK time-out armed last and the timer delay pending for it.
    LazyDeadline ackTimeout_ ZIDUD_GUARDED_BY(this);
    // A release delay was added since the last cancel.
    bool releaseDelaysAdded_ ZIDUD_GUARDED_BY(this) = false;
    // The subscriber of the socket's release delays on the multi-delay timer.
    class ReleaseDelayHandler final
        : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<ReleaseDelayHandler, const RawPtr&,
                                                                                unsigned long> {
    public:
        explicit ReleaseDelayHandler(ImageWebSocket& socket) noexcept : socket_(socket) {}
        void Call(const RawPtr& self, unsigned long time) { socket_.releaseDelayTimerExpired(self, time); }

    private:
        ImageWebSocket& socket_;
    };
    ReleaseDelayHandler releaseDelayDelegate_{*this};
    const GosTaskHandle taskHandle_;
    const std::optional<uint32_t> priority_;
};

class ImageStream final : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    static constexpr const char* Path = "/ws/img-ctrl";
    // The longest Client-GUID, decoded.
    static constexpr std::size_t MaxNameLength = 511;

    struct Settings {
        // The ACK margin: the time-sensitive communication time-out.
        uint64_t ackMarginMs = 500;
        // The largest frame a browser may send (RTT reports are short).
        std::size_t maxPayload = 4096;
        // A work item whose every share came back, called under the
        // stream's lock.
        std::function<void(const SharedPtr<ImageWorkItem>&)> retire;
        // Each socket holds a worker thread of the HTTP server for its life:
        // at most this many open, and this many of one Client-GUID (0: no
        // bound). One more is answered 503.
        std::size_t maxSockets = 0;
        std::size_t maxSocketsPerClient = 0;
    };

    explicit ImageStream(Settings settings);
    // Stops; the HTTP server that calls the path's callbacks must be stopped
    // before the stream goes.
    ~ImageStream() override;
    ImageStream(const ImageStream&) = delete;
    ImageStream& operator=(const ImageStream&) = delete;

    // Registers the path on the host's HTTP server; sockets open from here.
    void Start(WebSocketLoopHost& host, mg_context* context);
    // Refuses new sockets and drops every open one with a close frame.
    void Stop();

    // The id of the next image work item (a socket opened now sends from it on).
    uint64_t TakeImageId();
    std::vector<SharedPtr<ImageWebSocket>> Sockets();
    // Sets the task priority of the first socket named name: false when
    // there is none or the priority cannot be set (logged).
    bool SetImageSocketPriority(const std::string& name, uint32_t priority);
    // Gives the first socket named name its priority at opening back.
    bool RestoreImageSocketPriority(const std::string& name);
    // Every socket of each name gets priority, or its priority at opening
    // back without one; a task that refuses is logged, the others go on.
    void SetImageSocketsPriority(const std::vector<std::string>& names, std::optional<uint32_t> priority);
    // Sockets whose send failed: closed with a close frame and dropped, with
    // one event for all of those still listed.
    void DropSockets(const std::vector<SharedPtr<ImageWebSocket>>& sockets);

    // 1 sent and held; 0 sent, not held; -1 not sent (closed, not ready
    // within the ACK margin, or an image older than the socket); -2 not sent or failed, not held; -3 failed and
    // held. The header goes as a text frame, the vectors as one binary frame.
    static int SendImageToSocket(const SharedPtr<ImageWebSocket>& socket, uint64_t imageId,
                                 const SharedPtr<ImageWorkItem>& item, const std::string& header,
                                 const iovec* vectors, int count, bool flowControlled);
    // A label (text frame) without flow control: 0 sent; -1 not sent
    // (closed, not ready within the ACK margin, or older than the socket);
    // -2 the write failed.
    static int SendLabelToSocket(const SharedPtr<ImageWebSocket>& socket, uint64_t imageId,
                                 const std::string& message);
    // The RTT report at t (monotonic microseconds).
    static void HandleImageRttReport(const SharedPtr<ImageWebSocket>& socket, uint64_t t);

    ImageSocketEvent imageSocketConnected;
    ImageSocketEvent imageSocketDisconnected;

private:
    friend class ImageWebSocket;
    friend struct ImageStreamCallbacks;

    int OpenImageWebSocket(const mg_connection* connection);
    void ImageWebSocketReady(mg_connection* connection);
    int HandleImageDataFrame(mg_connection* connection, int bits);
    void CloseImageWebSocketCallback(const mg_connection* connection);
    int HandleImageAckReport(mg_connection* connection, const mg_websocket_ack_report* report);
    void imageWebSocketCloseDelayTimerExpired(const RawPtr& socket, unsigned long time);

    // Gives the shares back, retiring the items whose last share came back.
    void ReleaseShares(ImageReleaseList& released);
    SharedPtr<ImageWebSocket> Attached(const mg_connection* connection);
    void Detach(const mg_connection* connection);
    // Stream locked: takes the socket out of the list; its snapshot, and
    // its priority set back, when it was listed.
    std::optional<SharingAgentSnapshot> Unlist(const SharedPtr<ImageWebSocket>& socket) ZIDUD_REQUIRES(this);
    void Raise(ImageSocketEvent& event, const std::vector<SharingAgentSnapshot>& snapshots);
    // Stream locked: the socket's task gets priority (none: its own back);
    // a refusal is logged.
    static bool ApplyPriority(const SharedPtr<ImageWebSocket>& socket, std::optional<uint32_t> priority);

    const Settings settings_;
    // The subscriber of every socket's ACK time-out (the socket is the argument).
    class AckTimeoutHandler final
        : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<AckTimeoutHandler, const RawPtr&,
                                                                                unsigned long> {
    public:
        explicit AckTimeoutHandler(ImageStream& stream) noexcept : stream_(stream) {}
        void Call(const RawPtr& socket, unsigned long time) { stream_.imageWebSocketCloseDelayTimerExpired(socket, time); }

    private:
        ImageStream& stream_;
    };
    AckTimeoutHandler ackTimeoutDelegate_{*this};
    bool running_ ZIDUD_GUARDED_BY(this) = false;
    uint64_t nextImageId_ ZIDUD_GUARDED_BY(this) = 1;
    std::vector<SharedPtr<ImageWebSocket>> sockets_ ZIDUD_GUARDED_BY(this);
    // The socket of each connection from its connect to its close callback.
    VivedOzuzoveDezezazudNs::Threading::Mutex attachedMutex_{"ImageStreamAttached"};
    std::map<const mg_connection*, SharedPtr<ImageWebSocket>> attached_ ZIDUD_GUARDED_BY(attachedMutex_);
};

}  // namespace ORK710_NS
