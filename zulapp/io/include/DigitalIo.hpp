// The Supervisor's components over the hardware context's digital devices,
// made through the factory this library installs.
#pragma once

namespace ORK710_NS {

// Installs the Supervisor's digital I/O factory: one component per input,
// output, LED and beeper of the context, keyed by the function number of its
// hardware information. Their start/stop view starts the inputs, outputs,
// LEDs and beepers in that order (each map in ascending number) and stops
// them in the reverse order of kinds. Call before a Supervisor is made.
void InstallDigitalIo();

}  // namespace ORK710_NS
