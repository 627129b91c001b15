// The start-up and shutdown sequence of the main application: every layer
// brought up in order with its success or error line, the Supervisor built
// over the hardware context, its components started, the wait for SIGTERM
// and the stop in reverse order.
#pragma once

#include <cstdint>

#include "StartupParameters.hpp"

// -1 as soon as a layer fails to come up (nothing brought up before is taken
// down); otherwise the Supervisor's return value after its orderly stop.
int32_t ApplicationInit(StartupParameters& parameters);

// The SIGTERM handler: asks the running Supervisor to stop. Only an atomic
// read and the stop request's semaphore post, both safe in a signal handler;
// any other signal number is ignored.
void OnTerminateSignal(int signalNumber);
