// Length-framed DNS messages over TCP and the connections of a responder's
// TCP server.
#include "DNSTcpStreams.hpp"

#include <algorithm>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::Timer;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace dns_tcp_streams {
namespace {

// How often the time-out is checked: a quarter of it, within these bounds.
constexpr uint32_t MinCheckMs = 10;
constexpr uint32_t MaxCheckMs = 1000;

}  // namespace
}  // namespace dns_tcp_streams

// Encodes first and inserts the prefix in front afterwards, because the length is known only then.
// A message of 300 bytes gets the prefix 1, 44 (0x012C). Returns null when the length is out of
// bounds or memory is refused.
SharedPtr<BytesBuffer> EncodeFramed(const DNSAbstractPacket& packet) {
    SharedPtr<BytesBuffer> out = MakeShared<BytesBuffer>();
    if (!out) {
        return out;
    }
    (void)packet.Encode(out);
    const int32_t length = out->GetLength();
    const uint8_t prefix[DNSStreamReader::PrefixLength] = {static_cast<uint8_t>(length >> 8),
                                                           static_cast<uint8_t>(length & 0xFF)};
    if (length < DNSStreamReader::MinMessage || length > DNSStreamReader::MaxMessage ||
        !out->Insert(0, prefix, DNSStreamReader::PrefixLength)) {
        return SharedPtr<BytesBuffer>();
    }
    return out;
}

// ---- DNSStreamReader ----

int DNSStreamReader::Feed(const uint8_t* bytes, int32_t count, std::vector<SharedPtr<BytesBuffer>>& messages) {
    int32_t at = 0;
    while (at < count) {
        // The prefix is gathered byte by byte, since a chunk may end between its two bytes.
        if (held_.size() < PrefixLength) {
            held_.push_back(bytes[at++]);
            // A length too short for a message is refused as soon as the prefix is whole, before
            // more is held.
            if (held_.size() == PrefixLength && ((held_[0] << 8) | held_[1]) < MinMessage) {
                held_.clear();
                return Malformed;
            }
            continue;
        }
        const int32_t length = (held_[0] << 8) | held_[1];
        const size_t whole = static_cast<size_t>(PrefixLength + length);
        // Takes no more than this message still lacks, so that the next message's prefix is left
        // for the next round. With a length of 20, whole is 22; if 10 bytes are held and 40 remain
        // in the chunk, 12 are taken.
        const size_t take = std::min(whole - held_.size(), static_cast<size_t>(count - at));
        held_.insert(held_.end(), bytes + at, bytes + at + take);
        at += static_cast<int32_t>(take);
        if (held_.size() == whole) {
            SharedPtr<BytesBuffer> message =
                MakeShared<BytesBuffer>(reinterpret_cast<const char*>(held_.data() + PrefixLength), length);
            held_.clear();
            if (!message || message->GetLength() != length) {
                return Malformed;
            }
            messages.push_back(message);
        }
    }
    // Complete means the chunk ended on a message boundary; otherwise the held part waits for the
    // next chunk.
    return held_.empty() ? Complete : NeedMore;
}

// ---- DNSTcpConnections ----

DNSTcpConnections::DNSTcpConnections() : mutex("Mutex") {}

// Close waits for a running check, so none can touch the object once it is gone.
DNSTcpConnections::~DNSTcpConnections() { Close(); }

void DNSTcpConnections::SetTimeout(uint32_t milliseconds) {
    MutexHold hold(mutex);
    // Applies to deadlines set from now on; the interval of the check is taken at the next Open.
    timeoutMs = std::max<uint32_t>(milliseconds, 1);
}

bool DNSTcpConnections::Open(const SharedPtr<TcpServer>& serving) {
    // Ends an earlier serving first, with its timer and its peers.
    Close();
    SharedPtr<Timer> made = MakeShared<Timer>("ZIDUD.Timer");
    if (!made) {
        return false;
    }
    MutexHold hold(mutex);
    made->SetAutoReset(true);
    // A time-out of 2000 ms is checked every 500 ms; 8000 ms would give 2000 and is held to 1000,
    // 20 ms would give 5 and is raised to 10.
    made->SetInterval(std::clamp<uint32_t>(timeoutMs / 4, dns_tcp_streams::MinCheckMs, dns_tcp_streams::MaxCheckMs));
    made->tick.Subscribe(checkHandler_);
    if (!made->Start()) {
        // The waiting form of unsubscribing must not be used here: a check that has begun would
        // itself wait for the mutex held by this method.
        made->tick.Unsubscribe(checkHandler_);
        made->Dispose();
        return false;
    }
    timer = made;
    server = serving;
    return true;
}

