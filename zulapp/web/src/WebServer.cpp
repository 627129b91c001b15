#include "WebServer.hpp"

#include <civetweb.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include "ConfigurationInterface.hpp"
#include "ExternalInterfaceData.hpp"
#include "FilesPaths.hpp"
#include "Gos.h"
#include "HardwareInfoDocument.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "SensorWindow.hpp"
#include "StaticEndpoints.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.FileUtilities.hpp"
#include "WebSocketConfigurationDriver.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "WebSocketTransport.hpp"
#include "WebServerWorkItems.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace web_server {
namespace {

constexpr const char* ServerModule = "sources/interface/web/WebServer";
constexpr const char* InstancedCheck = "objInstanced() == true";
constexpr const char* ThriftPath = "/ws/thrift";
constexpr std::size_t ThriftFramePiece = std::size_t{1} << 20;
constexpr const char* ServiceName = "Configuration Interface";
constexpr int ContinuationOpcode = 0;
constexpr int BinaryOpcode = 2;
// The Client-GUID is read into a buffer of this size (at most 511 bytes).
constexpr std::size_t ClientIdBuffer = 512;

// The connection drivers' threads: the middle of the layer's priority range
// in the normal scheduling class.
uint32_t ThreadPriority() {
    return GOS_PRIORITY_CLASS_NORMAL | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
}

uint64_t DefaultCpuMask() { return GOS_get_configuration()->defaultCpuMask; }

// Joins an ended driver's threads on the finalization thread.
class DriverFinalizer final : public VivedOzuzoveDezezazudNs::IFinalizer {
public:
    explicit DriverFinalizer(const SharedPtr<ThreadPoolChannelDriver>& driver) : driver_(driver) {}
    void Finalize() override { driver_->Finalize(); }

private:
    const SharedPtr<ThreadPoolChannelDriver> driver_;
};

// The worker threads: the settings', or 20 per CPU of the default mask.
unsigned WorkerCount(const WebServer::Settings& settings) {
    const unsigned threads = settings.workerThreads != 0
                                 ? settings.workerThreads
                                 : 20u * static_cast<unsigned>(std::popcount(DefaultCpuMask()));
    return std::max(1u, threads);
}

}  // namespace
}  // namespace web_server

WebServer::Shares WebServer::WorkerShares(unsigned workers, const Settings& settings) {
    const unsigned reserve = workers / 5;
    Shares shares{};
    shares.imageSockets = settings.imageSockets != 0 ? settings.imageSockets : std::max(1u, workers / 4);
    shares.thriftSockets = settings.thriftSockets != 0 ? settings.thriftSockets : std::max(1u, workers * 3 / 10);
    const unsigned taken = reserve + shares.imageSockets + shares.thriftSockets;
    shares.xhrCalls = settings.xhrCalls != 0 ? settings.xhrCalls : std::max(1u, workers > taken ? workers - taken : 0u);
    shares.perClient = settings.perClient != 0 ? settings.perClient : 4u;
    return shares;
}

bool WebServer::TakeXhrPlace(const std::string& clientId) {
    SafeObjectLock lock(*this);
    unsigned& calls = xhrCalls_[clientId];
    if (xhrCallCount_ >= shares_.xhrCalls || calls >= shares_.perClient) {
        if (calls == 0) {
            xhrCalls_.erase(clientId);
        }
        return false;
    }
    ++calls;
    ++xhrCallCount_;
    return true;
}

void WebServer::GiveBackXhrPlace(const std::string& clientId) {
    SafeObjectLock lock(*this);
    const auto it = xhrCalls_.find(clientId);
    if (it == xhrCalls_.end()) {
        return;
    }
    --xhrCallCount_;
    if (--it->second == 0) {
        xhrCalls_.erase(it);
    }
}

// One "/ws/thrift" connection: its transport and driver, listed by the
// server and named by the connection's user data. The mutex is the driver's
// event lock: the finished event hands the driver over once.
struct WebServer::Connection {
    std::string clientId;
    SharedPtr<WebSocketTransport> transport;
    SharedPtr<ThreadPoolChannelDriver> driver;
    SharedPtr<Supervisor> root;
    VivedOzuzoveDezezazudNs::Threading::Mutex mutex{"WebSocketConnection"};
    bool handedOver ZIDUD_GUARDED_BY(mutex) = false;
};

