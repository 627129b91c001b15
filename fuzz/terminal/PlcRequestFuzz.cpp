// Serves the input as one PLC connection with the fake operations, on the
// calling thread. The first byte picks the bytes per transport read. Whatever
// the input, nothing may crash, the upload stays within its bound, and what
// reaches the peer is whole reply lines: every flush ends a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FakePlcOperations.hpp"
#include "GosDesktop.h"
#include "PlcConnectionDriver.hpp"
#include "ScriptedTransport.hpp"

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The call lines would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    return GOSDESKTOP_InitOs(0) == GOS_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    auto transport = MakeShared<thrifttest::ScriptedTransport>(
        std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] % 13);
    auto plc = MakeShared<plctest::FakePlcOperations>();
    if (!transport || !plc) {
        return 0;
    }
    ORK710_NS::PlcConnectionSettings settings;
    settings.limits.maxTokenLength = 64;
    settings.limits.maxUploadBytes = 4096;
    auto driver = ORK710_NS::CreatePlcConnectionDriver(SharedPtr<Thrift::Transport::TTransport>(transport), {},
                                                       SharedPtr<ORK710_NS::IPLCOperations>(plc), settings);
    if (!driver) {
        return 0;
    }
    driver->ServeOnCallingThread();
    if (plc->fileBuffer && plc->fileBuffer->Count() > static_cast<int32_t>(settings.limits.maxUploadBytes)) {
        __builtin_trap();
    }
    const std::string& written = transport->written;
    if (!written.empty() && written.compare(written.size() - 2, 2, "\r\n") != 0) {
        __builtin_trap();
    }
    return 0;
}
