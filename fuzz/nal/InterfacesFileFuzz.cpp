// Feeds arbitrary text to the interfaces-file reader: an accepted text must
// write out in a form that reads back to the same written text, and the
// text used as a command template must expand without running anything.
#include <cstddef>
#include <cstdint>
#include <string>

#include "InterfacesFile.hpp"

using namespace NetworkAbstractionLayerNs::InterfacesEngine;

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    InterfacesFile file;
    std::string error;
    if (!file.Parse(text, error)) {
        Check(!error.empty() && file.stanzas.empty() && file.autoNames.empty());
        return 0;
    }
    const std::string written = file.Write();
    InterfacesFile again;
    Check(again.Parse(written, error));
    Check(again.Write() == written);
    for (const InterfaceStanza& stanza : file.stanzas) {
        const int result = ExpandAndRun(text, stanza, CheckCommand);
        Check(result == 0 || result == 1);
        Check(stanza.method->up(stanza, CheckCommand) >= 0);
    }
    return 0;
}
