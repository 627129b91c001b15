// What the packages library installs into the runtime at start-up, which
// cannot include it: the maker of firmware capsule upload helpers.
#pragma once

namespace ORK710_NS {

class Supervisor;

// Once the Supervisor is built and before it runs: firmware capsules of an
// upload get a FirmwareCapsuleUploadHelper staging into their upload.
void InstallPackages(Supervisor& supervisor);

}  // namespace ORK710_NS
