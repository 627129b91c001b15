/*
 * Accepts configuration, PLC and telnet connections, with one listener and accept thread per port,
 * and gives an admitted connection its own driver. Start opens the listeners and threads under one
 * stop token; an accept thread lists the driver before starting it. A driver that ends reports
 * through Link, leaves the list and goes to the supervisor's finalization queue. Stop cancels the
 * token, joins the accept threads, gives PLC and telnet drivers a grace and shuts down the rest.
 * Build must come before Start, and the object's lock guards the list.
 */
#include "TCPTransportServer.hpp"

#include <algorithm>
#include <chrono>

#include "ConfigurationInterface.hpp"
#include "Gos.h"
#include "LogPrint.h"
#include "PLCInterface.hpp"
#include "PlcConnectionDriver.hpp"
#include "SingleThreadTelnetDriver.hpp"
#include "Supervisor.hpp"
#include "TcpConfigurationDriver.hpp"
#include "TelnetInterface.hpp"
#include "TerminalNames.hpp"
#include "ThreadPoolChannelDriver.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;
using VivedOzuzoveDezezazudNs::Threading::Thread;
using Thrift::Transport::TServerSocket;
using Thrift::Transport::TSocket;

namespace tcp_transport_server {
namespace {

constexpr const char* ServerModule = "sources/sources/main/TCPTransportServer";
constexpr const char* InstancedCheck = "objInstanced() == true";
constexpr int ThreadStackSize = 0x20000;

// Every thread of the server and of its connections: the middle of the
// layer's priority range in the normal scheduling class.
uint32_t ThreadPriority() {
    // The halving is an integer division: a range of 1 to 10 gives 5, which is then combined with
    // the class bits.
    return GOS_PRIORITY_CLASS_NORMAL | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
}

uint64_t DefaultCpuMask() { return GOS_get_configuration()->defaultCpuMask; }

// Hands a driver that has ended to the finalization queue, which joins its
// threads on the finalization thread (never on one of the driver's own).
template <class Driver>
class DriverFinalizer final : public VivedOzuzoveDezezazudNs::IFinalizer {
public:
    explicit DriverFinalizer(const SharedPtr<Driver>& driver) : driver_(driver) {}
    void Finalize() override { driver_->Finalize(); }

private:
    // Keeps the driver alive while it waits in the queue, since its entry in the server's list may
    // be erased before the finalization runs.
    const SharedPtr<Driver> driver_;
};

// A connection's replies bounded by limitMs (none when 0); a refusal by the
// system is logged and leaves them unbounded.
void BoundReplies(TSocket& socket, int32_t limitMs, const std::string& logName) {
    if (limitMs > 0 && !socket.BoundWrites(limitMs, logName)) {
        LogPrint("%s: the send time-out cannot be set on a connection", logName.c_str());
    }
}

template <class Driver>
void Finalize(Supervisor& supervisor, const SharedPtr<Driver>& driver) {
    // Without a finalizer the driver's threads would stay unjoined, so failing to make one raises.
    SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer> finalizer(MakeShared<DriverFinalizer<Driver>>(driver));
    if (!finalizer) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    (void)supervisor.PushFinalization(finalizer);
}

}  // namespace
}  // namespace tcp_transport_server

// Stands between the server and the end reports of its drivers. The onFinished callbacks hold it
// by shared_ptr, so it can outlive the server, and they reach the server through the pointer
// inside, under the mutex.
struct TCPTransportServer::Link {
    explicit Link(TCPTransportServer* owner) : server(owner) {}
    // Taken before the server's own lock: a report holds it while TakeBack locks the server. Code
    // that holds the server's lock must not take this one, or the two could block each other.
    VivedOzuzoveDezezazudNs::Threading::Mutex mutex{"TCPTransportServerLink"};
    TCPTransportServer* server ZIDUD_GUARDED_BY(mutex) = nullptr;
    // Released each time a PLC or telnet driver has reported its end; a
    // count left from an earlier report only makes the waiter look again.
    VivedOzuzoveDezezazudNs::Threading::Semaphore singleThreadEnded{"SingleThreadEnded"};
};

TCPTransportServer::TCPTransportServer() : TCPTransportServer(Settings{}) {}

TCPTransportServer::TCPTransportServer(const Settings& settings)
    : settings_(settings), link_(std::make_shared<Link>(this)) {}

