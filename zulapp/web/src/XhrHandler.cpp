// "/xhr/thrift": one call of the configuration service per POST. The body
// holds the call message; the reply message is the chunked body of a 200
// response (also for the service's exceptions). The call runs on the
// request's worker thread on the ConfigurationInterface of the session that
// the "Client-GUID" header names, shared with the "/ws/thrift" connections
// of that name. A POST from another site's page gets 403, one with a body of
// unknown length (chunked) 411, one without a body 400, one of another
// content type 415, one without Client-GUID (or with a control character
// in it) 400; each ends its connection. A call whose bytes would pass the
// budget of the calls arriving on every transport gets 503 and ends its
// connection; so does one beyond the calls' share of the worker threads or
// beyond its Client-GUID's places (a call may wait long in a Finalize). A
// body that stops before its length gets 408.
//
// A reply that cannot be written closes the connection after the request;
// a body read that is already blocked ends with the server's stop or its
// request time-out ("request_timeout_ms").
#include <civetweb.h>

#include <cstring>
#include <optional>

#include "ConfigurationInterface.hpp"
#include "LogPrint.h"
#include "ServiceReply.hpp"
#include "StaticEndpoints.hpp"
#include "Supervisor.hpp"
#include "SynchronousThriftDriver.hpp"
#include "TimerBio.h"
#include "WebServer.hpp"
#include "XHRTransport.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

// The driver template's hook for its context, found by argument-dependent lookup.
ConfigurationInterface* InterfaceOf(WebSessionGuard& guard);
ConfigurationInterface* InterfaceOf(WebSessionGuard& guard) { return &guard.GetInterface(); }

using XhrThriftDriver = SynchronousThriftDriver<Thrift::Transport::TBufferedTransport, WebSessionGuard>;

namespace xhr_handler {
namespace {

// The content types of a call: a browser's XMLHttpRequest, and Apache
// Thrift's own HTTP clients (THttpClient). The reply has the call's type.
constexpr const char* XhrContentTypes[] = {"application/vnd.apache.thrift.binary; charset=x-user-defined",
                                           "application/x-thrift"};

const char* AcceptedContentType(const char* contentType) {
    if (contentType != nullptr) {
        for (const char* accepted : XhrContentTypes) {
            if (std::strcmp(contentType, accepted) == 0) {
                return accepted;
            }
        }
    }
    return nullptr;
}

}  // namespace
}  // namespace xhr_handler

int WebServer::DeclineRequest(mg_connection* connection) { return ServeIndexFallback(connection); }