// The civetweb callbacks: each reaches the component through the server's
// user data.
struct WebServerCallbacks {
    static WebServer* ServerOf(const mg_connection* connection) {
        return static_cast<WebServer*>(mg_get_user_context_data(connection));
    }
    static int Open(const mg_connection* connection, void*) {
        WebServer* server = ServerOf(connection);
        return server == nullptr ? 1 : server->OpenThriftWebSocket(connection);
    }
    static int Data(mg_connection* connection, int bits, WebSocketPayload& payload, void*) {
        WebServer* server = ServerOf(connection);
        return server == nullptr ? 0 : server->HandleThriftWebSocketData(connection, bits, payload);
    }
    // A frame's bytes count against the budget of the calls arriving as
    // they arrive, until the connection's driver reads them.
    static int Arriving(mg_connection* connection, std::size_t bytes, void*) {
        const std::shared_ptr<WebServer::Connection> listed = ConnectionOf(connection);
        return listed && listed->transport->Arrive(bytes) ? 1 : 0;
    }
    static void Close(const mg_connection* connection, void*) {
        if (WebServer* server = ServerOf(connection)) {
            server->CloseThriftWebSocket(connection);
        }
    }
    // Before any handler (and before a WebSocket handshake): a request whose
    // Content-Length headers disagree has no one length, and two parsers
    // could take its body apart differently; it is refused.
    static int BeginRequest(mg_connection* connection) {
        if (ContentLengthsAgree(connection)) {
            return 0;
        }
        (void)RefuseRequest(connection, 400, "Bad Request: Content-Length headers disagree");
        return 400;
    }
    static int XhrThrift(mg_connection* connection, void*) {
        WebServer* server = ServerOf(connection);
        return server == nullptr ? 0 : server->HandleXhrThriftRequest(connection);
    }
    static int DefaultEnvironment(mg_connection* connection, void*) {
        WebServer* server = ServerOf(connection);
        if (server == nullptr) {
            return 0;
        }
        return server->SendXmlDocument(connection, server->GetDefaultEnvironmentDocument());
    }
    static int HardwareInfo(mg_connection* connection, void*) {
        WebServer* server = ServerOf(connection);
        if (server == nullptr) {
            return 0;
        }
        return server->SendXmlDocument(connection, server->GetHardwareInfoDocument());
    }
    // The server's threads in the task table of the operating-system layer.
    // civetweb's threads inherit their creator's scheduling (the program
    // may run round-robin): each goes back to the normal class. Its stack
    // size is civetweb's build setting.
    static void* InitServerThread(const mg_context*, int type) {
        sched_param normal{};
        (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        const char* name = type == 0   ? "WebServer Master Thread"
                           : type == 1 ? "WebServer Worker Thread"
                                       : "WebServer Helper Thread";
        GosTaskHandle handle = 0;
        if (GOS_import_self_task(name, &handle) != GOS_OK) {
            RaiseConditionViolation("GOS_import_self_task(name) == GOS_OK", web_server::ServerModule, __LINE__);
        }
        return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    }
    static void ExitServerThread(const mg_context*, int, void* thread) {
        const auto handle = static_cast<GosTaskHandle>(reinterpret_cast<uintptr_t>(thread));
        if (GOS_clear_self_task(handle) != GOS_OK) {
            RaiseConditionViolation("GOS_clear_self_task(taskHandle) == GOS_OK", web_server::ServerModule, __LINE__);
        }
    }
    // The connection named by the user data: a box that the connect handler
    // makes and the close handler deletes, both on the connection's worker
    // thread, so the data handlers in between always find it.
    using Box = std::shared_ptr<WebServer::Connection>;
    static std::shared_ptr<WebServer::Connection> ConnectionOf(const mg_connection* connection) {
        const auto* box = static_cast<const Box*>(mg_get_user_connection_data(connection));
        return box != nullptr ? *box : Box();
    }
    static void Attach(const mg_connection* connection, const Box& listed) {
        mg_set_user_connection_data(connection, new Box(listed));
    }
    static Box Detach(const mg_connection* connection) {
        auto* box = static_cast<Box*>(mg_get_user_connection_data(connection));
        if (box == nullptr) {
            return {};
        }
        mg_set_user_connection_data(connection, nullptr);
        Box listed = std::move(*box);
        delete box;
        return listed;
    }
};

WebServer::WebServer() : WebServer(Settings{}) {}

WebServer::WebServer(const Settings& settings)
    : settings_(settings),
      webSocketLoops_(std::make_unique<WebSocketLoopHost>()),
      dispatchQueue(std::make_unique<DispatchQueue>()) {}

WebServer::~WebServer() {
    (void)Stop();
    std::shared_ptr<ImageStream> stream;
    {
        SafeObjectLock lock(*this);
        stream.swap(imageStream);
    }
    if (stream) {
        stream->imageSocketConnected.UnsubscribeAndWait(connectedForwarder_);
        stream->imageSocketDisconnected.UnsubscribeAndWait(disconnectedForwarder_);
    }
    stream.reset();
    SafeObjectLock lock(*this);
    supervisor.Reset();
    acquisition.Reset();
    defaultEnvironmentBuffer.Reset();
    hwInfoBuffer.Reset();
}

void WebServer::Build(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    supervisor = root;
    acquisition = root ? root->acquisition : SharedPtr<Acquisition>();
    RowColumn usable;
    RowColumn margin;
    if (acquisition) {
        (void)ComputeUsableSensorArea(acquisition, ReservedArea::TrainParams(),
                                      RowColumn{ReservedArea::FovRow(), ReservedArea::FovCol()}, usable, margin);
    }
    sensorMargins = margin;
}

bool WebServer::IsStarted() {
    SafeObjectLock lock(*this);
    return context_ != nullptr;
}

uint16_t WebServer::Port() {
    SafeObjectLock lock(*this);
    return port_;
}

std::size_t WebServer::ConnectionCount() {
    SafeObjectLock lock(*this);
    return configurationSocketDrivers.size();
}

std::size_t WebServer::SessionCount() {
    SafeObjectLock lock(*this);
    return sessions.size();
}

std::size_t WebServer::XhrCallCount() {
    SafeObjectLock lock(*this);
    return xhrCallCount_;
}

std::vector<std::string> WebServer::ServerOptions() {
    const CommandLineSettings& data = supervisor->data;
    const uint32_t port = settings_.port ? *settings_.port : data.webServerPort;
    const uint32_t headerTimeoutMs = std::min(settings_.headerTimeoutMs, data.timeoutMs);
    return {
        "document_root",
        settings_.documentRoot.empty() ? std::string(FilesPaths::WebPageFolderPath()) : settings_.documentRoot,
        "listening_ports",
        (settings_.address.empty() ? std::string() : settings_.address + ":") + std::to_string(port),
        // The system's usual backlog, as every port of the program: a burst
        // of connects waits there instead of for a SYN retry.
        "listen_backlog", std::to_string(SOMAXCONN),
        "tcp_nodelay", "1",
        "enable_keep_alive", "yes",
        // civetweb bounds a new connection's whole request head by the
        // request time-out (and a write that moves no byte as long), and a
        // kept connection's wait for its next request and that head by the
        // keep-alive time-out: the head's bound for both, so that a slow or
        // idle client holds a worker thread no longer on a kept connection
        // than on a new one.
        "keep_alive_timeout_ms", std::to_string(headerTimeoutMs),
        "request_timeout_ms", std::to_string(headerTimeoutMs),
        "websocket_timeout_ms", std::to_string(data.timeSensitiveTimeoutMs),
        "enable_auth_domain_check", "no",
        "num_threads", std::to_string(web_server::WorkerCount(settings_)),
        // No cross-origin grants: the library's default is any origin.
        "access_control_allow_origin", "",
    };
}

bool WebServer::Start() {
    using namespace web_server;
    MutexHold serialized(startStopMutex_);
    SafeObjectLock lock(*this);
    if (context_ != nullptr) {
        return false;
    }
    if (!supervisor) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    // The two documents, made anew at each start; no serving without them.
    SharedPtr<BytesBuffer> hardwareInfo;
    if (!RenderHardwareInfoDocument(hardwareInfo)) {
        return false;
    }
    SharedPtr<BytesBuffer> document;
    const bool written = settings_.writeDefaultEnvironment != nullptr
                             ? settings_.writeDefaultEnvironment(supervisor, document)
                             : supervisor->jobStorage &&
                                   ExternalInterfaceData::WriteEnvironmentOptionsXml(
                                       supervisor->jobStorage->Defaults().defaultEnvironmentOptions, document);
    if (!written || !document) {
        LogPrint("WebServer: the default environment document cannot be written");
        return false;
    }

    const std::vector<std::string> options = ServerOptions();
    std::vector<const char*> optionTexts;
    for (const std::string& text : options) {
        optionTexts.push_back(text.c_str());
    }
    optionTexts.push_back(nullptr);
    mg_callbacks callbacks{};
    callbacks.begin_request = &WebServerCallbacks::BeginRequest;
    if (settings_.registerServerThreads) {
        callbacks.init_thread = &WebServerCallbacks::InitServerThread;
        callbacks.exit_thread = &WebServerCallbacks::ExitServerThread;
    }
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = optionTexts.data();
    char errorText[256] = "";
    unsigned errorCode = 0;
    mg_error_data error{};
    error.code = &errorCode;
    error.text = errorText;
    error.text_buffer_size = sizeof errorText;
    mg_context* context = mg_start2(&init, &error);
    if (context == nullptr) {
        LogPrint("WebServer: the HTTP server did not start: %s", errorText);
        return false;
    }
    mg_server_port ports[4]{};
    const int portCount = mg_get_server_ports(context, 4, ports);
    port_ = portCount > 0 ? static_cast<uint16_t>(ports[0].port) : 0;

    defaultEnvironmentBuffer = document;
    hwInfoBuffer = hardwareInfo;
    context_ = context;
    shares_ = WorkerShares(WorkerCount(settings_), settings_);
    xhrCalls_.clear();
    xhrCallCount_ = 0;
    // Served by our own loop: a frame beyond the input bound is refused
    // before anything is allocated for it.
    webSocketLoops_->Start();
    ImageStream::Settings streamSettings;
    streamSettings.ackMarginMs = supervisor->data.timeSensitiveTimeoutMs;
    streamSettings.maxSockets = shares_.imageSockets;
    streamSettings.maxSocketsPerClient = shares_.perClient;
    // Called under the stream's lock: retiring takes the list's mutex only.
    streamSettings.retire = [this](const SharedPtr<ImageWorkItem>& item) {
        if (const auto* listed = dynamic_cast<const LiveImageWorkItem*>(item.Get())) {
            RetireWorkItem(*listed);
        }
    };
    // One stream for the server's life: the image ids go on across restarts.
    if (!imageStream) {
        imageStream = std::make_shared<ImageStream>(std::move(streamSettings));
        imageStream->imageSocketConnected.Subscribe(connectedForwarder_);
        imageStream->imageSocketDisconnected.Subscribe(disconnectedForwarder_);
    }
    imageStream->Start(*webSocketLoops_, context);
    {
        MutexHold hold(workItemsMutex_);
        finalizer_ = supervisor;
    }
    WebSocketPathHandlers thrift;
    thrift.connect = &WebServerCallbacks::Open;
    thrift.takeData = &WebServerCallbacks::Data;
    thrift.arriving = &WebServerCallbacks::Arriving;
    thrift.close = &WebServerCallbacks::Close;
    thrift.maxPayload = settings_.maxInputBytes;
    // A large call (a package upload) reaches the transport piece by piece
    // as it arrives, so the driver reads its first bytes while the rest is
    // still on the way.
    thrift.piece = ThriftFramePiece;
    webSocketLoops_->AddPath(context, ThriftPath, thrift);
    mg_set_request_handler(context, "/xhr/thrift", &WebServerCallbacks::XhrThrift, nullptr);
    // One handler per entry of the schema folder found now.
    const std::string schemaFolder =
        settings_.schemaFolder.empty() ? std::string(FilesPaths::SchemaFolderPath()) : settings_.schemaFolder;
    const auto entries = VivedOzuzoveDezezazudNs::FileUtilities::ListDirectory((schemaFolder + "/").c_str(), false);
    for (int32_t i = 0; entries && i < entries->Count(); ++i) {
        const std::string name = entries->Get(i);
        schemaPaths.push_back(schemaFolder + "//" + name);
        mg_set_request_handler(context, ("/schema/" + name).c_str(), &SendSchemaFile, &schemaPaths.back());
    }
    mg_set_request_handler(context, "/defaults/Environment.xml", &WebServerCallbacks::DefaultEnvironment, nullptr);
    mg_set_request_handler(context, "/templates/HardwareInfo.xml", &WebServerCallbacks::HardwareInfo, nullptr);
    for (const char* log : {"last.dump", "last.log", "current.log"}) {
        mg_set_request_handler(context, (std::string("/log/") + log).c_str(), &SendLogFile, const_cast<char*>(log));
    }
    // Last: civetweb tries exact, then prefix, then pattern matches.
    mg_set_request_handler(context, "**", &FallbackHandler, nullptr);
    dispatcherWaiting = false;
    dispatchThread = MakeShared<VivedOzuzoveDezezazudNs::Threading::Thread>(ThreadPriority(), 0x20000,
                                                                            "WebsocketDispatchThread", DefaultCpuMask());
    if (!dispatchThread || dispatchThread->Start(webSocketDispatchingThreadTarget, RawPtr()) != 0) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    waitTokenSource = MakeShared<WaitTokenSource>();
    if (!waitTokenSource) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    return true;
}

namespace web_server {
namespace {

// civetweb's listening thread and the workers that wait on idle keep-alive
// connections look at the stop flag only between polls of seconds. Every
// socket on the server's port stops reading before mg_stop: they wake at
// once, and no new connection is taken; replies being written still go out.
void StopReadingServerSockets(uint16_t port) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr || port == 0) {
        if (folder != nullptr) {
            ::closedir(folder);
        }
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) {
            continue;
        }
        const int descriptor = static_cast<int>(fd);
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
            ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
            (void)::shutdown(descriptor, SHUT_RD);
        }
    }
    ::closedir(folder);
}

}  // namespace
}  // namespace web_server

