#include "StaticEndpoints.hpp"

#include <civetweb.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "FilesPaths.hpp"

namespace ORK710_NS {

namespace static_endpoints {
namespace {

// The canonical path of an existing entry; empty when it does not exist.
std::string Canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Sends a file through civetweb's file sender (404 "Error: File not found"
// when it does not exist), under the connection's lock.
int SendFile(mg_connection* connection, const std::string& path, const char* mimeType) {
    mg_lock_connection(connection);
    mg_send_mime_file(connection, path.c_str(), mimeType);
    mg_unlock_connection(connection);
    return 1;
}

}  // namespace
}  // namespace static_endpoints

bool ResolvesInsideRoot(const std::string& root, const std::string& path) {
    const std::string base = static_endpoints::Canonical(root);
    if (base.empty()) {
        return false;
    }
    const std::string target = static_endpoints::Canonical(root + "/" + path);
    if (target.empty()) {
        return false;
    }
    return target == base || (target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
                              (base.back() == '/' || target[base.size()] == '/'));
}

int ServeIndexFallback(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    const char* rootOption = mg_get_option(mg_get_context(connection), "document_root");
    const std::string root = rootOption != nullptr ? rootOption : "";
    if (root.empty()) {
        mg_send_http_error(connection, 404, "%s", "Error: File not found");
        return 1;
    }
    // civetweb's local_uri is decoded with its dot segments removed; the
    // resolution checks again, since a symbolic link may point anywhere.
    if (request != nullptr && request->local_uri != nullptr && ResolvesInsideRoot(root, request->local_uri)) {
        return 0;
    }
    return static_endpoints::SendFile(connection, root + "/index.html", "text/html");
}

int FallbackHandler(mg_connection* connection, void*) { return ServeIndexFallback(connection); }

// Written whole here: civetweb's error page leaves out the status line and
// head on a WebSocket handshake.
int RefuseRequest(mg_connection* connection, int status, const char* reason) {
    mg_disable_connection_keep_alive(connection);
    const std::string body = std::string(reason) + "\n";
    (void)mg_printf(connection,
                    "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                    "Connection: close\r\n\r\n%s",
                    status, mg_get_response_code_text(connection, status), body.size(), body.c_str());
    return 1;
}

int SendSchemaFile(mg_connection* connection, void* path) {
    return static_endpoints::SendFile(connection, *static_cast<const std::string*>(path), "text/xml");
}

int SendLogFile(mg_connection* connection, void* name) {
    return static_endpoints::SendFile(
        connection, std::string(FilesPaths::LogFolderPath()) + "/" + static_cast<const char*>(name), "text/plain");
}

}  // namespace ORK710_NS