// The order matters: Stop ends the threads that use this object, then the Link is cleared, and the
// members are released last. A server that was not started passes through Stop, which then returns
// false.
TCPTransportServer::~TCPTransportServer() {
    (void)Stop();
    // A driver that ends from now on finds no server; one in the middle of
    // its report is waited for here.
    {
        MutexHold hold(link_->mutex);
        link_->server = nullptr;
    }
    SafeObjectLock lock(*this);
    waitToken.Reset();
    threads.clear();
    drivers.clear();
    supervisor.Reset();
}

void TCPTransportServer::Build(const SupervisorPtr& root) {
    SafeObjectLock lock(*this);
    if (supervisor.Get() != root.Get()) {
        supervisor = root;
    }
}

bool TCPTransportServer::IsStarted() {
    SafeObjectLock lock(*this);
    return started;
}

// Counts what is still listed, telnet connections and those already shut down included; an entry
// normally leaves when its driver reports its end.
std::size_t TCPTransportServer::DriverCount() {
    SafeObjectLock lock(*this);
    return drivers.size();
}

// Holds the port the listener reported at the last start, as the two getters below do for theirs.
// Stop leaves the value, a failed Start sets it to 0.
uint16_t TCPTransportServer::ConfigurationPort() {
    SafeObjectLock lock(*this);
    return configurationPort_;
}

uint16_t TCPTransportServer::PlcPort() {
    SafeObjectLock lock(*this);
    return plcPort_;
}

uint16_t TCPTransportServer::TelnetPort() {
    SafeObjectLock lock(*this);
    return telnetPort_;
}

// Opens the listeners before it starts the threads, so that a port that cannot be opened is found
// before a connection is accepted. Returns false when already started or when a port or thread
// fails; a missing supervisor raises.
bool TCPTransportServer::Start() {
    SafeObjectLock lock(*this);
    if (started) {
        return false;
    }
    if (!supervisor) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    // Made anew for this start, because Stop leaves the former token cancelled and connections of
    // that run may still refer to it.
    SharedPtr<WaitTokenSource> token = MakeShared<WaitTokenSource>();
    if (!token) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    struct Entry {
        const char* name;
        VivedOzuzoveDezezazudNs::BaseDelegate1<const RawPtr&>* target;
        SharedPtr<TargetThreadParam> param;
    };
    // Filled for a failed listener too, so that the clean-up below finds whatever was made.
    std::vector<Entry> entries;
    // listen assigns this on each call. The !failed tests before the later ports therefore keep a
    // first failure from being overwritten by a later success.
    bool failed = false;
    // One port's listener and accept-thread entry; the port bound is kept in bound.
    auto listen = [&](const char* name, VivedOzuzoveDezezazudNs::BaseDelegate1<const RawPtr&>* target, uint32_t port,
                      uint16_t& bound) {
        SharedPtr<TServerSocket> listener = MakeShared<TServerSocket>();
        // The range is tested before the cast, which would otherwise wrap: 70000 would become 4464
        // and open a wrong port. The order also keeps Listen from being called on a null listener.
        // An empty address picks the overload that takes just a port.
        failed = !listener || port > UINT16_MAX ||
                 !(settings_.address.empty() ? listener->Listen(static_cast<uint16_t>(port))
                                             : listener->Listen(settings_.address.c_str(), static_cast<uint16_t>(port)));
        if (!failed) {
            // Read back from the listener, since the port asked for may be 0.
            bound = listener->Port();
        }
        SharedPtr<TargetThreadParam> param = MakeShared<TargetThreadParam>();
        if (!param) {
            RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
        }
        // The parameter shares ownership of the token and the listener, so the accept thread can
        // go on using both after Stop has reset the server's own pointer.
        param->waitToken = token;
        param->serverSocket = listener;
        entries.push_back({name, target, param});
    };
    const uint32_t port = settings_.configurationPort ? *settings_.configurationPort : supervisor->data.thriftPort;
    // A port in the settings wins over the supervisor's. A 0 from the supervisor leaves the port
    // unopened, while an explicit 0 in the settings still calls listen.
    if (port != 0 || settings_.configurationPort) {
        listen("CfgConnectionThread", &configurationConnectionThreadTargetDelegate, port, configurationPort_);
    }
    // The PLC port, when there are PLC operations to serve it with; not tried
    // after a port that failed.
    const uint32_t plcPort = settings_.plcPort ? *settings_.plcPort : supervisor->data.plcPort;
    if (!failed && settings_.createPlcOperations != nullptr && (plcPort != 0 || settings_.plcPort)) {
        listen("PLCConnectionThread", &plcConnectionThreadTargetDelegate, plcPort, plcPort_);
    }
    const uint32_t telnetPort = settings_.telnetPort ? *settings_.telnetPort : supervisor->data.telnetPort;
    if (!failed && (telnetPort != 0 || settings_.telnetPort)) {
        listen("TelnetConnectionThread", &telnetConnectionThreadTargetDelegate, telnetPort, telnetPort_);
    }

    std::vector<SharedPtr<Thread>> started_;
    if (!failed) {
        for (const Entry& entry : entries) {
            SharedPtr<Thread> thread =
                MakeShared<Thread>(tcp_transport_server::ThreadPriority(), tcp_transport_server::ThreadStackSize,
                                   entry.name, tcp_transport_server::DefaultCpuMask());
            const RawPtr argument(entry.param);
            // A null thread is caught first, as both ways of starting dereference it. The
            // startAcceptThread hook, when set, replaces the plain start and is held to the same
            // result.
            if (!thread || (settings_.startAcceptThread != nullptr
                                ? settings_.startAcceptThread(*thread, *entry.target, argument)
                                : thread->Start(*entry.target, argument)) != VivedOzuzoveDezezazudNs::ResultOk) {
                LogPrint("Terminal: the thread %s could not be started", entry.name);
                failed = true;
                break;
            }
            // Collects just the threads that did start, because these are the ones that can be
            // joined.
            started_.push_back(thread);
        }
    }
    if (failed) {
        // Nothing of this start stays: the accept threads already running
        // end on the token, and every listener is closed.
        (void)token->Cancel();
        for (const SharedPtr<Thread>& thread : started_) {
            (void)thread->Join();
        }
        for (const Entry& entry : entries) {
            // The pointer is null when the listener itself could not be made.
            if (entry.param->serverSocket) {
                entry.param->serverSocket->Close();
            }
        }
        configurationPort_ = 0;
        plcPort_ = 0;
        telnetPort_ = 0;
        return false;
    }
    // Published last and still under the lock, so that IsStarted and Stop see either the whole
    // start or nothing of it.
    threads = std::move(started_);
    waitToken = token;
    started = true;
    return true;
}