bool WebServer::Stop() {
    MutexHold serialized(startStopMutex_);
    mg_context* context = nullptr;
    uint16_t port = 0;
    // Released after the object lock: a driver's last reference ends its
    // session guard.
    std::vector<std::shared_ptr<Connection>> connections;
    std::map<std::string, SharedPtr<WebSession>> closed;
    std::shared_ptr<ImageStream> stream;
    {
        SafeObjectLock lock(*this);
        if (context_ == nullptr) {
            return false;
        }
        // From here every handler finds the server stopped.
        context = context_;
        context_ = nullptr;
        if (waitTokenSource) {
            (void)waitTokenSource->Cancel();
            waitTokenSource.Reset();
        }
        for (const std::shared_ptr<Connection>& connection : configurationSocketDrivers) {
            connection->transport->Close(true, WebSocketTransport::CloseCodeGoingAway);
            webSocketConfigurationInterfaceFinished(connection);
        }
        for (auto& [key, session] : sessions) {
            session->MarkClosed();
        }
        connections.swap(configurationSocketDrivers);
        closed.swap(sessions);
        port = port_;
        port_ = 0;
        stream = imageStream;
    }
    // Every image socket closed (the event raised without the object lock),
    // then every work item settled and finalized.
    if (stream) {
        stream->Stop();
    }
    std::deque<SharedPtr<LiveImageWorkItem>> items;
    SharedPtr<Supervisor> root;
    {
        MutexHold hold(workItemsMutex_);
        items.swap(workItems_);
        root = finalizer_;
    }
    for (const SharedPtr<LiveImageWorkItem>& item : items) {
        if (auto* webItem = dynamic_cast<WebServerWorkItemBase*>(item.Get())) {
            (void)webItem->Settle();
        }
        if (root) {
            (void)root->PushFinalization(SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>(item));
        }
    }
    webSocketLoops_->Stop();
    web_server::StopReadingServerSockets(port);
    mg_stop(context);
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> thread;
    bool waiting = false;
    {
        // No handler refers to the paths any more.
        SafeObjectLock lock(*this);
        schemaPaths.clear();
        thread = dispatchThread;
        dispatchThread.Reset();
        waiting = dispatcherWaiting;
        dispatcherWaiting = false;
    }
    // The thread sends what is still queued (to no socket) and ends.
    if (waiting) {
        (void)dispatchSemaphore_.Release();
    }
    if (thread) {
        (void)thread->Join();
    }
    return true;
}

