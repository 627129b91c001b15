// What the packages library installs into the runtime at start-up, which
// cannot include it: the maker of firmware capsule upload helpers and the
// Supervisor's capsule copier.
#pragma once

namespace ORK710_NS {

class Supervisor;

// Once the Supervisor is built and before it runs: firmware capsules of an
// upload get a FirmwareCapsuleUploadHelper staging into their upload, and
// the Supervisor's factory copy copies with CopyApplicationCapsules.
void InstallPackages(Supervisor& supervisor);

// Lists the application capsules installed in source (the description files
// of its "Info") and copies each, description file first, into destination;
// true when every capsule was copied. A listing that fails copies nothing.
bool CopyApplicationCapsules(Supervisor& supervisor, const char* source, const char* destination);

}  // namespace ORK710_NS
