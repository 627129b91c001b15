// Web servers of tests and benchmarks on the loopback interface: settings
// with fixed documents and no configuration interface of their own, a free
// loopback port for a peer server, and a stock civetweb server started.
#pragma once

#include <cstdint>
#include <string>

#include "WebServer.hpp"

struct mg_callbacks;
struct mg_context;

namespace webtest {

// 127.0.0.1 on a kernel-picked port over documentRoot with the worker count;
// the interfaces are left as they are built, the default environment is
// "<environment/>" and the hardware information "<hardwareinfo/>"; every
// worker may hold a connection or a call (no share of them bounds one kind).
ORK710_NS::WebServer::Settings LoopbackSettings(const std::string& documentRoot, unsigned workerThreads);

// A port free on the loopback interface at the time of the call.
uint16_t FreeLoopbackPort();

// A stock civetweb server started with the callbacks and the options (which
// listen on "127.0.0.1:0"): its context, null when it did not start, and in
// port the port the kernel picked (0 when none is listed).
mg_context* StartCivetweb(const mg_callbacks& callbacks, const char** options, uint16_t& port);

}  // namespace webtest