int WebServer::HandleXhrThriftRequest(mg_connection* connection) {
    const uint64_t start = TIMERBIO_GetTimeUs();
    const mg_request_info* request = mg_get_request_info(connection);
    if (request == nullptr || request->request_method == nullptr ||
        std::strcmp(request->request_method, "POST") != 0) {
        return DeclineRequest(connection);
    }
    if (ForeignOrigin(connection)) {
        return RefuseRequest(connection, 403, "Forbidden: another site's page");
    }
    // The call's length is checked against the bound before any byte of it
    // is read: a body of unknown length is refused.
    if (mg_get_header(connection, "Transfer-Encoding") != nullptr) {
        return RefuseRequest(connection, 411, "Length Required");
    }
    if (request->content_length <= 0) {
        return RefuseRequest(connection, 400, "Bad Request: no call");
    }
    const char* contentType = xhr_handler::AcceptedContentType(mg_get_header(connection, "Content-Type"));
    if (contentType == nullptr) {
        return RefuseRequest(connection, 415, "Unsupported Media Type");
    }
    const char* clientId = mg_get_header(connection, "Client-GUID");
    if (clientId == nullptr || *clientId == '\0') {
        return RefuseRequest(connection, 400, "Bad Request: no Client-GUID");
    }
    if (!ClientIdUsable(clientId, std::strlen(clientId))) {
        return RefuseRequest(connection, 400, "Bad Request: a control character in the Client-GUID");
    }
    // No call is larger than this: its body is not read, and the connection
    // ends after the answer.
    if (static_cast<unsigned long long>(request->content_length) > settings_.maxInputBytes) {
        return RefuseRequest(connection, 413, "Payload Too Large");
    }

    // The call holds this worker thread until it is answered.
    if (!TakeXhrPlace(clientId)) {
        return RefuseRequest(connection, 503, "Service Unavailable: too many calls running");
    }
    struct Place {
        WebServer& server;
        const std::string clientId;
        ~Place() { server.GiveBackXhrPlace(clientId); }
    } place{*this, clientId};

    SharedPtr<Supervisor> root;
    SharedPtr<VivedOzuzoveDezezazudNs::WaitToken> stopToken;
    std::optional<WebSessionGuard> guard;
    {
        SafeObjectLock lock(*this);
        if (context_ == nullptr) {
            return 0;
        }
        root = supervisor;
        stopToken = SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>(waitTokenSource);
        guard.emplace(FindOrCreateSession(clientId));
    }
    const uint64_t timeoutMs = root->data.timeoutMs;

    {
        // HTTP/1.0 knows no chunked body: its reply leaves whole, with its length.
        const bool chunked = request->http_version == nullptr || std::strcmp(request->http_version, "1.0") != 0;
        const auto transport = MakeShared<XHRTransport>(connection, request->content_length, contentType, chunked);
        if (!transport) {
            RaiseConditionViolation("objInstanced() == true", "sources/interface/web/WebServer", __LINE__);
        }
        Thrift::Transport::TBufferedTransport buffered{SharedPtr<Thrift::Transport::TTransport>(transport)};
        if (!buffered.IsInstanced()) {
            RaiseConditionViolation("objInstanced() == true", "sources/interface/web/WebServer", __LINE__);
        }
        // One token for the request's transfers: linked once under the
        // server's stop token, which every request shares.
        XHRTransport::XHRWaitToken requestToken(stopToken.Get(), connection);
        XhrThriftDriver driver(buffered, *guard, settings_.bindings != nullptr ? *settings_.bindings
                                                                               : ServiceBindings::Standard(),
                               &requestToken, Service::KeepAliveMsOf(root->data), root->arrivingCallBudget,
                               root->unsentReplyBudget);

        mg_lock_connection(connection);
        XhrThriftDriver::Outcome outcome = driver.Serve([&transport] { return transport->Begin(); });
        // A call that gets no reply still gets the response's head.
        if (outcome == XhrThriftDriver::Outcome::Replied && !transport->Finish()) {
            outcome = XhrThriftDriver::Outcome::ReplyFailed;
        }
        switch (outcome) {
            case XhrThriftDriver::Outcome::Replied:
                guard->SetCloseTime(start + timeoutMs * 1000u);
                // A body with bytes after the call leaves the connection out
                // of step: it is not reused.
                if (transport->BodyRemaining() > 0 || buffered.ReadAvailable() > 0) {
                    mg_disable_connection_keep_alive(connection);
                }
                break;
            case XhrThriftDriver::Outcome::ReplyFailed:
                LogPrint("Closing connection due to error");
                mg_disable_connection_keep_alive(connection);
                break;
            case XhrThriftDriver::Outcome::Unreadable:
                mg_disable_connection_keep_alive(connection);
                if (transport->BodyCutShort()) {
                    mg_send_http_error(connection, 408, "%s", "Request Timeout: the call's body stopped");
                } else {
                    mg_send_http_error(connection, 500, "%s", "Protocol Error");
                }
                break;
            case XhrThriftDriver::Outcome::OverBudget:
                mg_disable_connection_keep_alive(connection);
                mg_send_http_error(connection, 503, "%s", "Service Unavailable: too many call bytes arriving");
                break;
        }
        mg_unlock_connection(connection);
    }
    // The guard ends here, without the object lock: a session whose close
    // time has come is closed through the close handler, which takes it.
    guard.reset();
    return 1;
}

}  // namespace ORK710_NS