void DNSTcpConnections::Close() {
    SharedPtr<Timer> stopping;
    std::map<std::string, Connection> dropped;
    {
        MutexHold hold(mutex);
        stopping = timer;
        timer.Reset();
        server.Reset();
        // Swapped out, so that the connections are destroyed after the mutex is released.
        dropped.swap(connections);
    }
    if (stopping) {
        // A check under way takes the mutex: waited for without it.
        stopping->tick.UnsubscribeAndWait(checkHandler_);
        stopping->Dispose();
    }
}

void DNSTcpConnections::Connected(const SharedPtr<IEndPoint>& peer) {
    if (!peer) {
        return;
    }
    MutexHold hold(mutex);
    // Without a server nothing is registered, so an event arriving after Close leaves no entry
    // behind.
    if (!server) {
        return;
    }
    Connection& connection = connections[peer->ToString()];
    // A repeated event for a known peer neither replaces it nor extends its deadline.
    if (!connection.peer) {
        connection.peer = peer;
        connection.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
}

void DNSTcpConnections::Disconnected(const SharedPtr<IEndPoint>& peer) {
    if (!peer) {
        return;
    }
    MutexHold hold(mutex);
    // A partly received message goes with the entry; a peer already dropped is simply not found.
    connections.erase(peer->ToString());
}

bool DNSTcpConnections::Receive(const SharedPtr<IEndPoint>& peer, const BytesBuffer& chunk,
                                std::vector<SharedPtr<BytesBuffer>>& messages) {
    if (!peer || chunk.GetLength() <= 0) {
        return false;
    }
    MutexHold hold(mutex);
    auto found = connections.find(peer->ToString());
    // Bytes from a peer already dropped are refused, rather than read as the start of a new
    // stream.
    if (found == connections.end()) {
        return false;
    }
    const size_t before = messages.size();
    if (found->second.reader.Feed(chunk.UnderlyingBuffer(), chunk.GetLength(), messages) ==
        DNSStreamReader::Malformed) {
        connections.erase(found);
        return false;
    }
    // Only a whole message renews the deadline; a peer that keeps sending fragments without
    // finishing one still runs out of time.
    if (messages.size() > before) {
        found->second.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return true;
}

// Collects the whole messages under the mutex and answers them after it is released, so the answer
// function may call Send. Messages are answered in order of arrival; the first false drops the
// peer and leaves the rest unanswered. A malformed chunk drops the peer without answering the
// messages before the fault.
void DNSTcpConnections::Serve(const SharedPtr<IEndPoint>& peer, const BytesBuffer& chunk,
                              const std::function<bool(const SharedPtr<BytesBuffer>&)>& answer) {
    std::vector<SharedPtr<BytesBuffer>> messages;
    if (!Receive(peer, chunk, messages)) {
        Drop(peer);
        return;
    }
    for (const SharedPtr<BytesBuffer>& message : messages) {
        if (!answer(message)) {
            Drop(peer);
            return;
        }
    }
}

// Copies the server reference and sends without the mutex, so a slow send does not hold up the
// other peers. True only when prefix and message went out in full.
bool DNSTcpConnections::Send(const SharedPtr<IEndPoint>& peer, const DNSAbstractPacket& message) {
    SharedPtr<TcpServer> serving;
    {
        MutexHold hold(mutex);
        serving = server;
    }
    const SharedPtr<BytesBuffer> framed = EncodeFramed(message);
    return serving && framed && serving->SendTo(framed, peer) == framed->GetLength();
}

void DNSTcpConnections::Drop(const SharedPtr<IEndPoint>& peer) {
    if (!peer) {
        return;
    }
    SharedPtr<TcpServer> serving;
    {
        MutexHold hold(mutex);
        // Forgotten before the disconnection is requested, so later chunks from this peer are
        // refused by Receive.
        connections.erase(peer->ToString());
        serving = server;
    }
    if (serving) {
        (void)serving->PostDisconnectPeer(peer);
    }
}

int DNSTcpConnections::Count() {
    MutexHold hold(mutex);
    return static_cast<int>(connections.size());
}

// Gathers the expired peers under the mutex and disconnects them after releasing it. As the check
// is periodic, a peer may outlast its deadline by about one interval: with 2000 ms it goes at
// about 2000 to 2500 ms.
void DNSTcpConnections::OnCheck(const RawPtr&) {
    std::vector<SharedPtr<IEndPoint>> expired;
    SharedPtr<TcpServer> serving;
    {
        MutexHold hold(mutex);
        const Clock::time_point now = Clock::now();
        for (auto entry = connections.begin(); entry != connections.end();) {
            if (entry->second.deadline <= now) {
                expired.push_back(entry->second.peer);
                entry = connections.erase(entry);
            } else {
                ++entry;
            }
        }
        serving = server;
    }
    if (!serving) {
        return;
    }
    for (const SharedPtr<IEndPoint>& peer : expired) {
        (void)serving->PostDisconnectPeer(peer);
    }
}

}  // namespace ORK710_NS