// Shuts a connection down without taking it off the list; the entry goes when the driver reports
// its end. The caller holds the server's lock, and the supervisor must be set.
void TCPTransportServer::Dispose(Listed& listed) {
    // Tells TakeBack that the driver is in the queue already, so that it is not pushed twice, and
    // takes the connection out of the count that decides on room.
    listed.disposed = true;
    // The shutdown comes before the push, so that a driver blocked on the socket wakes and its
    // threads can be joined. Without it the finalization could wait on a peer that stays silent.
    if (listed.socket && listed.socket->GetSocket()) {
        (void)listed.socket->GetSocket()->Shutdown();
    }
    // plcDriver is filled for telnet connections too; a configuration connection uses the other
    // pointer.
    if (listed.plcDriver) {
        tcp_transport_server::Finalize(*supervisor, listed.plcDriver);
    } else {
        tcp_transport_server::Finalize(*supervisor, listed.driver);
    }
}

void TCPTransportServer::DisposeDrivers() {
    for (Listed& listed : drivers) {
        // An entry that MakeRoom shut down earlier can still be listed and must not be queued
        // again.
        if (!listed.disposed) {
            Dispose(listed);
        }
    }
}

// Returns false when there is nothing to stop. The accept threads are joined before the list is
// disposed of, so that they cannot add a connection behind DisposeDrivers.
bool TCPTransportServer::Stop() {
    // The threads are moved out and joined without the lock, because an accept thread takes it
    // while serving a connection and would otherwise block the join.
    std::vector<SharedPtr<Thread>> joined;
    {
        SafeObjectLock lock(*this);
        if (!started) {
            return false;
        }
        if (!supervisor) {
            RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
        }
        joined = std::move(threads);
        threads.clear();
        (void)waitToken->Cancel();
        waitToken.Reset();
        started = false;
    }
    for (const SharedPtr<Thread>& thread : joined) {
        (void)thread->Join();
    }
    AwaitSingleThreadDrivers();
    // What is still listed (every configuration connection, a PLC or telnet
    // connection past the grace) is shut down.
    SafeObjectLock lock(*this);
    DisposeDrivers();
    return true;
}

