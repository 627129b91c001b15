// Web servers of tests and benchmarks on the loopback interface: settings
// with fixed documents and no configuration interface of their own, and a
// free loopback port for a peer server.
#pragma once

#include <cstdint>
#include <string>

#include "WebServer.hpp"

namespace webtest {

// 127.0.0.1 on a kernel-picked port over documentRoot with the worker count;
// the interfaces are left as they are built, the default environment is
// "<environment/>" and the hardware information "<hardwareinfo/>".
ORK710_NS::WebServer::Settings LoopbackSettings(const std::string& documentRoot, unsigned workerThreads);

// A port free on the loopback interface at the time of the call.
uint16_t FreeLoopbackPort();

}  // namespace webtest
