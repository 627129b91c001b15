/*
 * Sets up both ends of a loopback connection in one process: a configuration driver on the
 * accepted side and a plain blocking socket as the client. The constructor listens, connects,
 * accepts and starts the driver; the tests then exchange raw Thrift bytes through Send, Receive
 * and ReadReply. The driver reports its end through onFinished, which raises a counter under the
 * mutex. WaitFinishedAndFinalize sleeps on that counter, so the connection has to end before it
 * can return.
 */
#include "LoopbackDriver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Gos.h"
#include "Thrift.Protocol.hpp"

namespace rpctest {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {
uint32_t LeastUrgent() { return GOS_task_get_priority_class() | GOS_task_get_max_priority(); }
}  // namespace

SharedPtr<ORK710_NS::ThreadPool> StartedPool(uint64_t workers, uint32_t priority) {
    auto pool = MakeShared<ORK710_NS::ThreadPool>(workers, static_cast<int>(priority != 0 ? priority : LeastUrgent()),
                                                  VivedOzuzoveDezezazudNs::String("CfgTestPool"), UINT64_MAX);
    // An empty pointer stands for both failures, creation and start, so callers need just one
    // check.
    if (!pool || !pool->Start()) {
        return {};
    }
    return pool;
}

int ConnectLoopback(uint16_t port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    // Set before connecting because TCP settles its window scaling in the handshake. The result is
    // ignored, so the size is a request and not a guarantee.
    if (receiveBuffer > 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BigHardwareInfo(ORK710_NS::ConfigurationInterface&, const ORK710_NS::Service::EmptyArgs&,
                     ORK710_NS::Service::BinaryResult& reply) {
    reply.returnType = 0;
    reply.rawData = MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>(BigReplyBytes);
    for (int32_t i = 0; i < BigReplyBytes; ++i) {
        // The shift adds one for every 8 KiB: byte 0 is 0 and byte 8192 is 1, although 8192 * 7
        // ends in a zero byte. A block lost or repeated at that size therefore shows up as wrong
        // data.
        reply.rawData->GetBuffer()[i] = BigReplyByte(i);
    }
}

// Each early return leaves the driver empty, which Ready() reports as false; tests check that
// before they use the connection.
LoopbackDriver::LoopbackDriver(const LoopbackOptions& options) {
    auto listener = MakeShared<Thrift::Transport::TServerSocket>();
    // Port 0 lets the system choose a free port, so tests running side by side don't collide.
    if (!listener || !listener->Listen("127.0.0.1", 0)) {
        return;
    }
    port = listener->Port();
    // Connecting before Accept works on a single thread, because the kernel completes the
    // handshake for a listening socket and queues the connection.
    client = ConnectLoopback(port, options.clientReceiveBuffer);
    if (client < 0) {
        return;
    }
    accepted = listener->Accept(nullptr);
    listener->Close();
    if (!accepted) {
        return;
    }
    // What the port's server sets on an accepted connection: the keep-alive time.
    (void)accepted->GetSocket()->RecevingTimeout(options.receiveTimeoutMs);
    configuration = MakeShared<ORK710_NS::ConfigurationInterface>(
        ORK710_NS::ConfigurationInterface::Options{}, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>(options.callWaitToken));
    SharedPtr<ORK710_NS::ThreadPool> pool = options.pool ? options.pool : StartedPool(4);
    ORK710_NS::TcpConfigurationDriverSettings settings;
    settings.logName = "Configuration Interface";
    settings.priority = options.priority != 0 ? options.priority : LeastUrgent();
    settings.maxCallsInFlight = options.maxCallsInFlight;
    settings.bindings = options.bindings;
    settings.arrivingCallBudget = options.arrivingCallBudget;
    settings.unsentReplyBudget = options.unsentReplyBudget;
    settings.callWaitToken = options.callWaitToken;
    driver = ORK710_NS::CreateTcpConfigurationDriver(accepted, configuration, pool, settings);
    if (!driver) {
        return;
    }
    // Installed before Start, so even a connection that ends at once is counted. The callback
    // captures this, which is why the destructor must wait for it.
    driver->onFinished = [this](ORK710_NS::ThreadPoolChannelDriver&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        changed.notify_all();
    };
    driver->Start();
}

LoopbackDriver::~LoopbackDriver() {
    // Closing the client comes first: the driver sees the end of the stream and finishes. Waiting
    // with the socket still open would last until something else ended the connection.
    CloseClient();
    if (driver) {
        WaitFinishedAndFinalize();
    }
}

// The first word is the strict protocol version with message type 1, a call, in its low byte.
// Numbers go out high byte first, so the length of "GetKeepAliveMs" is 00 00 00 0e. The closing
// stop byte is added here, so arguments holds the fields alone.
std::string LoopbackDriver::Call(const std::string& method, int32_t sequenceId, const std::string& arguments) {
    std::string bytes;
    auto put32 = [&bytes](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((v >> shift) & 0xff));
        }
    };
    put32(0x80010001u);
    put32(static_cast<uint32_t>(method.size()));
    bytes += method;
    put32(static_cast<uint32_t>(sequenceId));
    return bytes + arguments + std::string(1, '\0');
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool LoopbackDriver::Send(const std::string& bytes) { return SendAll(client, bytes); }

// A count of 0 succeeds without reading, as an empty string needs. After a failure bytes still has
// the full size, but only its front part was received.
bool LoopbackDriver::Receive(std::string& bytes, std::size_t count) {
    bytes.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::recv(client, bytes.data() + done, count - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

namespace {
// The casts to uint8_t keep a byte such as 0x80 from being sign-extended over the higher bytes.
int32_t Be32(const std::string& b, std::size_t at) {
    return static_cast<int32_t>((static_cast<uint8_t>(b[at]) << 24) | (static_cast<uint8_t>(b[at + 1]) << 16) |
                                (static_cast<uint8_t>(b[at + 2]) << 8) | static_cast<uint8_t>(b[at + 3]));
}
}  // namespace

bool LoopbackDriver::ReadReply(std::string& method, int32_t& sequenceId, std::string& body) {
    std::string word;
    // Eight bytes: the version and type word, which is not examined, then the name length at
    // offset 4.
    if (!Receive(word, 8)) {
        return false;
    }
    std::string name;
    if (!Receive(name, static_cast<std::size_t>(Be32(word, 4)))) {
        return false;
    }
    method = name;
    if (!Receive(word, 4)) {
        return false;
    }
    sequenceId = Be32(word, 0);
    // The body: fields of the wire types the replies of the tests use.
    body.clear();
    // Counts the open structs, starting with the reply's own. A struct field adds one and a stop
    // byte takes one away, so the stop byte that brings it to 0 ends the message.
    int depth = 1;
    while (depth > 0) {
        std::string type;
        if (!Receive(type, 1)) {
            return false;
        }
        body += type;
        // A stop byte has no field id after it, so the id must not be read.
        if (type[0] == 0) {
            --depth;
            continue;
        }
        std::string id;
        if (!Receive(id, 2)) {
            return false;
        }
        body += id;
        std::string value;
        switch (type[0]) {
            case 2: case 3: if (!Receive(value, 1)) return false; break;
            case 6: if (!Receive(value, 2)) return false; break;
            case 8: if (!Receive(value, 4)) return false; break;
            case 10: case 4: if (!Receive(value, 8)) return false; break;
            // A four-byte length followed by that many bytes; both go into the body.
            case 11: {
                if (!Receive(value, 4)) {
                    return false;
                }
                std::string data;
                if (!Receive(data, static_cast<std::size_t>(Be32(value, 0)))) {
                    return false;
                }
                value += data;
                break;
            }
            case 12: ++depth; break;
            // Other types, lists among them, end the read with false and leave the rest of the
            // message in the stream.
            default: return false;
        }
        body += value;
    }
    return true;
}

// Discards whatever is still unread and blocks until the stream ends. A reset counts as the end
// too, since TCP may send one when the peer closes with data still unread.
bool LoopbackDriver::SeesEnd() {
    char byte = 0;
    for (;;) {
        const ssize_t got = ::recv(client, &byte, 1, 0);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            return errno == ECONNRESET;
        }
    }
}

void LoopbackDriver::CloseClient() {
    if (client >= 0) {
        ::close(client);
        // The -1 makes a second call harmless; without it the destructor could close a descriptor
        // number that has since been reused.
        client = -1;
    }
}

void LoopbackDriver::WaitFinishedAndFinalize() {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a driver that finished before this call, whose notification
        // nobody was waiting for.
        changed.wait(lock, [this] { return finished > 0; });
        if (finalized) {
            return;
        }
        // Marked under the lock, so Finalize runs once even if a test calls this and the
        // destructor follows.
        finalized = true;
    }
    // Called with the mutex released, because onFinished takes the same mutex and could otherwise
    // block a thread that Finalize waits for.
    driver->Finalize();
}

int LoopbackDriver::FinishedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
}

}  // namespace rpctest