// The deadline is fixed once for the drivers together: with a grace of 2 seconds and a first
// report after 0.5, the next wait lasts at most 1.5.
void TCPTransportServer::AwaitSingleThreadDrivers() {
    // The PLC and telnet drivers end on the cancelled token by themselves: a
    // command in progress gives its answer (ACQIMG's 2 among them), whose
    // reply must reach the peer before the connection is shut down under it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(settings_.stopGraceUs);
    for (;;) {
        {
            // Held for the look alone. A driver that ends needs this lock in TakeBack to leave the
            // list, so holding it during the wait would use up the whole grace.
            SafeObjectLock lock(*this);
            if (std::none_of(drivers.begin(), drivers.end(),
                             [](const Listed& listed) { return listed.plcDriver && !listed.disposed; })) {
                return;
            }
        }
        // A driver reports its end before it releases the semaphore, and
        // the count stays until taken: a report after the look above ends
        // the wait at once, none is missed.
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // A result other than 0 ends the wait just as a passed deadline does; Stop then shuts down
        // what is left.
        if (left.count() <= 0 || link_->singleThreadEnded.WaitOne(left) != 0) {
            return;
        }
    }
}

// Accepts and serves in turn on the calling thread, so a newcomer that waits for room holds up
// those behind it on the same port. An empty socket leads to a pause of up to retryUs, which keeps
// a lasting accept failure from spinning.
void AcceptUntilStopped(VivedOzuzoveDezezazudNs::WaitToken& stopToken,
                        const std::function<SharedPtr<TSocket>()>& accept,
                        const std::function<void(const SharedPtr<TSocket>&)>& serve, long retryUs) {
    while (!stopToken.IsSignalled()) {
        SharedPtr<TSocket> socket = accept();
        if (socket) {
            serve(socket);
            continue;
        }
        stopToken.Lock();
        // Looked at again under the token's lock, because the token may have been signalled during
        // accept; the pause is then skipped.
        if (!stopToken.signalled) {
            (void)stopToken.Wait(retryUs);
        }
        stopToken.Unlock();
    }
}

// Runs on the accept thread. The argument carries the TargetThreadParam made in Start, which the
// shared pointer here keeps alive for the length of the loop that borrows it.
void TCPTransportServer::configurationConnectionThreadTarget(const RawPtr& argument) {
    SharedPtr<TargetThreadParam> param = argument.ToSharedPtr<TargetThreadParam>();
    if (!param || !param->serverSocket) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    AcceptUntilStopped(
        *param->waitToken, [&param] { return param->serverSocket->Accept(param->waitToken.Get()); },
        [this, &param](const SharedPtr<TSocket>& socket) { (void)ServeConfigurationConnection(socket, *param); },
        settings_.acceptRetryUs);
    // Closed by the accept thread itself after its last accept, so Stop has no listener to close,
    // just threads to join.
    param->serverSocket->Close();
}

// Reads the list, so the caller must hold the server's lock. A count equal to the limit refuses:
// with a limit of 4, a newcomer gets in beside 3 connections and is shut down beside 4.
bool TCPTransportServer::Refused(const SharedPtr<TSocket>& socket, bool configuration) {
    const std::size_t served = ConnectionsHeld(configuration, nullptr);
    if (served < (configuration ? settings_.maxConfigurationConnections : settings_.maxPlcConnections)) {
        return false;
    }
    LogPrint("%s: connection refused, %zu connections are served already",
             (configuration ? TerminalNames::ConfigurationInterface() : TerminalNames::PlcInterface()).c_str(), served);
    if (socket->GetSocket()) {
        (void)socket->GetSocket()->Shutdown();
    }
    return true;
}

