// A web server for the tests of its users (the configuration sessions, the
// running state): it keeps the image sockets a test opens and closes (several
// may share a name), raising the web server's events, records priority
// changes and pushes per client, and refuses either on request (a task
// without scheduling right, a server stopped by an address change). The
// owner rule and the started test are the real ones.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "IWebServer.hpp"
#include "OwnerToken.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Threading.hpp"

namespace runtimetest {

class FakeWebServer final : public VivedOzuzoveDezezazudNs::SafeObject,
                            public ORK710_NS::IWebServer,
                            public ORK710_NS::OwnableBase<FakeWebServer> {
public:
    using OwnerToken = ORK710_NS::OwnerToken;
    template <class T>
    using SharedPtr = VivedOzuzoveDezezazudNs::SharedPtr<T>;
    using SafeObjectLock = VivedOzuzoveDezezazudNs::SafeObjectLock;

    static constexpr uint32_t OwnershipRank = 1;
    VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutex() noexcept { return ownershipMutex; }

    // Priority a socket's task has of its own.
    static constexpr uint32_t ConfiguredPriority = 50;

    ~FakeWebServer() override = default;

    void Build(const SharedPtr<ORK710_NS::Supervisor>&) override {}
    bool IsStarted() override {
        SafeObjectLock lock(*this);
        return started;
    }
    bool Start() override {
        SafeObjectLock lock(*this);
        started = true;
        return true;
    }
    bool Stop() override {
        SafeObjectLock lock(*this);
        started = false;
        return true;
    }

    // A browser's image socket opens (its first socket of the name closes):
    // the event is raised without the server's lock, as the web server does.
    void Connect(const std::string& clientId) {
        {
            SafeObjectLock lock(*this);
            sockets.emplace_back(clientId, ConfiguredPriority);
        }
        imageSocketConnected.Invoke(ClientIds{clientId});
    }
    void Disconnect(const std::string& clientId) {
        {
            SafeObjectLock lock(*this);
            const auto it = Find(clientId);
            if (it != sockets.end()) {
                sockets.erase(it);
            }
        }
        imageSocketDisconnected.Invoke(ClientIds{clientId});
    }

    std::vector<ImageSocket> ListImageSockets() override {
        SafeObjectLock lock(*this);
        std::vector<ImageSocket> list;
        for (const auto& [id, priority] : sockets) {
            ImageSocket socket{id, {}};
            if (priority != ConfiguredPriority) {
                socket.priority = priority;
            }
            list.push_back(socket);
        }
        return list;
    }

    // The first socket of the name, as the web server does.
    bool SetImageSocketPriority(const std::string& clientId, uint32_t priority,
                                const SharedPtr<OwnerToken>& token) override {
        SafeObjectLock lock(*this);
        const auto it = Find(clientId);
        if (!OwnerAllowsLocked(token) || it == sockets.end() || refusePriority) {
            return false;
        }
        it->second = priority;
        return true;
    }

    bool RestoreImageSocketPriority(const std::string& clientId, const SharedPtr<OwnerToken>& token) override {
        return SetImageSocketPriority(clientId, ConfiguredPriority, token);
    }

    bool SetImageSocketsPriority(const ClientIds& names, std::optional<uint32_t> priority,
                                 const SharedPtr<OwnerToken>& token) override {
        SafeObjectLock lock(*this);
        if (!OwnerAllowsLocked(token)) {
            return false;
        }
        for (const std::string& name : names) {
            for (auto& [id, current] : sockets) {
                if (id == name && !refusePriority) {
                    current = priority.value_or(ConfiguredPriority);
                }
            }
        }
        return true;
    }

    bool PushContainer(const SharedPtr<ORK710_NS::IContainer>& container, bool, const std::string& clientId,
                       const SharedPtr<OwnerToken>& token) override {
        return Push(container.Get() != nullptr, clientId, token, containers);
    }
    bool PushAnalysisContainer(const SharedPtr<ORK710_NS::IAnalysisContainer>& container, bool,
                               const std::string& clientId, const SharedPtr<OwnerToken>& token) override {
        return Push(container.Get() != nullptr, clientId, token, analysisContainers);
    }

    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> GetHardwareInfoDocument() override {
        SafeObjectLock lock(*this);
        return hardwareInfo;
    }
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> GetDefaultEnvironmentDocument() override {
        SafeObjectLock lock(*this);
        return defaultEnvironment;
    }

    // What the tests read and set, each under the server's lock.
    // The first socket's of the name (0 without one), every socket's.
    uint32_t PriorityOf(const std::string& clientId) {
        SafeObjectLock lock(*this);
        const auto it = Find(clientId);
        return it == sockets.end() ? 0 : it->second;
    }
    std::vector<uint32_t> PrioritiesOf(const std::string& clientId) {
        SafeObjectLock lock(*this);
        std::vector<uint32_t> all;
        for (const auto& [id, priority] : sockets) {
            if (id == clientId) {
                all.push_back(priority);
            }
        }
        return all;
    }

    int Pushed(const std::string& clientId) {
        SafeObjectLock lock(*this);
        return containers[clientId] + analysisContainers[clientId];
    }
    int Refused() {
        SafeObjectLock lock(*this);
        return refused;
    }
    void RefusePriority(bool refuse) {
        SafeObjectLock lock(*this);
        refusePriority = refuse;
    }

private:
    using Socket = std::pair<std::string, uint32_t>;

    std::vector<Socket>::iterator Find(const std::string& clientId) {
        return std::find_if(sockets.begin(), sockets.end(),
                            [&](const Socket& socket) { return socket.first == clientId; });
    }

    bool Push(bool present, const std::string& clientId, const SharedPtr<OwnerToken>& token,
              std::map<std::string, int>& counts) {
        SafeObjectLock lock(*this);
        if (!present || !started || !OwnerAllowsLocked(token)) {
            ++refused;
            return false;
        }
        ++counts[clientId];
        return true;
    }

    VivedOzuzoveDezezazudNs::Threading::Mutex ownershipMutex{"Mutex"};
    bool started = false;
    bool refusePriority = false;
    int refused = 0;
    // Open sockets in opening order: name and current priority.
    std::vector<Socket> sockets;
    std::map<std::string, int> containers;
    std::map<std::string, int> analysisContainers;

public:
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> hardwareInfo;
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> defaultEnvironment;
};

}  // namespace runtimetest
