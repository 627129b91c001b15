// The device's web server component over the stock civetweb library: the
// WebSocket configuration service on "/ws/thrift" (one thread-pool driver
// per connection, one configuration session per Client-GUID shared by every
// connection that names it) and the default environment document.
//
// The live image stream: an ImageStream on "/ws/img-ctrl", made and started
// by Start, stopped by Stop before the HTTP server; its socket events are
// raised again as the web server's own. Pushed containers become work items
// (WebServerWorkItems.hpp) whose images and labels "WebsocketDispatchThread"
// sends from a queue where images go before labels and, within a priority,
// in the order they came.
//
// Lock order: the object lock, then the work-item list's mutex, then the
// stream's lock, then a work item's lock. The stream gives settled items back
// under its own lock: retiring takes the work-item list's mutex only.
//
// Start and Stop are serialized. Stop clears the server context under the
// object lock before it stops the HTTP server without that lock, so that a
// handler which waits for the lock in that moment finds the server stopped
// and returns at once instead of keeping the server's threads from ending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IWebServer.hpp"
#include "ImageWebSocket.hpp"
#include "LiveImageWorkItem.hpp"
#include "OwnableBase.hpp"
#include "ServiceBindings.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "WebSessions.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.WaitToken.hpp"

struct mg_context;
struct mg_connection;