SharedPtr<WebSession> WebServer::FindOrCreateSession(const std::string& clientId) {
    using namespace web_server;
    const auto found = sessions.find(clientId);
    if (found != sessions.end()) {
        return found->second;
    }
    ConfigurationInterface::Options options;
    options.clientId = clientId;
    // The session's own token under the server's: a client that vanishes
    // while its calls wait ends them (OpenThriftWebSocket).
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> sessionToken =
        MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>(waitTokenSource.Get());
    SharedPtr<ConfigurationInterface> configuration =
        MakeShared<ConfigurationInterface>(options, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>(sessionToken));
    if (!configuration || !supervisor) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    if (settings_.buildInterface != nullptr) {
        settings_.buildInterface(*configuration, supervisor);
    } else {
        configuration->Build(supervisor);
    }
    SharedPtr<WebSession> session = MakeShared<WebSession>(clientId, configuration, sessionCloseHandler_);
    if (!session) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    sessions.emplace(clientId, session);
    return session;
}

int WebServer::OpenThriftWebSocket(const mg_connection* connection) {
    using namespace web_server;
    // A refused handshake is answered as "/xhr/thrift" answers a refused
    // POST, and the connection ends.
    auto* refused = const_cast<mg_connection*>(connection);
    if (ForeignOrigin(connection)) {
        return RefuseRequest(refused, 403, "Forbidden: another site's page");
    }
    // The Client-GUID of the query: 1 to 511 bytes once decoded.
    const mg_request_info* request = mg_get_request_info(connection);
    char clientId[ClientIdBuffer];
    const int length = request == nullptr || request->query_string == nullptr
                           ? -1
                           : mg_get_var(request->query_string, std::strlen(request->query_string), "Client-GUID",
                                        clientId, sizeof clientId);
    if (length <= 0) {
        return RefuseRequest(refused, 400, "Bad Request: no Client-GUID");
    }
    if (!ClientIdUsable(clientId, static_cast<std::size_t>(length))) {
        return RefuseRequest(refused, 400, "Bad Request: a control character in the Client-GUID");
    }
    const std::string name(clientId, static_cast<std::size_t>(length));

    SharedPtr<Supervisor> root;
    {
        SafeObjectLock lock(*this);
        if (context_ == nullptr) {
            return 1;
        }
        root = supervisor;
    }
    if (!root) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    const uint32_t timeoutMs = root->data.timeoutMs;
    if (timeoutMs > static_cast<uint32_t>(INT32_MAX)) {
        RaiseConditionViolation("(webSocket->RecevingTimeout = supervisor->data.timeoutMs) == supervisor->data.timeoutMs",
                                ServerModule, __LINE__);
    }
    // The shared pool is looked up without the object lock: the Supervisor
    // takes its own.
    SharedPtr<ThreadPool> pool = root->GetSharedThreadPool(ThreadPriority(), DefaultCpuMask());
    auto* handle = const_cast<mg_connection*>(connection);
    auto listed = std::make_shared<Connection>();
    listed->clientId = name;
    {
        SafeObjectLock lock(*this);
        if (context_ == nullptr) {
            return 1;
        }
        // Each connection holds a worker thread for its life: within the
        // share of "/ws/thrift" and the Client-GUID's places only.
        const auto named = static_cast<std::size_t>(
            std::count_if(configurationSocketDrivers.begin(), configurationSocketDrivers.end(),
                          [&name](const std::shared_ptr<Connection>& open) { return open->clientId == name; }));
        const bool clientFull = named >= shares_.perClient;
        if (configurationSocketDrivers.size() >= shares_.thriftSockets || clientFull) {
            lock.Unlock();
            return RefuseRequest(refused, 503,
                                 clientFull ? "Service Unavailable: too many connections of this Client-GUID"
                                            : "Service Unavailable: too many connections");
        }
        const SharedPtr<WebSession> session = FindOrCreateSession(name);
        listed->transport = MakeShared<WebSocketTransport>(handle, name, settings_.maxInputBytes, 2 * ThriftFramePiece,
                                                           root->arrivingCallBudget);
        if (!listed->transport) {
            RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
        }
        listed->transport->SetReceivingTimeout(static_cast<int32_t>(timeoutMs));
        // A connection's hold keeps the session for the communication
        // time-out after it ends, as a successful request does: a reloaded
        // page finds its session again.
        SharedPtr<WebSessionGuard> guard = MakeShared<WebSessionGuard>(session);
        if (!guard) {
            RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
        }
        guard->SetCloseDelay(static_cast<uint64_t>(timeoutMs) * 1000u);
        ConfigurationDriverSettings driverSettings;
        driverSettings.logName = ServiceName;
        driverSettings.priority = ThreadPriority();
        driverSettings.cpuMask = DefaultCpuMask();
        driverSettings.bindings = settings_.bindings;
        driverSettings.arrivingCallBudget = root->arrivingCallBudget;
        driverSettings.unsentReplyBudget = root->unsentReplyBudget;
        // A client that vanishes while its calls wait, as the only user of its
        // session: the waits end and the session closes with the connection,
        // not a communication time-out later.
        driverSettings.onPeerGone = [guard] {
            if (guard->GetSession()->Users() == 1) {
                guard->SetCloseTime(0);
                if (const auto& token = guard->GetInterface().SessionWaitToken()) {
                    (void)token->Cancel();
                }
            }
        };
        listed->driver = CreateWebSocketConfigurationDriver(listed->transport, guard, pool, driverSettings);
        if (!listed->driver) {
            RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
        }
        listed->root = root;
        std::weak_ptr<Connection> weak = listed;
        listed->driver->onFinished = [this, weak](ThreadPoolChannelDriver&) {
            if (const std::shared_ptr<Connection> ended = weak.lock()) {
                webSocketConfigurationInterfaceFinished(ended);
            }
        };
        configurationSocketDrivers.push_back(listed);
    }
    listed->driver->Start();
    WebServerCallbacks::Attach(connection, listed);
    return 0;
}

