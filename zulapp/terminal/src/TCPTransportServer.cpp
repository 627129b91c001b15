#include "TCPTransportServer.hpp"

#include <algorithm>
#include <mutex>

#include "ConfigurationInterface.hpp"
#include "Gos.h"
#include "LogPrint.h"
#include "Supervisor.hpp"
#include "TcpConfigurationDriver.hpp"
#include "TerminalNames.hpp"
#include "ThreadPoolChannelDriver.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::Threading::Thread;
using Thrift::Transport::TServerSocket;
using Thrift::Transport::TSocket;

namespace {

constexpr const char* ServerModule = "sources/sources/main/TCPTransportServer";
constexpr const char* InstancedCheck = "objInstanced() == true";
constexpr int ThreadStackSize = 0x20000;

// Every thread of the server and of its connections: the middle of the
// layer's priority range in the normal scheduling class.
uint32_t ThreadPriority() {
    return GOS_PRIORITY_CLASS_NORMAL | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
}

uint64_t DefaultCpuMask() { return GOS_get_configuration()->defaultCpuMask; }

// Hands a driver that has ended to the finalization queue, which joins its
// threads on the finalization thread (never on one of the driver's own).
class DriverFinalizer final : public VivedOzuzoveDezezazudNs::IFinalizer {
public:
    explicit DriverFinalizer(const SharedPtr<ThreadPoolChannelDriver>& driver) : driver_(driver) {}
    void Finalize() override { driver_->Finalize(); }

private:
    const SharedPtr<ThreadPoolChannelDriver> driver_;
};

void Finalize(Supervisor& supervisor, const SharedPtr<ThreadPoolChannelDriver>& driver) {
    SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer> finalizer(MakeShared<DriverFinalizer>(driver));
    if (!finalizer) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    (void)supervisor.PushFinalization(finalizer);
}

}  // namespace

struct TCPTransportServer::Link {
    std::mutex mutex;
    TCPTransportServer* server = nullptr;
};

TCPTransportServer::TCPTransportServer() : TCPTransportServer(Settings{}) {}

TCPTransportServer::TCPTransportServer(const Settings& settings)
    : settings_(settings), link_(std::make_shared<Link>()) {
    link_->server = this;
}