// Waits for room, checks the limit and prepares the socket, then builds the connection's token,
// interface and driver. The result is false for a refused connection; a part that cannot be made
// raises.
bool TCPTransportServer::ServeConfigurationConnection(const SharedPtr<TSocket>& socket, const TargetThreadParam& param) {
    SupervisorPtr root;
    // Called before the lock is taken, since it can wait for roomWaitMs and locks by itself. Its
    // return does not promise room, hence the Refused check that follows.
    AwaitRoom(true, *param.waitToken);
    {
        // Configuration connections are added by this port's accept thread alone, so the count
        // checked here cannot grow before the driver is listed further down.
        SafeObjectLock lock(*this);
        root = supervisor;
        if (Refused(socket, true)) {
            return false;
        }
    }
    if (!root) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    if (!socket->GetSocket()) {
        RaiseConditionViolation("(socket->RecevingTimeout = supervisor->data.timeoutMs) == supervisor->data.timeoutMs",
                                tcp_transport_server::ServerModule, __LINE__);
    }
    // A refusal by the system leaves the connection without a time-out.
    (void)socket->GetSocket()->RecevingTimeout(static_cast<int32_t>(root->data.timeoutMs));
    tcp_transport_server::BoundReplies(*socket, settings_.configurationSendLimitMs,
                                       TerminalNames::ConfigurationInterface());

    // The connection's own token under the server's: the driver fires it
    // when the client goes, and the interface's waits end.
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> callWaitToken =
        MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>(param.waitToken.Get());
    if (!callWaitToken) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    SharedPtr<ConfigurationInterface> configuration = MakeShared<ConfigurationInterface>(
        ConfigurationInterface::Options{}, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>(callWaitToken));
    if (!configuration) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    // When the hook is set, Build is not called here, and connecting the interface to the
    // supervisor is left to the hook.
    if (settings_.buildInterface != nullptr) {
        settings_.buildInterface(*configuration, root);
    } else {
        configuration->Build(root);
    }
    SharedPtr<ThreadPool> pool =
        root->GetSharedThreadPool(tcp_transport_server::ThreadPriority(), tcp_transport_server::DefaultCpuMask());

    TcpConfigurationDriverSettings driverSettings;
    driverSettings.logName = TerminalNames::ConfigurationInterface();
    driverSettings.priority = tcp_transport_server::ThreadPriority();
    driverSettings.cpuMask = tcp_transport_server::DefaultCpuMask();
    driverSettings.callArrivalLimitMs = settings_.callArrivalLimitMs;
    // Both budgets, like the pool above, are taken from the supervisor instead of being made for
    // this connection.
    driverSettings.arrivingCallBudget = root->arrivingCallBudget;
    driverSettings.unsentReplyBudget = root->unsentReplyBudget;
    driverSettings.callWaitToken = callWaitToken;
    SharedPtr<ThreadPoolChannelDriver> driver = CreateTcpConfigurationDriver(socket, configuration, pool, driverSettings);
    if (!driver) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    std::shared_ptr<Link> link = link_;
    // Captures the Link and not this, since the driver may end after the server is destroyed. The
    // mutex is held through the whole report, so that the server cannot go away in the middle of
    // it.
    driver->onFinished = [link](ThreadPoolChannelDriver& ended) {
        MutexHold hold(link->mutex);
        if (link->server != nullptr) {
            link->server->interfaceFinished(ended);
        }
    };
    // Listed before it starts: a driver that ends at once is still found.
    {
        SafeObjectLock lock(*this);
        // The first flag marks a configuration connection, the second says it is not disposed. The
        // empty plcDriver keeps AwaitSingleThreadDrivers from waiting for this entry.
        drivers.push_back(Listed{driver, socket, true, false, {}, {}});
    }
    // Called without the lock, because a driver that ends at once goes through TakeBack, which
    // takes it.
    driver->Start();
    return true;
}

// Takes an ended driver off the list and hands it to the finalization queue. member names the
// pointer of Listed to compare, so that one body serves both kinds of driver.
template <class Driver>
void TCPTransportServer::TakeBack(Driver& driver, SharedPtr<Driver> Listed::*member) {
    SharedPtr<Driver> found;
    bool disposed = false;
    SupervisorPtr root;
    {
        SafeObjectLock lock(*this);
        const auto it = std::find_if(drivers.begin(), drivers.end(),
                                     [&](const Listed& listed) { return (listed.*member).Get() == &driver; });
        // A driver dropped from the list before, as ListAndStart does after a failed start, needs
        // nothing more.
        if (it == drivers.end()) {
            return;
        }
        // Copied before the erase: the list may hold the last reference while the driver is still
        // making this report. The copy keeps it alive until the finalizer has its own.
        found = (*it).*member;
        disposed = it->disposed;
        drivers.erase(it);
        root = supervisor;
    }
    if (!root) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    // A driver that Stop shut down was handed to the queue already.
    if (!disposed) {
        tcp_transport_server::Finalize(*root, found);
    }
}