int WebServer::HandleThriftWebSocketData(mg_connection* connection, int bits, WebSocketPayload& payload) {
    const std::shared_ptr<Connection> listed = WebServerCallbacks::ConnectionOf(connection);
    if (!listed) {
        return 0;
    }
    // Only binary messages carry calls: a text one ends the connection with
    // 1003. A continuation frame belongs to an open binary message (the
    // loop refuses one with no message open).
    if ((bits & 0x0F) != web_server::BinaryOpcode && (bits & 0x0F) != web_server::ContinuationOpcode) {
        listed->transport->Close(true, WebSocketTransport::CloseCodeUnsupportedData);
        return 0;
    }
    return listed->transport->Receive(payload) ? 1 : 0;
}

void WebServer::CloseThriftWebSocket(const mg_connection* connection) {
    const std::shared_ptr<Connection> listed = WebServerCallbacks::Detach(connection);
    if (!listed) {
        return;
    }
    // Once this returns no other thread uses the connection: it is the
    // HTTP server's again.
    listed->transport->Close(false);
    webSocketConfigurationInterfaceFinished(listed);
    SafeObjectLock lock(*this);
    const auto it = std::find(configurationSocketDrivers.begin(), configurationSocketDrivers.end(), listed);
    if (it != configurationSocketDrivers.end()) {
        configurationSocketDrivers.erase(it);
    }
}

