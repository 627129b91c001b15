/*
 * Answers plain HTTP requests with files and decides which requests are acceptable. The checks
 * compare a request with what the device knows of itself: OwnHost matches a host against its
 * addresses and names, and ForeignOrigin builds on it to tell the device's own pages from others.
 * ServeIndexFallback leaves paths that resolve inside the document root to civetweb and answers
 * the rest with the index page. Handlers follow civetweb's convention, where 1 means the request
 * was answered and 0 lets civetweb go on.
 */
#include "StaticEndpoints.hpp"

#include <arpa/inet.h>
#include <civetweb.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FilesPaths.hpp"
#include "OwnedHostNames.hpp"

namespace ORK710_NS {

namespace static_endpoints {
namespace {

// The canonical path of an existing entry; empty when it does not exist.
std::string Canonical(const std::string& path) {
    // realpath allocates the result when given no buffer, so it is released with free, not delete.
    // Other failures, such as a directory that may not be searched, also give an empty string.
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

// Whether an address literal is one of the device's interface addresses.
bool OwnAddress(const std::string& literal) {
    in_addr v4{};
    in6_addr v6{};
    // Both sides are compared in binary form, so two spellings of one IPv6 address, such as ::1
    // and 0:0:0:0:0:0:0:1, match. Text that is neither kind of literal ends here, before the
    // interfaces are listed.
    const bool isV4 = inet_pton(AF_INET, literal.c_str(), &v4) == 1;
    if (!isV4 && inet_pton(AF_INET6, literal.c_str(), &v6) != 1) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool own = false;
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // getifaddrs may list an interface without an address.
        if (address == nullptr) {
            continue;
        }
        if (isV4 && address->sa_family == AF_INET) {
            own = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == v4.s_addr;
        } else if (!isV4 && address->sa_family == AF_INET6) {
            own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    ::freeifaddrs(list);
    return own;
}

// The LLMNR responder's limit on a name, and the mDNS responder's (which
// adds ".local" and service types).
constexpr std::size_t LlmnrNameLength = 253;
constexpr std::size_t MdnsNameLength = 200;

// Accepts one to five digits as a port. Only the form is checked, so 99999 passes, while an empty
// port after a colon does not.
bool Digits(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace
}  // namespace static_endpoints

bool OwnHost(std::string_view host) {
    using namespace static_endpoints;
    std::string name;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        // An IPv6 literal: "[address]" or "[address]:port".
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // For "[fe80::1]:8080" the closing bracket is at 8, so the name is "fe80::1" and the rest
        // ":8080". Anything after the bracket other than a colon and a port is refused.
        name = std::string(host.substr(1, close - 1));
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !Digits(rest.substr(1)))) {
            return false;
        }
        return OwnAddress(name);
    }
    // The first colon must start the port: "device:8080" gives "device", while an IPv6 address
    // without brackets leaves ":1" or the like behind and fails the digit test.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos && !Digits(host.substr(colon + 1))) {
        return false;
    }
    // Host names do not depend on case, so the comparison is made in lower case.
    name = LowerCase(std::string(host.substr(0, colon)));
    if (name.empty()) {
        return false;
    }
    if (name == "localhost" || OwnAddress(name)) {
        return true;
    }
    for (const std::string& owned : OwnedHostNames(LlmnrNameLength)) {
        if (name == owned) {
            return true;
        }
    }
    for (const std::string& owned : OwnedHostNames(MdnsNameLength)) {
        // The mDNS form of a name carries the suffix: an owned name "device" is matched by
        // "device.local".
        if (name == owned + ".local") {
            return true;
        }
    }
    return false;
}

bool ForeignOrigin(const mg_connection* connection) {
    const char* origin = mg_get_header(connection, "Origin");
    if (origin == nullptr) {
        return false;
    }
    const char* host = mg_get_header(connection, "Host");
    // Comparing the two headers with each other is not enough: a page under another name that
    // resolves to this device sends that name in both.
    if (host == nullptr || *host == '\0' || !OwnHost(host)) {
        return true;
    }
    const std::string own = std::string("http://") + host;
    return std::strlen(origin) != own.size() || ::strcasecmp(origin, own.c_str()) != 0;
}

bool ClientIdUsable(const char* name, std::size_t length) {
    return std::none_of(name, name + length, [](char c) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
        // signed and be refused as control characters. The length is given, so a decoded zero byte
        // inside the name is seen and refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// True when each Content-Length value, over repeated headers and comma lists alike, is the same
// number, or when there is none. Values are compared as digits without leading zeros, so no size
// can overflow: "5, 05" agrees, "5, 6" does not.
bool ContentLengthsAgree(const mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    if (request == nullptr) {
        return true;
    }
    std::string first;
    for (int i = 0; i < request->num_headers && i < MG_MAX_HEADERS; ++i) {
        const char* header = request->http_headers[i].name;
        const char* value = request->http_headers[i].value;
        if (header == nullptr || value == nullptr || ::strcasecmp(header, "Content-Length") != 0) {
            continue;
        }
        const std::string_view text(value);
        // The bound includes the end of the text, so that a trailing comma, as in "5,", or an
        // empty value yields an empty element and is refused.
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t end = text.find(',', at);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view one = text.substr(at, end - at);
            while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) {
                one.remove_prefix(1);
            }
            while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) {
                one.remove_suffix(1);
            }
            if (one.empty() || !std::all_of(one.begin(), one.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return false;
            }
            // Stops at one digit, so "000" becomes "0" and not an empty string, which first uses
            // to mean that no value was seen yet.
            while (one.size() > 1 && one.front() == '0') {
                one.remove_prefix(1);
            }
            if (first.empty()) {
                first = std::string(one);
            } else if (one != first) {
                return false;
            }
            at = end + 1;
        }
    }
    return true;
}

// Both paths are resolved first, so symbolic links and dot segments are followed before the
// comparison. A path that does not exist gives false, which is what sends such requests to the
// index page.
bool ResolvesInsideRoot(const std::string& root, const std::string& path) {
    const std::string base = static_endpoints::Canonical(root);
    if (base.empty()) {
        return false;
    }
    const std::string target = static_endpoints::Canonical(root + "/" + path);
    if (target.empty()) {
        return false;
    }
    // The prefix must end at a path separator: with base "/www", "/www/a" is inside and "/www2/a"
    // is not. A base of "/" already ends in one.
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
    // Keep-alive is turned off first, so that the connection ends after the answer, as its
    // Connection header announces.
    mg_disable_connection_keep_alive(connection);
    const std::string body = std::string(reason) + "\n";
    (void)mg_printf(connection,
                    "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                    "Connection: close\r\n\r\n%s",
                    status, mg_get_response_code_text(connection, status), body.size(), body.c_str());
    return 1;
}

// The argument must point to a std::string that outlives the registration; SendLogFile expects a C
// string in the same place, so the two are not interchangeable.
int SendSchemaFile(mg_connection* connection, void* path) {
    return static_endpoints::SendFile(connection, *static_cast<const std::string*>(path), "text/xml");
}

int SendLogFile(mg_connection* connection, void* name) {
    return static_endpoints::SendFile(
        connection, std::string(FilesPaths::LogFolderPath()) + "/" + static_cast<const char*>(name), "text/plain");
}

}  // namespace ORK710_NS