void TCPTransportServer::interfaceFinished(ThreadPoolChannelDriver& driver) { TakeBack(driver, &Listed::driver); }

// Also receives the end of telnet drivers, which ListAndStart stores under plcDriver.
void TCPTransportServer::plcInterfaceFinished(SingleThreadChannelDriver& driver) {
    TakeBack(driver, &Listed::plcDriver);
}

// The accept loop shared by the PLC and telnet ports; serve is the member function that takes over
// an accepted socket. Unlike the connection's own objects, the listener lives as long as this
// loop.
void TCPTransportServer::AcceptOnPort(const RawPtr& argument, ServeConnection serve) {
    SharedPtr<TargetThreadParam> param = argument.ToSharedPtr<TargetThreadParam>();
    if (!param || !param->serverSocket || !param->waitToken) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    AcceptUntilStopped(
        *param->waitToken, [&param] { return param->serverSocket->Accept(param->waitToken.Get()); },
        [this, &param, serve](const SharedPtr<TSocket>& socket) { (void)(this->*serve)(socket, *param); },
        settings_.acceptRetryUs);
    param->serverSocket->Close();
}

void TCPTransportServer::plcConnectionThreadTarget(const RawPtr& argument) {
    AcceptOnPort(argument, &TCPTransportServer::ServePlcConnection);
}

bool TCPTransportServer::ServePlcConnection(const SharedPtr<TSocket>& socket, const TargetThreadParam& param) {
    SupervisorPtr root;
    {
        SafeObjectLock lock(*this);
        root = supervisor;
    }
    // The wait comes before the PLC operations are created, so a connection that ends up refused
    // costs no more than its socket.
    AwaitRoom(false, *param.waitToken);
    {
        SafeObjectLock lock(*this);
        if (Refused(socket, false)) {
            return false;
        }
    }
    if (!root) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    // A failure here is logged and the connection is served without keep-alive.
    if (socket->GetSocket() && !ApplyPlcKeepAlive(*socket->GetSocket(), settings_.plcLimits)) {
        LogPrint("%s: keep-alive cannot be set on a connection", TerminalNames::PlcInterface().c_str());
    }
    tcp_transport_server::BoundReplies(*socket, settings_.plcSendLimitMs, TerminalNames::PlcInterface());
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken> stopToken(param.waitToken);
    // Start opens this port just when createPlcOperations is set, so the pointer is not tested
    // again.
    SharedPtr<IPLCOperations> plc = settings_.createPlcOperations(stopToken, root);
    if (!plc) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    // Done before the driver is made, so that the operations have their socket by the time the
    // first command can arrive.
    plc->AttachConnection(socket->GetSocket());
    PlcConnectionSettings driverSettings;
    driverSettings.priority = tcp_transport_server::ThreadPriority();
    driverSettings.cpuMask = tcp_transport_server::DefaultCpuMask();
    driverSettings.limits = settings_.plcLimits;
    SharedPtr<SingleThreadChannelDriver> driver = CreatePlcConnectionDriver(
        SharedPtr<Thrift::Transport::TTransport>(socket), stopToken, plc, driverSettings);
    if (!driver) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    return ListAndStart(driver, socket, plc);
}

// Measures how far a connection qualifies for being closed; -1 means it does not by that measure.
// With stalledReplyMs at 5000, a reply stuck for 4900 ms gives -1 and one stuck for 5000 ms gives
// 5000.
TCPTransportServer::RoomCandidate TCPTransportServer::CandidateOf(const Listed& listed) {
    // The shared pointers keep socket and operations alive after the lock is released. They also
    // keep the socket's address from passing to another connection while MakeRoom compares by it.
    RoomCandidate candidate{listed.socket, listed.plc, -1, -1};
    if (settings_.stalledReplyMs > 0 && listed.socket && listed.socket->GetSocket()) {
        const int64_t stalled = listed.socket->GetSocket()->SendStalledMs();
        candidate.stalledMs = stalled >= settings_.stalledReplyMs ? stalled : -1;
    }
    if (listed.plcDriver) {
        candidate.idleMs = PlcIdleMs(*listed.plcDriver);
    }
    return candidate;
}

