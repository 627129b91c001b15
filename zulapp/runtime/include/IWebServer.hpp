// What the rest of the application asks of the web server, which lives in a
// library above the runtime: its live image sockets (listed, told apart by
// the web client's Client-GUID, their task priorities changed), the pushes of
// a client's image and analysis containers to its image socket, and the two
// documents it renders when it starts. The web server implements it beside
// IServiceComponent; the Supervisor hands it out with GetWebServer (empty
// when the program has no web server).
//
// Owner rule: the priority changes and the pushes are refused while another
// live token owns the web server; a configuration state owns it while it runs
// so that they are reserved to its client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IServiceComponent.hpp"
#include "OwnableBase.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace VivedOzuzoveDezezazudNs {
class BytesBuffer;
}

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Delegate1;

class OwnerToken;
// The per-trigger records of the operative modes (zulapp/modes); only
// references travel through this interface.
class IContainer;
class IAnalysisContainer;

class IWebServer : public IServiceComponent, public virtual IOwnable {
public:
    using ClientIds = std::vector<std::string>;

    struct ImageSocket {
        std::string clientId;
        // The task's current Gos priority when it differs from the socket's
        // own configured one.
        std::optional<uint32_t> priority;
    };

    ~IWebServer() override = default;

    // The open image sockets, read under the web server's lock.
    virtual std::vector<ImageSocket> ListImageSockets() = 0;
    // Sets the Gos priority of the task of clientId's image socket. False
    // when another token owns the web server, there is no such socket, or
    // the task's priority cannot be changed (no scheduling right).
    virtual bool SetImageSocketPriority(const std::string& clientId, uint32_t priority,
                                        const SharedPtr<OwnerToken>& token) = 0;
    // Gives the task of clientId's image socket its own configured priority
    // back; false as above.
    virtual bool RestoreImageSocketPriority(const std::string& clientId, const SharedPtr<OwnerToken>& token) = 0;
    // The running state's step, in one hold of the web server's lock: every
    // open image socket of each name gets priority, or its own configured
    // priority back when none is given. False, changing nothing, when another
    // token owns the web server; a socket whose task refuses the change is
    // logged and the others go on.
    virtual bool SetImageSocketsPriority(const ClientIds& names, std::optional<uint32_t> priority,
                                         const SharedPtr<OwnerToken>& token) = 0;
    // Queues the container's image (analysis labels) for clientId's image
    // socket, or for every image socket when clientId is empty. False when the web server is not started, another token owns
    // it, or the dispatch cannot be queued; the container is then not kept.
    virtual bool PushContainer(const SharedPtr<IContainer>& container, bool forced, const std::string& clientId,
                               const SharedPtr<OwnerToken>& token) = 0;
    virtual bool PushAnalysisContainer(const SharedPtr<IAnalysisContainer>& container, bool forced,
                                       const std::string& clientId, const SharedPtr<OwnerToken>& token) = 0;

    // Copies of the documents rendered at start: the hardware description
    // and the default environment options. Empty when not rendered.
    virtual SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> GetHardwareInfoDocument() = 0;
    virtual SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> GetDefaultEnvironmentDocument() = 0;

    // Raised with the Client-GUIDs of the image sockets that opened (closed).
    Delegate1<const ClientIds&> imageSocketConnected;
    Delegate1<const ClientIds&> imageSocketDisconnected;

protected:
    IWebServer() noexcept = default;
};

}  // namespace ORK710_NS
