// The byte transport of one "/ws/thrift" connection: the payloads of the
// binary frames the client sends are kept in their order, each in the buffer
// it was read into, and the reads take from them (partial reads, no waiting
// for a whole message); what is
// written between two flushes leaves as one binary frame (segments written
// with the flush are sent from the writer's memory, not copied).
//
// The HTTP server owns the connection and reuses its record once the close
// handler has returned: Close takes the connection out of the transport, and
// a Close from the close handler waits until any other Close still using it
// (Stop's, which sends the close frame) has let it go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Thrift.Transport.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"

struct mg_connection;

namespace Thrift::Protocol {
class TReadBudget;
}  // namespace Thrift::Protocol

namespace ORK710_NS {

class WebSocketTransport final : public VivedOzuzoveDezezazudNs::SafeObject, public Thrift::Transport::TTransport {
public:
    // The WebSocket close codes the transport sends: the driver's end,
    // the server's stop, a text frame, a frame beyond the input bound.
    static constexpr uint16_t CloseCodeNormal = WebSocketCloseCode::Normal;
    static constexpr uint16_t CloseCodeGoingAway = WebSocketCloseCode::GoingAway;
    static constexpr uint16_t CloseCodeUnsupportedData = WebSocketCloseCode::UnsupportedData;
    static constexpr uint16_t CloseCodeTooBig = WebSocketCloseCode::TooBig;

    // maxInput: the most bytes the input holds; a frame that would exceed
    // it closes the connection with 1009. room (0: none): while this many
    // bytes or more wait to be read, Receive first waits for the reader to
    // take them (at most the receiving time-out, or a second without one),
    // so that a large call handed on in pieces is not held twice. budget
    // (none: only maxInput): what the bytes announced by Arrive count
    // against until the reader takes them or the connection closes.
    WebSocketTransport(mg_connection* connection, const std::string& name, std::size_t maxInput,
                       std::size_t room = 0, std::shared_ptr<Thrift::Protocol::TReadBudget> budget = nullptr);
    ~WebSocketTransport() override;
    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

    // Waits for input at most the receiving time-out (0: no limit), until
    // the connection closes or token fires: 1 to count bytes, or -1.
    int32_t ReadBytes(uint8_t* destination, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;
    // Waits as ReadBytes does, at most limitMs when that is above 0 and
    // shorter, and takes nothing: the bytes held, 0 when the connection
    // closed or token fired, -1 when the time ran out first.
    int32_t AwaitInput(VivedOzuzoveDezezazudNs::WaitToken* token, int32_t limitMs);
    // Appends to the pending output: count, or -1 when closed.
    int32_t WriteBytes(const uint8_t* source, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;
    // The pending output as one binary frame (also when empty).
    bool Flush(VivedOzuzoveDezezazudNs::WaitToken* token) override;
    // The pending output and the segments as one binary frame, sent from
    // where they are.
    bool WriteAndFlush(const Thrift::Transport::TSegment* segments, int32_t count,
                       VivedOzuzoveDezezazudNs::WaitToken* token) override;

    // A binary frame's payload from the HTTP server: true to keep the
    // connection; false when it is closed already, or when the frame would
    // overflow the input (the connection is then closed with 1009). The
    // payload's buffer joins the input as it is (no copy), and payload gets
    // an emptied buffer of an earlier frame back, or none.
    bool Receive(WebSocketPayload& payload);
    // Ends the connection: later reads and writes fail at once, blocked
    // reads return -1. With closeFrame a close frame with the code's two
    // bytes is sent and the HTTP server ends the connection.
    void Close(bool closeFrame, uint16_t code = CloseCodeNormal);
    // count bytes of a frame have arrived (before Receive hands it over):
    // charged to the budget. False when the connection is closed, or when
    // the budget cannot take them: the refusal is logged and the connection
    // closed with 1009.
    bool Arrive(std::size_t count);

    // Whether a Receive waits for the reader to take input.
    bool WaitsForRoom();

    void SetReceivingTimeout(int32_t milliseconds);
    int32_t ReceivingTimeout();
    bool IsOpen();
    const std::string& Name() const noexcept { return name_; }

private:
    // A read waiting for input: released by the one who marked it woken (a
    // frame, Close), or by the caller's wait token.
    struct ReaderContext {
        VivedOzuzoveDezezazudNs::Threading::Notifier<2ul> semaphore{"Semaphore", 0, 2};
        bool woken = false;
    };
    // Readers marked woken, to be released once the transport lock is free
    // (a reader run at once then does not block on the lock). Held on the
    // stack: a frame allocates nothing for them.
    struct Woken {
        ReaderContext* readers[4];
        std::size_t count = 0;
    };

    // Receive waiting for the reader to take input; released (once) by the
    // one who marks it woken: a read that leaves less than room, or Close.
    struct RoomWaiter {
        VivedOzuzoveDezezazudNs::Threading::Semaphore semaphore{"Semaphore", 0, 1};
        bool woken = false;
    };

    // Transport lock held: every waiting reader marked woken and taken out
    // of the list; those beyond woken's room are released at once.
    void CollectReaders(Woken& woken) ZIDUD_REQUIRES(this);
    static void Release(const Woken& woken);
    // Transport lock held: a waiting Receive marked woken and released.
    void WakeRoomWaiter() ZIDUD_REQUIRES(this);
    // Transport lock held: count of the bytes charged given back.
    void GiveBack(std::size_t count) ZIDUD_REQUIRES(this);
    // Transport lock held once (released during the waits): waits until
    // input is held, the connection closes or token fires, each wait at
    // most timeoutMs (0 or less: no limit); true when one ran out.
    bool WaitForInputLocked(VivedOzuzoveDezezazudNs::WaitToken* token, int32_t timeoutMs) ZIDUD_REQUIRES(this);

    mg_connection* connection_ ZIDUD_GUARDED_BY(this);
    const std::string name_;
    const std::size_t maxInput_;
    const std::size_t room_;
    const std::shared_ptr<Thrift::Protocol::TReadBudget> budget_;
    // Bytes the budget holds for this connection: those announced by Arrive
    // and not read yet (given back by a read, Close or the destructor).
    std::size_t charged_ ZIDUD_GUARDED_BY(this) = 0;
    RoomWaiter* roomWaiter_ ZIDUD_GUARDED_BY(this) = nullptr;
    std::vector<uint8_t> pending_ ZIDUD_GUARDED_BY(this);
    // The frames' payloads in their order; reads take from the first one at
    // inputStart_. held_: the bytes not read yet.
    std::deque<WebSocketPayload> inputs_ ZIDUD_GUARDED_BY(this);
    std::size_t inputStart_ ZIDUD_GUARDED_BY(this) = 0;
    std::size_t held_ ZIDUD_GUARDED_BY(this) = 0;
    // Read buffers handed back to Receive's caller.
    std::vector<WebSocketPayload> spare_ ZIDUD_GUARDED_BY(this);
    int32_t receivingTimeout_ ZIDUD_GUARDED_BY(this) = 0;
    std::vector<ReaderContext*> readers_ ZIDUD_GUARDED_BY(this);

    // A Close that still uses the connection after taking it out; the
    // Closes that wait for it pass closingDone_'s count on to each other.
    bool closing_ ZIDUD_GUARDED_BY(this) = false;
    VivedOzuzoveDezezazudNs::Threading::Semaphore closingDone_{"WebSocketClosing"};
};

}  // namespace ORK710_NS