namespace ORK710_NS {

class Acquisition;
class ConfigurationInterface;
class Supervisor;
class ThreadPoolChannelDriver;
class WebSocketTransport;
class WebSocketLoopHost;
class AbstractContainerDispatching;
class DispatchQueue;
class WebServerWorkItemBase;
class WebServerAnalysisWorkItem;

class WebServer final : public VivedOzuzoveDezezazudNs::SafeObject,
                        public IWebServer,
                        public OwnableBase<WebServer>,
                        public ILiveImageOwner {
public:
    static constexpr uint32_t OwnershipRank = 1;
    VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutex() noexcept { return ownershipMutex_; }

    struct Settings {
        // Bytes of a connection's input not read yet; a frame beyond them
        // closes the connection with 1009. The largest call is a binary of
        // the protocol's limit (64 MiB) with its header.
        std::size_t maxInputBytes = 64u * 1024 * 1024 + 64 * 1024;
        // Tests and benchmarks: listen on this address only (the device
        // listens on all), at this port (0: the system picks one) instead of
        // the Supervisor's, with this document root.
        std::string address;
        std::optional<uint16_t> port;
        std::string documentRoot;
        // Tests and benchmarks: builds each session's interface in place of
        // ConfigurationInterface::Build (which needs the acquisition), and
        // writes the default environment document without a job storage.
        void (*buildInterface)(ConfigurationInterface& configuration, const SharedPtr<Supervisor>& root) = nullptr;
        bool (*writeDefaultEnvironment)(const SharedPtr<Supervisor>& root,
                                        SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& document) = nullptr;
        // Tests and benchmarks: the hardware-information document in place
        // of the rendering of the templates folder's "HardwareInfo.xml".
        bool (*renderHardwareInfo)(const SharedPtr<Supervisor>& root,
                                   SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& document) = nullptr;
        // Tests: the schema folder listed at start (empty: the registry's).
        std::string schemaFolder;
        // The server's threads are entered in the task table of the
        // operating-system layer (off where the layer is not set up).
        bool registerServerThreads = true;
        // Worker threads; 0: 20 per CPU of the default CPU mask.
        unsigned workerThreads = 0;
        // What may hold a worker thread for long: each WebSocket connection
        // ("/ws/img-ctrl", "/ws/thrift") for its life, each "/xhr/thrift"
        // call for its run (a Finalize wait among them). Each kind has its
        // share of the workers, and one Client-GUID at most perClient of
        // each; one more is answered 503 at once. The workers no share
        // takes (a fifth) serve the pages, the refusals and the short
        // requests. 0: derived from the worker count (WorkerShares).
        unsigned imageSockets = 0;
        unsigned thriftSockets = 0;
        unsigned xhrCalls = 0;
        unsigned perClient = 0;
        // The most time a request's head may take to arrive (at most the
        // communication time-out "-to"), on a new connection and as the next
        // on a kept one (there counted from the last response): a client that
        // sends it slowly, or nothing, holds a worker thread no longer than this.
        uint32_t headerTimeoutMs = 1000;
        const ServiceBindings* bindings = nullptr;
    };

    // The shares of a server of that many workers, where settings leave
    // them 0: a quarter for image sockets, three tenths for "/ws/thrift",
    // what is left beyond a fifth for "/xhr/thrift" calls (each at least 1),
    // four of each kind per Client-GUID.
    struct Shares {
        unsigned imageSockets;
        unsigned thriftSockets;
        unsigned xhrCalls;
        unsigned perClient;
    };
    static Shares WorkerShares(unsigned workers, const Settings& settings);

    WebServer();
    explicit WebServer(const Settings& settings);
    // Stops a started server.
    ~WebServer() override;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    void Build(const SharedPtr<Supervisor>& root) override;
    bool IsStarted() override;
    // Writes the default environment document, starts the HTTP server and
    // registers the handlers; false when started already, the document
    // cannot be written or the HTTP server does not start.
    bool Start() override;
    // Closes every configuration connection (a close frame with 1001),
    // closes every session, stops the HTTP server; false when not started.
    bool Stop() override;

    // The port listened on since the last Start (0 before).
    uint16_t Port();
    // Configuration connections listed, sessions open.
    std::size_t ConnectionCount();
    std::size_t SessionCount();
    // "/xhr/thrift" calls running.
    std::size_t XhrCallCount();

    // ---- what the rest of the application asks of the web server ----
    std::vector<ImageSocket> ListImageSockets() override;
    bool SetImageSocketPriority(const std::string& clientId, uint32_t priority,
                                const SharedPtr<OwnerToken>& token) override;
    bool RestoreImageSocketPriority(const std::string& clientId, const SharedPtr<OwnerToken>& token) override;
    bool SetImageSocketsPriority(const ClientIds& names, std::optional<uint32_t> priority,
                                 const SharedPtr<OwnerToken>& token) override;
    bool PushContainer(const SharedPtr<IContainer>& container, bool forced, const std::string& clientId,
                       const SharedPtr<OwnerToken>& token) override;
    bool PushAnalysisContainer(const SharedPtr<IAnalysisContainer>& container, bool forced,
                               const std::string& clientId, const SharedPtr<OwnerToken>& token) override;
    // The documents made by the last Start; empty while stopped.
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> GetHardwareInfoDocument() override;
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> GetDefaultEnvironmentDocument() override;

    // ---- the image dispatch (the work items and the dispatch thread) ----
    // Queues the image, or the label, of an item for the dispatch thread:
    // false while the HTTP server is not running.
    bool EnqueueImage(const SharedPtr<WebServerWorkItemBase>& item);
    bool EnqueueLabel(const SharedPtr<WebServerAnalysisWorkItem>& item);
    // The image of a work item (either kind) to every image socket, or to
    // the first one named by the item's client: the number of sockets that
    // got it. The sockets that hold it are the item's share count (none:
    // the item settles at once); failed sockets are dropped with one event.
    std::size_t DispatchImage(WebServerWorkItemBase& item);
    // The label of an analysis item, addressed the same way; the item is
    // marked label-dispatched whether or not a socket took it.
    std::size_t DispatchLabel(WebServerAnalysisWorkItem& item);
    // ILiveImageOwner: takes the item out of the work-item list onto the
    // finalization queue under the list's mutex (nothing when it is not
    // listed).
    void RetireWorkItem(const LiveImageWorkItem& item) override ZIDUD_EXCLUDES(workItemsMutex_);
    // Work items listed (tests).
    std::size_t WorkItemCount() ZIDUD_EXCLUDES(workItemsMutex_);
    // The image stream while started (tests and benchmarks), else empty.
    std::shared_ptr<ImageStream> Stream();

private:
    friend struct WebServerCallbacks;
    struct Connection;
    // The stream's events raised as the web server's own.
    class SocketEventForwarder final
        : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<
              SocketEventForwarder, ImageStream&, const SharingAgentIterator&, const SharingAgentIterator&> {
    public:
        SocketEventForwarder(WebServer& server, bool connected) noexcept : server_(server), connected_(connected) {}
        void Call(ImageStream&, const SharingAgentIterator& begin, const SharingAgentIterator& end);

    private:
        WebServer& server_;
        const bool connected_;
    };
    class DispatchThreadTarget final
        : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<DispatchThreadTarget, const RawPtr&> {
    public:
        explicit DispatchThreadTarget(WebServer& server) noexcept : server_(server) {}
        void Call(const RawPtr&) { server_.webSocketDispatchingThread(); }

    private:
        WebServer& server_;
    };

    void webSocketDispatchingThread();
    // add puts an entry on the dispatch queue under the object lock, and a
    // waiting dispatch thread is woken: false while not running.
    template <class Add>
    bool Enqueue(const Add& add);
    template <class Item>
    bool Push(const SharedPtr<Item>& container, const SharedPtr<OwnerToken>& token, const std::string& clientId,
              bool flowControlled);
    // The stream when the token passes the owner rule.
    std::shared_ptr<ImageStream> OwnedStream(const SharedPtr<OwnerToken>& token) ZIDUD_REQUIRES(this);
    // The sockets to send to: all, or the first named clientId; with
    // margins, the sensor margins read under the same lock.
    std::vector<SharedPtr<ImageWebSocket>> DispatchTargets(const std::optional<std::string>& clientId,
                                                           std::shared_ptr<ImageStream>& stream,
                                                           RowColumn* margins = nullptr);
    class SessionCloseHandler final
        : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<SessionCloseHandler, const RawPtr&,
                                                                                unsigned long> {
    public:
        explicit SessionCloseHandler(WebServer& server) noexcept : server_(server) {}
        void Call(const RawPtr& session, unsigned long now) { server_.sessionCloseDelayTimerExpired(session, now); }

    private:
        WebServer& server_;
    };

    // The handlers of "/ws/thrift" (see WebServer.cpp).
    int OpenThriftWebSocket(const mg_connection* connection);
    int HandleThriftWebSocketData(mg_connection* connection, int bits, WebSocketPayload& payload);
    void CloseThriftWebSocket(const mg_connection* connection);
    int SendXmlDocument(mg_connection* connection, const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& document);
    // The handler of "/xhr/thrift" (see XhrHandler.cpp): 1 when it answered.
    // A POST from another site's page gets 403, one of another content type
    // 415, one without Client-GUID 400.
    int HandleXhrThriftRequest(mg_connection* connection);
    // A request "/xhr/thrift" does not take (not a POST with a body): served
    // as a path that names no handler (the web application's "index.html").
    int DeclineRequest(mg_connection* connection);
    // Takes one of the "/xhr/thrift" calls' places for the Client-GUID:
    // false when the share or the Client-GUID's places are taken.
    bool TakeXhrPlace(const std::string& clientId);
    void GiveBackXhrPlace(const std::string& clientId);
    // Renders the hardware-information document (step 2 of Start); false,
    // with a log line, when there is none.
    bool RenderHardwareInfoDocument(SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& document) ZIDUD_REQUIRES(this);

    void sessionCloseDelayTimerExpired(const RawPtr& session, unsigned long now);
    // A driver that has ended, or a connection that closed: its driver to
    // the finalization queue, once.
    void webSocketConfigurationInterfaceFinished(const std::shared_ptr<Connection>& connection);
    // Object lock held: the session of the Client-GUID, made when new.
    SharedPtr<WebSession> FindOrCreateSession(const std::string& clientId) ZIDUD_REQUIRES(this);
    // The options of the HTTP server, as name/value texts.
    std::vector<std::string> ServerOptions() ZIDUD_REQUIRES(this);

    const Settings settings_;
    // Serialises changes of ownership (OwnableBase); the owner itself is under the object lock.
    VivedOzuzoveDezezazudNs::Threading::Mutex ownershipMutex_{"Mutex"};
    // Start and Stop one at a time; Stop stops the HTTP server without the
    // object lock.
    VivedOzuzoveDezezazudNs::Threading::Mutex startStopMutex_{"WebServerStartStop"};
    // The WebSocket paths' connection loops.
    const std::unique_ptr<WebSocketLoopHost> webSocketLoops_;
    SessionCloseHandler sessionCloseHandler_{*this};

    SharedPtr<Supervisor> supervisor ZIDUD_GUARDED_BY(this);
    SharedPtr<Acquisition> acquisition ZIDUD_GUARDED_BY(this);
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> defaultEnvironmentBuffer ZIDUD_GUARDED_BY(this);
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> hwInfoBuffer ZIDUD_GUARDED_BY(this);
    // One full path per "/schema/" handler; the handlers point at them, so
    // they stay in place until Stop has stopped the HTTP server.
    std::deque<std::string> schemaPaths ZIDUD_GUARDED_BY(this);
    mg_context* context_ ZIDUD_GUARDED_BY(this) = nullptr;
    uint16_t port_ ZIDUD_GUARDED_BY(this) = 0;
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> waitTokenSource ZIDUD_GUARDED_BY(this);
    std::vector<std::shared_ptr<Connection>> configurationSocketDrivers ZIDUD_GUARDED_BY(this);
    std::map<std::string, SharedPtr<WebSession>> sessions ZIDUD_GUARDED_BY(this);
    // The shares of the running server, and the "/xhr/thrift" calls running
    // per Client-GUID.
    Shares shares_ ZIDUD_GUARDED_BY(this){};
    std::map<std::string, unsigned> xhrCalls_ ZIDUD_GUARDED_BY(this);
    unsigned xhrCallCount_ ZIDUD_GUARDED_BY(this) = 0;

    // The live image stream and its dispatch.
    std::shared_ptr<ImageStream> imageStream ZIDUD_GUARDED_BY(this);
    SocketEventForwarder connectedForwarder_{*this, true};
    SocketEventForwarder disconnectedForwarder_{*this, false};
    // The top and left sensor margins, subtracted from the sensor origin.
    RowColumn sensorMargins ZIDUD_GUARDED_BY(this);
    std::unique_ptr<DispatchQueue> dispatchQueue ZIDUD_GUARDED_BY(this);
    bool dispatcherWaiting ZIDUD_GUARDED_BY(this) = false;
    VivedOzuzoveDezezazudNs::Threading::Semaphore dispatchSemaphore_{"Semaphore", 0, 1};
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> dispatchThread ZIDUD_GUARDED_BY(this);
    DispatchThreadTarget webSocketDispatchingThreadTarget{*this};
    // The work items alive, and the Supervisor that finalizes them.
    VivedOzuzoveDezezazudNs::Threading::Mutex workItemsMutex_{"WebServerWorkItems"};
    std::deque<SharedPtr<LiveImageWorkItem>> workItems_ ZIDUD_GUARDED_BY(workItemsMutex_);
    SharedPtr<Supervisor> finalizer_ ZIDUD_GUARDED_BY(workItemsMutex_);
};

// Installs the Supervisor's factory of the web server.
void InstallWebServer();

}  // namespace ORK710_NS
