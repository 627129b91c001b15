// The web server's file endpoints over civetweb: the schema and log files and
// the web application's "index.html" for every path that names no file of
// the document root; the answer of a refused request, and the rules every
// request of the configuration and image paths is checked against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct mg_connection;

namespace ORK710_NS {

// Returns 0 (civetweb serves the file itself) when the request's decoded
// path names an existing file or folder whose resolved path stays inside
// the document root; otherwise answers with the root's "index.html" and
// returns 1. Also for handlers that decline a request.
int ServeIndexFallback(mg_connection* connection);

// Whether path, taken below root, resolves (symbolic links followed) to an
// existing entry inside root.
bool ResolvesInsideRoot(const std::string& root, const std::string& path);

// Answers a request that is refused with status, its standard phrase and
// reason as a plain-text body, and ends the connection after it: its body,
// if any, is not read. Returns 1 (handled). Also for a refused WebSocket
// handshake.
int RefuseRequest(mg_connection* connection, int status, const char* reason);

// Whether a Host header names this device: "localhost", one of its IP
// addresses, one of the names its LLMNR responder answers for, or one of
// those with ".local" (its mDNS names); each with or without a port. Any
// other name may be another site's, re-bound to the device's address.
bool OwnHost(std::string_view host);
// Whether a browser's request comes from a page of another origin than this
// device's: it names an Origin, and that is not "http://" and an own Host
// (the request's). Clients that are no browsers send no Origin.
bool ForeignOrigin(const mg_connection* connection);
// Whether a Client-GUID (decoded) may name a session or an image socket:
// no control byte (below 0x20, or 0x7F), so none can cut or forge a log line.
bool ClientIdUsable(const char* name, std::size_t length);
// Whether the request's Content-Length headers agree: none, or every value
// (also of a comma-separated list) the same decimal number (RFC 9112, 6.3).
bool ContentLengthsAgree(const mg_connection* connection);

// Request handlers; the callback data is the file's full path (schema) or
// its name in the log folder (log, a zero-terminated text that lives as
// long as the server).
int SendSchemaFile(mg_connection* connection, void* path);
int SendLogFile(mg_connection* connection, void* name);
// The "**" handler: ServeIndexFallback.
int FallbackHandler(mg_connection* connection, void*);

}  // namespace ORK710_NS
