/*
 * Accepts loopback connections on one thread and serves them one after another, so a second client
 * waits until the first one's input has ended. Start makes the listener and the stop token before
 * it starts that thread; Stop cancels the token, joins the thread and closes the listener. For
 * each connection Serve reads the calls and either answers them itself or queues them for an
 * output thread, which answers in order of arrival. Both ways go through Reply.
 */
#include "EchoServer.hpp"

namespace thrifttest {

using Thrift::Protocol::ReadOk;
using Thrift::Protocol::TArgumentField;
using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using Thrift::Protocol::ThriftBinaryLimits;
using Thrift::Protocol::TMessageType;
using Thrift::Transport::TBufferedTransport;
using Thrift::Transport::TServerSocket;
using Thrift::Transport::TSocket;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::TType;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

namespace echo_server {
namespace {

// The table hands over the target as void*; it is the &call.data that Serve passes, so the cast
// holds only for a std::string target.
int32_t ReadData(TTransport& transport, void* structure, WaitToken* token, const ThriftBinaryLimits& limits) {
    return TBasicBinaryProtocol::ReadString(transport, *static_cast<std::string*>(structure), token, limits);
}

const TArgumentField EchoArguments[] = {{1, TType::String, &ReadData}};

}  // namespace
}  // namespace echo_server

EchoServer::EchoServer(const Settings& settings) : settings_(settings) {}

EchoServer::~EchoServer() { Stop(); }

bool EchoServer::Start() {
    listener_ = MakeShared<TServerSocket>();
    stop_ = MakeShared<WaitTokenSource>();
    if (!listener_ || !stop_ || !listener_->Listen("127.0.0.1", 0)) {
        return false;
    }
    // Known only after Listen, as port 0 was asked for; until then Port() gives 0.
    port_ = listener_->Port();
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// Cancelling comes first because the accept loop and the reads wait on this token, and the join
// would not return without it. The listener is closed last, when the accept thread no longer uses
// it. Works after a failed Start and when called twice, as the destructor does after an explicit
// Stop.
void EchoServer::Stop() {
    if (stop_) {
        stop_->Cancel();
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    if (listener_) {
        listener_->Close();
    }
}

void EchoServer::AcceptLoop() {
    while (!stop_->IsSignalled()) {
        SharedPtr<TSocket> connection = listener_->Accept(stop_.Get());
        // An empty connection does not end the loop; it goes round to test the token again.
        if (connection) {
            Serve(connection);
        }
    }
}

bool EchoServer::Reply(TTransport& transport, const Call& call) {
    // Starts from the call's own message, so that apart from the type the reply's header repeats
    // what the client sent.
    TBinaryMessage reply = call.message;
    bool written;
    if (call.known) {
        reply.type = static_cast<int32_t>(TMessageType::Reply);
        written = TBasicBinaryProtocol::WriteMessageBegin(settings_.options.strictWrite, transport, reply) &&
                  TBasicBinaryProtocol::WriteFieldBegin(transport, TType::String, 0) &&
                  TBasicBinaryProtocol::WriteString(transport, call.data);
    } else {
        // An application exception: message, type 1 (unknown method).
        reply.type = static_cast<int32_t>(TMessageType::Exception);
        written = TBasicBinaryProtocol::WriteMessageBegin(settings_.options.strictWrite, transport, reply) &&
                  TBasicBinaryProtocol::WriteFieldBegin(transport, TType::String, 1) &&
                  TBasicBinaryProtocol::WriteString(transport, "Unknown method " + call.message.name) &&
                  TBasicBinaryProtocol::WriteFieldBegin(transport, TType::I32, 2) &&
                  TBasicBinaryProtocol::WriteI32(transport, 1);
    }
    if (!written || !TBasicBinaryProtocol::WriteFieldStop(transport) || !transport.Flush(nullptr)) {
        return false;
    }
    // Counted after the flush, so a client may hold its reply a moment before Calls() includes it.
    calls_.fetch_add(1);
    return true;
}

void EchoServer::Serve(const SharedPtr<TSocket>& connection) {
    if (settings_.receiveTimeoutMs > 0) {
        connection->GetSocket()->RecevingTimeout(settings_.receiveTimeoutMs);
    }
    SharedPtr<TBufferedTransport> transport = MakeShared<TBufferedTransport>(SharedPtr<TTransport>(connection));
    if (!transport) {
        connection->GetSocket()->Dispose();
        return;
    }
    // Guards queue and inputEnded. The output thread captures these locals by reference, so it
    // must be joined before Serve returns.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Call> queue;
    bool inputEnded = false;
    std::thread output;
    if (settings_.separateOutputThread) {
        output = std::thread([&] {
            for (;;) {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueChanged.wait(lock, [&] { return !queue.empty() || inputEnded; });
                // Only an empty queue ends the thread: calls still queued when the input ends are
                // answered first.
                if (queue.empty()) {
                    return;
                }
                Call call = std::move(queue.front());
                queue.pop_front();
                // Released before the reply is written, so that the input thread can queue further
                // calls during a slow flush.
                lock.unlock();
                if (!Reply(*transport, call)) {
                    // Ends the input as well.
                    connection->GetSocket()->Shutdown();
                    return;
                }
            }
        });
    }
    // With one thread the call's buffers are kept from call to call.
    Call call;
    for (;;) {
        if (!TBasicBinaryProtocol::ReadMessageBegin(settings_.options, *transport, call.message, stop_.Get())) {
            break;
        }
        call.known = call.message.name == "echo";
        // An unknown method's arguments are still read past; otherwise the next message would be
        // looked for in the middle of them.
        const bool read =
            call.known ? TBasicBinaryProtocol::ReadArguments(*transport, echo_server::EchoArguments, 1, &call.data,
                                                             stop_.Get(), settings_.options.limits) == ReadOk
                       : TBasicBinaryProtocol::SkipStruct(*transport, stop_.Get(), settings_.options.limits);
        if (!read) {
            break;
        }
        if (!settings_.separateOutputThread) {
            if (!Reply(*transport, call)) {
                break;
            }
            continue;
        }
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(std::move(call));
        // The move leaves the old contents unspecified; a fresh Call keeps leftovers out of the
        // next read.
        call = Call();
        queueChanged.notify_one();
    }
    if (output.joinable()) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            inputEnded = true;
        }
        queueChanged.notify_one();
        output.join();
    }
    // Comes after the join, so once the count has grown no reply of this connection is still being
    // written.
    connectionsEnded_.fetch_add(1);
    connection->GetSocket()->Dispose();
}

}  // namespace thrifttest