void WebServer::webSocketConfigurationInterfaceFinished(const std::shared_ptr<Connection>& connection) {
    using namespace web_server;
    {
        MutexHold hold(connection->mutex);
        if (connection->handedOver) {
            return;
        }
        connection->handedOver = true;
    }
    if (!connection->root || !connection->driver) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer> finalizer(MakeShared<DriverFinalizer>(connection->driver));
    if (!finalizer) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    (void)connection->root->PushFinalization(finalizer);
}

void WebServer::sessionCloseDelayTimerExpired(const RawPtr& argument, unsigned long) {
    const SharedPtr<WebSession> session = argument.ToSharedPtr<WebSession>();
    if (!session) {
        RaiseConditionViolation(web_server::InstancedCheck, web_server::ServerModule, __LINE__);
    }
    SafeObjectLock lock(*this);
    if (!session->CloseIfIdle()) {
        return;
    }
    const auto it = sessions.find(session->Key());
    if (it != sessions.end() && it->second.Get() == session.Get()) {
        sessions.erase(it);
    }
}

int WebServer::SendXmlDocument(mg_connection* connection, const SharedPtr<BytesBuffer>& document) {
    mg_lock_connection(connection);
    if (document && document->GetLength() > 0) {
        mg_send_http_ok(connection, "Application/xml", document->GetLength());
        (void)mg_write(connection, document->GetBuffer(), static_cast<std::size_t>(document->GetLength()));
    } else {
        mg_send_http_error(connection, 404, "%s", "Not Found");
    }
    mg_unlock_connection(connection);
    return 1;
}

// ---------------------------------------------------------------- image sockets

void WebServer::SocketEventForwarder::Call(ImageStream&, const SharingAgentIterator& begin,
                                           const SharingAgentIterator& end) {
    ClientIds names;
    for (auto it = begin; it != end; ++it) {
        names.push_back(it->name);
    }
    (connected_ ? server_.imageSocketConnected : server_.imageSocketDisconnected).Invoke(names);
    if (connected_) {
        return;
    }
    // The socket's shares are given back by now: what stays listed waits on
    // other sockets or on its container; with no socket left, nothing should.
    const std::size_t listed = server_.WorkItemCount();
    for (const std::string& name : names) {
        LogPrint("WebServer: image socket %s closed, %zu work items listed", name.c_str(), listed);
    }
}

std::shared_ptr<ImageStream> WebServer::Stream() {
    SafeObjectLock lock(*this);
    return context_ != nullptr ? imageStream : std::shared_ptr<ImageStream>();
}

std::shared_ptr<ImageStream> WebServer::OwnedStream(const SharedPtr<OwnerToken>& token) {
    if (!OwnerAllowsLocked(token)) {
        return {};
    }
    return imageStream;
}

std::vector<IWebServer::ImageSocket> WebServer::ListImageSockets() {
    SafeObjectLock lock(*this);
    std::vector<ImageSocket> list;
    if (!imageStream) {
        return list;
    }
    for (const SharedPtr<ImageWebSocket>& socket : imageStream->Sockets()) {
        ImageSocket listed{socket->Name(), std::nullopt};
        uint32_t current = 0;
        if (socket->TaskHandle() != 0 && socket->Priority() &&
            GOS_task_get_priority(socket->TaskHandle(), &current) == GOS_OK && current != *socket->Priority()) {
            listed.priority = current;
        }
        list.push_back(std::move(listed));
    }
    return list;
}