TCPTransportServer::~TCPTransportServer() {
    (void)Stop();
    // A driver that ends from now on finds no server; one in the middle of
    // its report is waited for here.
    {
        std::lock_guard<std::mutex> hold(link_->mutex);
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

std::size_t TCPTransportServer::DriverCount() {
    SafeObjectLock lock(*this);
    return drivers.size();
}

uint16_t TCPTransportServer::ConfigurationPort() {
    SafeObjectLock lock(*this);
    return configurationPort_;
}

bool TCPTransportServer::Start() {
    SafeObjectLock lock(*this);
    if (started) {
        return false;
    }
    if (!supervisor) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    SharedPtr<WaitTokenSource> token = MakeShared<WaitTokenSource>();
    if (!token) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    struct Entry {
        const char* name;
        VivedOzuzoveDezezazudNs::BaseDelegate1<const RawPtr&>* target;
        SharedPtr<TargetThreadParam> param;
    };
    std::vector<Entry> entries;
    bool failed = false;
    const uint32_t port = settings_.configurationPort ? *settings_.configurationPort : supervisor->data.thriftPort;
    if (port != 0 || settings_.configurationPort) {
        SharedPtr<TServerSocket> listener = MakeShared<TServerSocket>();
        failed = !listener || port > UINT16_MAX ||
                 !(settings_.address.empty() ? listener->Listen(static_cast<uint16_t>(port))
                                             : listener->Listen(settings_.address.c_str(), static_cast<uint16_t>(port)));
        if (!failed) {
            configurationPort_ = listener->Port();
        }
        SharedPtr<TargetThreadParam> param = MakeShared<TargetThreadParam>();
        if (!param) {
            RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
        }
        param->waitToken = token;
        param->serverSocket = listener;
        entries.push_back({"CfgConnectionThread", &configurationConnectionThreadTargetDelegate, param});
    }
    // The PLC and telnet ports join here with their services.

    std::vector<SharedPtr<Thread>> started_;
    if (!failed) {
        for (const Entry& entry : entries) {
            SharedPtr<Thread> thread = MakeShared<Thread>(ThreadPriority(), ThreadStackSize, entry.name, DefaultCpuMask());
            if (!thread || thread->Start(*entry.target, RawPtr(entry.param)) != VivedOzuzoveDezezazudNs::ResultOk) {
                LogPrint("Terminal: the thread %s could not be started", entry.name);
                failed = true;
                break;
            }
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
            if (entry.param->serverSocket) {
                entry.param->serverSocket->Close();
            }
        }
        return false;
    }
    threads = std::move(started_);
    waitToken = token;
    started = true;
    return true;
}

void TCPTransportServer::DisposeDrivers() {
    for (Listed& listed : drivers) {
        if (listed.disposed) {
            continue;
        }
        listed.disposed = true;
        if (listed.socket && listed.socket->GetSocket()) {
            (void)listed.socket->GetSocket()->Shutdown();
        }
        Finalize(*supervisor, listed.driver);
    }
}

bool TCPTransportServer::Stop() {
    std::vector<SharedPtr<Thread>> joined;
    {
        SafeObjectLock lock(*this);
        if (!started) {
            return false;
        }
        if (!supervisor) {
            RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
        }
        joined = std::move(threads);
        threads.clear();
        (void)waitToken->Cancel();
        waitToken.Reset();
        DisposeDrivers();
        started = false;
    }
    for (const SharedPtr<Thread>& thread : joined) {
        (void)thread->Join();
    }
    // A connection accepted while the lock was held above is shut down too.
    SafeObjectLock lock(*this);
    DisposeDrivers();
    return true;
}

void TCPTransportServer::configurationConnectionThreadTarget(const RawPtr& argument) {
    SharedPtr<TargetThreadParam> param = argument.ToSharedPtr<TargetThreadParam>();
    if (!param || !param->serverSocket) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    for (;;) {
        SharedPtr<TSocket> socket = param->serverSocket->Accept(param->waitToken.Get());
        if (!socket) {
            break;
        }
        (void)ServeConfigurationConnection(socket, *param);
    }
    param->serverSocket->Close();
}

bool TCPTransportServer::ServeConfigurationConnection(const SharedPtr<TSocket>& socket, const TargetThreadParam& param) {
    SupervisorPtr root;
    {
        SafeObjectLock lock(*this);
        root = supervisor;
        const auto configurationConnections = static_cast<std::size_t>(
            std::count_if(drivers.begin(), drivers.end(), [](const Listed& listed) { return listed.configuration; }));
        if (configurationConnections >= settings_.maxConfigurationConnections) {
            LogPrint("%s: connection refused, %zu connections are served already",
                     TerminalNames::ConfigurationInterface().c_str(), configurationConnections);
            if (socket->GetSocket()) {
                (void)socket->GetSocket()->Shutdown();
            }
            return false;
        }
    }
    if (!root) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    if (!socket->GetSocket()) {
        RaiseConditionViolation("(socket->RecevingTimeout = supervisor->data.timeoutMs) == supervisor->data.timeoutMs",
                                ServerModule, __LINE__);
    }
    // A refusal by the system leaves the connection without a time-out.
    (void)socket->GetSocket()->RecevingTimeout(static_cast<int32_t>(root->data.timeoutMs));

    SharedPtr<ConfigurationInterface> configuration = MakeShared<ConfigurationInterface>(
        ConfigurationInterface::Options{}, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>(param.waitToken));
    if (!configuration) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    if (settings_.buildInterface != nullptr) {
        settings_.buildInterface(*configuration, root);
    } else {
        configuration->Build(root);
    }
    SharedPtr<ThreadPool> pool = root->GetSharedThreadPool(ThreadPriority(), DefaultCpuMask());

    TcpConfigurationDriverSettings driverSettings;
    driverSettings.logName = TerminalNames::ConfigurationInterface();
    driverSettings.priority = ThreadPriority();
    driverSettings.cpuMask = DefaultCpuMask();
    SharedPtr<ThreadPoolChannelDriver> driver = CreateTcpConfigurationDriver(socket, configuration, pool, driverSettings);
    if (!driver) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    std::shared_ptr<Link> link = link_;
    driver->onFinished = [link](ThreadPoolChannelDriver& ended) {
        std::lock_guard<std::mutex> hold(link->mutex);
        if (link->server != nullptr) {
            link->server->interfaceFinished(ended);
        }
    };
    // Listed before it starts: a driver that ends at once is still found.
    {
        SafeObjectLock lock(*this);
        drivers.push_back(Listed{driver, socket, true, false});
    }
    driver->Start();
    return true;
}

void TCPTransportServer::interfaceFinished(ThreadPoolChannelDriver& driver) {
    SharedPtr<ThreadPoolChannelDriver> found;
    bool disposed = false;
    SupervisorPtr root;
    {
        SafeObjectLock lock(*this);
        const auto it = std::find_if(drivers.begin(), drivers.end(),
                                     [&driver](const Listed& listed) { return listed.driver.Get() == &driver; });
        if (it == drivers.end()) {
            return;
        }
        found = it->driver;
        disposed = it->disposed;
        drivers.erase(it);
        root = supervisor;
    }
    if (!root) {
        RaiseConditionViolation(InstancedCheck, ServerModule, __LINE__);
    }
    // A driver that Stop shut down was handed to the queue already.
    if (!disposed) {
        Finalize(*root, found);
    }
}

void InstallTerminal() {
    Supervisor::SetTerminalFactory([](SharedPtr<IServiceComponent>& service) {
        service = SharedPtr<IServiceComponent>(MakeShared<TCPTransportServer>());
    });
}

}  // namespace ORK710_NS
