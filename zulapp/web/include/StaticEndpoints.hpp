// The web server's file endpoints over civetweb: the schema and log files and
// the web application's "index.html" for every path that names no file of
// the document root; the answer of a refused request.
#pragma once

#include <string>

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

// Request handlers; the callback data is the file's full path (schema) or
// its name in the log folder (log, a zero-terminated text that lives as
// long as the server).
int SendSchemaFile(mg_connection* connection, void* path);
int SendLogFile(mg_connection* connection, void* name);
// The "**" handler: ServeIndexFallback.
int FallbackHandler(mg_connection* connection, void*);

}  // namespace ORK710_NS