bool WebServer::SetImageSocketPriority(const std::string& clientId, uint32_t priority,
                                       const SharedPtr<OwnerToken>& token) {
    SafeObjectLock lock(*this);
    const std::shared_ptr<ImageStream> stream = OwnedStream(token);
    return stream && stream->SetImageSocketPriority(clientId, priority);
}

bool WebServer::RestoreImageSocketPriority(const std::string& clientId, const SharedPtr<OwnerToken>& token) {
    SafeObjectLock lock(*this);
    const std::shared_ptr<ImageStream> stream = OwnedStream(token);
    return stream && stream->RestoreImageSocketPriority(clientId);
}

bool WebServer::SetImageSocketsPriority(const ClientIds& names, std::optional<uint32_t> priority,
                                        const SharedPtr<OwnerToken>& token) {
    SafeObjectLock lock(*this);
    if (!OwnerAllowsLocked(token)) {
        return false;
    }
    if (imageStream) {
        imageStream->SetImageSocketsPriority(names, priority);
    }
    return true;
}

// ---------------------------------------------------------------- work items

template <class Item>
bool WebServer::Push(const SharedPtr<Item>& container, const SharedPtr<OwnerToken>& token,
                     const std::string& clientId, bool flowControlled) {
    if (!container) {
        return false;
    }
    SafeObjectLock lock(*this);
    if (context_ == nullptr || !imageStream || !OwnerAllowsLocked(token)) {
        return false;
    }
    std::optional<std::string> client;
    if (!clientId.empty()) {
        client = clientId;
    }
    using WorkItem = std::conditional_t<std::is_same_v<Item, IAnalysisContainer>, WebServerAnalysisWorkItem,
                                        WebServerWorkItem>;
    SharedPtr<WorkItem> item = MakeShared<WorkItem>(*this, *this,
                                                    imageStream->TakeImageId(), client, container, flowControlled);
    if (!item) {
        RaiseConditionViolation("workItem != NULL", web_server::ServerModule, __LINE__);
    }
    {
        MutexHold hold(workItemsMutex_);
        workItems_.push_back(SharedPtr<LiveImageWorkItem>(item));
    }
    // Listed first: a failed acquisition finds the item to take out.
    item->Attach(SharedPtr<IContainer>(container));
    if constexpr (std::is_same_v<WorkItem, WebServerAnalysisWorkItem>) {
        item->AttachLabel();
    }
    return true;
}

bool WebServer::PushContainer(const SharedPtr<IContainer>& container, bool forced, const std::string& clientId,
                              const SharedPtr<OwnerToken>& token) {
    return Push(container, token, clientId, forced);
}

bool WebServer::PushAnalysisContainer(const SharedPtr<IAnalysisContainer>& container, bool forced,
                                      const std::string& clientId, const SharedPtr<OwnerToken>& token) {
    return Push(container, token, clientId, forced);
}

void WebServer::RetireWorkItem(const LiveImageWorkItem& item) {
    MutexHold hold(workItemsMutex_);
    const SharedPtr<LiveImageWorkItem> taken = TakeListedItem(workItems_, item);
    if (taken && finalizer_) {
        (void)finalizer_->PushFinalization(SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>(taken));
    }
}

std::size_t WebServer::WorkItemCount() {
    MutexHold hold(workItemsMutex_);
    return workItems_.size();
}

// ---------------------------------------------------------------- dispatch

bool WebServer::EnqueueImage(const SharedPtr<WebServerWorkItemBase>& item) {
    return Enqueue([&](DispatchQueue& queue) { queue.PushImage(item); });
}

bool WebServer::EnqueueLabel(const SharedPtr<WebServerAnalysisWorkItem>& item) {
    return Enqueue([&](DispatchQueue& queue) { queue.PushLabel(item); });
}

template <class Add>
bool WebServer::Enqueue(const Add& add) {
    bool wake = false;
    {
        SafeObjectLock lock(*this);
        if (context_ == nullptr || !dispatchThread) {
            return false;
        }
        add(*dispatchQueue);
        wake = dispatcherWaiting;
        dispatcherWaiting = false;
    }
    if (wake) {
        (void)dispatchSemaphore_.Release();
    }
    return true;
}

void WebServer::webSocketDispatchingThread() {
    for (;;) {
        DispatchQueue::Entry next;
        {
            SafeObjectLock lock(*this);
            while (dispatchQueue->Empty()) {
                if (context_ == nullptr) {
                    return;
                }
                dispatcherWaiting = true;
                lock.UnlockForWait();
                (void)dispatchSemaphore_.WaitOne();
                lock.Relock();
            }
            next = dispatchQueue->Pop();
        }
        if (next.label) {
            (void)DispatchLabel(*next.label);
        } else {
            (void)DispatchImage(*next.image);
        }
    }
}

