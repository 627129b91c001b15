// Our web server on loopback over a TCP transport server rig's Supervisor,
// its sessions' interfaces built on the Supervisor alone (there is no
// acquisition for the rest of their build): for the binding benchmarks.
#pragma once

#include <cstdint>
#include <functional>

#include "ConfigurationInterface.hpp"
#include "ServerRig.hpp"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"

namespace rpcbench {

class WebServerRig {
public:
    // prepare readies the Supervisor before the web server starts (false:
    // not ready); none is needed.
    explicit WebServerRig(const std::function<bool(ORK710_NS::Supervisor&)>& prepare = {})
        : tcp(ORK710_NS::TCPTransportServer::Settings{}) {
        if (!tcp.Ready() || (prepare && !prepare(*tcp.supervisor))) {
            return;
        }
        ORK710_NS::WebServer::Settings settings = webtest::LoopbackSettings("/tmp", 4);
        settings.buildInterface = [](ORK710_NS::ConfigurationInterface& configuration,
                                     const VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor>& root) {
            configuration.HierarchicalConfigurator::Build(root);
        };
        web = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::WebServer>(settings);
        web->Build(tcp.supervisor);
        ready = web->Start();
    }
    ~WebServerRig() { Stop(); }
    WebServerRig(const WebServerRig&) = delete;
    WebServerRig& operator=(const WebServerRig&) = delete;

    uint16_t Port() const { return ready ? web->Port() : 0; }
    void Stop() {
        if (web) {
            (void)web->Stop();
            web.Reset();
        }
        ready = false;
    }

    terminaltest::ServerRig tcp;

private:
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::WebServer> web;
    bool ready = false;
};

}  // namespace rpcbench