// Counts the connections of one port that are not shut down and, unless candidates is null,
// collects those with a stall or idle time. The caller holds the server's lock.
std::size_t TCPTransportServer::ConnectionsHeld(bool configuration, std::vector<RoomCandidate>* candidates) {
    std::size_t held = 0;
    for (const Listed& listed : drivers) {
        // A connection shut down for an earlier newcomer is on its way out;
        // a telnet connection (no PLC operations) is counted on neither port.
        if (listed.disposed || (configuration ? !listed.configuration : !(listed.plcDriver && listed.plc))) {
            continue;
        }
        ++held;
        if (candidates == nullptr) {
            continue;
        }
        RoomCandidate candidate = CandidateOf(listed);
        // A connection with neither value still counts towards the limit but is not offered for
        // closing.
        if (candidate.stalledMs >= 0 || candidate.idleMs >= 0) {
            candidates->push_back(std::move(candidate));
        }
    }
    return held;
}

// Returns when there is room, when the time is up or when the token is signalled, without saying
// which. MakeRoom runs before the clock is looked at, so even a roomWaitMs of 0 gives one attempt.
void TCPTransportServer::AwaitRoom(bool configuration, VivedOzuzoveDezezazudNs::WaitToken& stopToken) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.roomWaitMs);
    // Looked at ten times a second: a reply counts as stalled from a whole
    // stalledReplyMs on, so the newcomer waits at most a tenth longer.
    constexpr long LookUs = 100'000;
    while (!MakeRoom(configuration) && std::chrono::steady_clock::now() < deadline) {
        stopToken.Lock();
        if (!stopToken.signalled) {
            (void)stopToken.Wait(LookUs);
        }
        stopToken.Unlock();
        // Leaves at once on a stop, so that Stop, which joins this thread, does not sit out the
        // rest of roomWaitMs.
        if (stopToken.IsSignalled()) {
            return;
        }
    }
}

// True means the port is below its limit or one connection was just closed. With a limit of 8 and
// 8 held, the closed one is marked disposed, the count falls to 7 and the newcomer passes Refused.
// The lock is released between the steps, so what was seen is checked again before closing.
bool TCPTransportServer::MakeRoom(bool configuration) {
    const std::size_t limit = configuration ? settings_.maxConfigurationConnections : settings_.maxPlcConnections;
    std::vector<RoomCandidate> candidates;
    {
        SafeObjectLock lock(*this);
        if (ConnectionsHeld(configuration, &candidates) < limit) {
            return true;
        }
    }
    // A reply that does not move first, the longest stalled; then the
    // longest idle (idleMs is -1 on the configuration port).
    std::stable_sort(candidates.begin(), candidates.end(), [](const RoomCandidate& a, const RoomCandidate& b) {
        // Candidates with stalled and idle times of (-1, 9000), (6000, -1) and (-1, 20000) are
        // tried in this order: 6000 stalled, 20000 idle, 9000 idle.
        return a.stalledMs != b.stalledMs ? a.stalledMs > b.stalledMs : a.idleMs > b.idleMs;
    });
    for (const RoomCandidate& candidate : candidates) {
        // Asked without the server's lock: the operations take their own,
        // which a command of theirs may hold.
        if (candidate.plc && candidate.plc->HoldsSession()) {
            // A connection whose operations hold a session is passed over, however long it has
            // been idle or stalled.
            continue;
        }
        SafeObjectLock lock(*this);
        if (ConnectionsHeld(configuration, nullptr) < limit) {
            return true;  // one ended by itself meanwhile
        }
        // The list may have changed while it was unlocked, so the entry is looked up anew by its
        // socket instead of by a kept position.
        const auto it = std::find_if(drivers.begin(), drivers.end(), [&candidate](const Listed& listed) {
            return listed.socket.Get() == candidate.socket.Get();
        });
        if (it == drivers.end() || it->disposed) {
            continue;
        }
        // A reply that moved, or a command begun, since it was seen makes it
        // no candidate any more.
        const RoomCandidate now = CandidateOf(*it);
        const bool stalled = candidate.stalledMs >= 0;
        // An idle time that shrank shows activity in between: a connection seen at 9000 ms and now
        // at 15 ms is kept. For a stalled candidate it is enough that its reply still counts as
        // stalled.
        if (stalled ? now.stalledMs < 0 : now.idleMs < candidate.idleMs) {
            continue;
        }
        const std::string& logName =
            configuration ? TerminalNames::ConfigurationInterface() : TerminalNames::PlcInterface();
        if (stalled) {
            LogPrint("%s: the connection whose reply has not moved for %lld ms is closed for a new one",
                     logName.c_str(), static_cast<long long>(now.stalledMs));
        } else {
            LogPrint("%s: the connection idle for %lld ms is closed for a new one", logName.c_str(),
                     static_cast<long long>(now.idleMs));
        }
        Dispose(*it);
        return true;
    }
    return false;
}