std::vector<SharedPtr<ImageWebSocket>> WebServer::DispatchTargets(const std::optional<std::string>& clientId,
                                                                  std::shared_ptr<ImageStream>& stream,
                                                                  RowColumn* margins) {
    {
        SafeObjectLock lock(*this);
        stream = imageStream;
        if (margins != nullptr) {
            *margins = sensorMargins;
        }
    }
    std::vector<SharedPtr<ImageWebSocket>> sockets;
    if (!stream) {
        return sockets;
    }
    sockets = stream->Sockets();
    if (clientId) {
        const auto named = std::find_if(sockets.begin(), sockets.end(),
                                        [&](const SharedPtr<ImageWebSocket>& s) { return s->Name() == *clientId; });
        std::vector<SharedPtr<ImageWebSocket>> one;
        if (named != sockets.end()) {
            one.push_back(*named);
        }
        sockets.swap(one);
    }
    return sockets;
}

std::size_t WebServer::DispatchImage(WebServerWorkItemBase& item) {
    std::shared_ptr<ImageStream> stream;
    RowColumn margins;
    const std::vector<SharedPtr<ImageWebSocket>> sockets = DispatchTargets(item.ClientId(), stream, &margins);
    const ImageDispatchFacts facts = item.ImageFacts();
    const std::string header = ImageHeaderText(facts, margins);
    const std::vector<iovec> vectors = ImageContentVectors(facts.image);
    const SharedPtr<ImageWorkItem> share(SharedPtr<WebServerWorkItemBase>::FromObject(&item));
    std::size_t sent = 0;
    int64_t shares = 0;
    std::vector<SharedPtr<ImageWebSocket>> failed;
    for (const SharedPtr<ImageWebSocket>& socket : sockets) {
        const int result = ImageStream::SendImageToSocket(socket, facts.id, share, header, vectors.data(),
                                                          static_cast<int>(vectors.size()), item.FlowControlled());
        if (result >= 0) {
            ++sent;
            shares += result;
        } else if (result < -1) {
            shares += -result - 2;
            failed.push_back(socket);
        }
    }
    if (!failed.empty() && stream) {
        stream->DropSockets(failed);
    }
    // No socket took it (none open, none of the name, or all refused): the
    // item settles now and the container gets its buffer back.
    if (item.SetShareCount(shares)) {
        RetireWorkItem(item);
    }
    return sent;
}

std::size_t WebServer::DispatchLabel(WebServerAnalysisWorkItem& item) {
    std::shared_ptr<ImageStream> stream;
    const std::vector<SharedPtr<ImageWebSocket>> sockets = DispatchTargets(item.ClientId(), stream);
    const ImageLabel facts = item.LabelFacts();
    const std::string message = FormatImageLabel(facts);
    std::size_t sent = 0;
    std::vector<SharedPtr<ImageWebSocket>> failed;
    for (const SharedPtr<ImageWebSocket>& socket : sockets) {
        const int result = ImageStream::SendLabelToSocket(socket, facts.id, message);
        if (result == 0) {
            ++sent;
        } else if (result == -2) {
            failed.push_back(socket);
        }
    }
    if (!failed.empty() && stream) {
        stream->DropSockets(failed);
    }
    // Marked also when no socket took it: the item does not wait for a
    // socket that may never come.
    if (item.MarkLabelDispatched()) {
        RetireWorkItem(item);
    }
    return sent;
}

SharedPtr<BytesBuffer> WebServer::GetHardwareInfoDocument() {
    SafeObjectLock lock(*this);
    return context_ != nullptr ? hwInfoBuffer : SharedPtr<BytesBuffer>();
}

bool WebServer::RenderHardwareInfoDocument(SharedPtr<BytesBuffer>& document) {
    if (settings_.renderHardwareInfo != nullptr) {
        if (!settings_.renderHardwareInfo(supervisor, document) || !document) {
            LogPrint("WebServer: no hardware information document");
            return false;
        }
        return true;
    }
    const std::string path = std::string(FilesPaths::TemplatesFolderPath()) + "/HardwareInfo.xml";
    const SharedPtr<BytesBuffer> file = VivedOzuzoveDezezazudNs::FileUtilities::ReadFile(path.c_str());
    if (!file || file->GetLength() <= 0) {
        LogPrint("WebServer: the template %s cannot be read", path.c_str());
        return false;
    }
    HardwareInfoSources sources;
    if (!CollectHardwareInfoSources(supervisor, acquisition, sources)) {
        return false;
    }
    const std::string text(reinterpret_cast<const char*>(file->GetBuffer()), static_cast<std::size_t>(file->GetLength()));
    std::string failed;
    if (!RenderHardwareInfo(sources, text, document, failed)) {
        if (!failed.empty()) {
            LogPrint("WebServer: HardwareInfo.xml cannot be rendered: no value for \"%s\"", failed.c_str());
        } else {
            LogPrint("WebServer: HardwareInfo.xml cannot be rendered");
        }
        return false;
    }
    return true;
}

SharedPtr<BytesBuffer> WebServer::GetDefaultEnvironmentDocument() {
    SafeObjectLock lock(*this);
    return context_ != nullptr ? defaultEnvironmentBuffer : SharedPtr<BytesBuffer>();
}

void InstallWebServer() {
    Supervisor::SetWebServerFactory([](SharedPtr<IServiceComponent>& service) {
        service = SharedPtr<IServiceComponent>(MakeShared<WebServer>());
    });
}

}  // namespace ORK710_NS