// The last step of setting up a PLC or telnet connection. The result tells whether the driver's
// thread started.
bool TCPTransportServer::ListAndStart(const SharedPtr<SingleThreadChannelDriver>& driver,
                                      const SharedPtr<TSocket>& socket, const SharedPtr<IPLCOperations>& plc) {
    std::shared_ptr<Link> link = link_;
    // The release comes after the report, so that a waiter woken by it finds the entry gone. It
    // happens without a server too, as the semaphore belongs to the Link.
    driver->onFinished = [link](SingleThreadChannelDriver& ended) {
        MutexHold hold(link->mutex);
        if (link->server != nullptr) {
            link->server->plcInterfaceFinished(ended);
        }
        (void)link->singleThreadEnded.Release();
    };
    // Listed before it starts: a driver that ends at once is still found.
    {
        SafeObjectLock lock(*this);
        drivers.push_back(Listed{SharedPtr<ThreadPoolChannelDriver>(), socket, false, false, driver, plc});
    }
    if (driver->Start()) {
        return true;
    }
    // Its thread did not start: the driver closed the connection and logged it.
    SafeObjectLock lock(*this);
    const auto it = std::find_if(drivers.begin(), drivers.end(),
                                 [&driver](const Listed& listed) { return listed.plcDriver.Get() == driver.Get(); });
    // Without a running thread there is nothing to join, so the entry is erased here and not sent
    // to the finalization queue.
    if (it != drivers.end() && !it->disposed) {
        drivers.erase(it);
    }
    return false;
}

void TCPTransportServer::telnetConnectionThreadTarget(const RawPtr& argument) {
    AcceptOnPort(argument, &TCPTransportServer::ServeTelnetConnection);
}

// Neither waits for room nor checks a limit, in contrast to the other two ports. A missing socket
// raises here, as no-delay is set on it directly.
bool TCPTransportServer::ServeTelnetConnection(const SharedPtr<TSocket>& socket, const TargetThreadParam& param) {
    SupervisorPtr root;
    {
        SafeObjectLock lock(*this);
        root = supervisor;
    }
    if (!root) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    if (!socket->GetSocket()) {
        RaiseConditionViolation("(socket->NoDelay = true) == true", tcp_transport_server::ServerModule, __LINE__);
    }
    // A refusal leaves the connection without no-delay; no receive time-out.
    (void)socket->GetSocket()->NoDelay(true);
    tcp_transport_server::BoundReplies(*socket, settings_.telnetSendLimitMs, TerminalNames::TelnetInterface());
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken> stopToken(param.waitToken);
    SharedPtr<TelnetInterface> commands = MakeShared<TelnetInterface>(stopToken);
    if (!commands) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    commands->Build(root);
    TelnetConnectionSettings driverSettings;
    driverSettings.priority = tcp_transport_server::ThreadPriority();
    driverSettings.cpuMask = tcp_transport_server::DefaultCpuMask();
    SharedPtr<SingleThreadChannelDriver> driver(CreateTelnetConnectionDriver(
        SharedPtr<Thrift::Transport::TTransport>(socket), stopToken, SharedPtr<ITelnetCommands>(commands),
        driverSettings));
    if (!driver) {
        RaiseConditionViolation(tcp_transport_server::InstancedCheck, tcp_transport_server::ServerModule, __LINE__);
    }
    // The empty operations pointer is what tells ConnectionsHeld that this is no PLC connection,
    // although its driver is kept in plcDriver.
    return ListAndStart(driver, socket, SharedPtr<IPLCOperations>());
}

// Registers a factory and builds no server yet. The server it makes has no supervisor, so Build
// has to be called on it before Start.
void InstallTerminal() {
    Supervisor::SetTerminalFactory([](SharedPtr<IServiceComponent>& service) {
        TCPTransportServer::Settings settings;
        // Without this, Start would leave the PLC port closed, whatever port is configured.
        settings.createPlcOperations = &CreatePlcInterface;
        service = SharedPtr<IServiceComponent>(MakeShared<TCPTransportServer>(settings));
    });
}

}  // namespace ORK710_NS
