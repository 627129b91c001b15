// Everything main learns before the start-up sequence: the command line's
// settings, the real-time settings for the operating-system layer, and the
// device information that the start-up fills later.
#pragma once

#include <cstdint>

#include "ReservedArea.hpp"

struct RealTimeSettings {
    // Spin limit of the program's mutexes; 0 asks for the calibration.
    uint32_t maxSpins = 0;
    // 0: all memory of the process is locked at start-up; -1: it is not.
    int32_t strictRealTime = 0;
    // Linux numbering: 2 round-robin, 0 normal time sharing.
    int32_t schedulingPolicy = 2;
    int32_t niceMax = 19;
    int32_t niceMin = 0;
    int32_t rtPriorityMin = 0;
    int32_t rtPriorityMax = 0;
    uint64_t timerMask = 3;
    // 0 until completed from the kernel's CPU lists.
    uint64_t defaultMask = 0;
};

// The Supervisor's copy of the command line.
struct CommandLineSettings {
    uint32_t timeoutMs = 5000;
    uint32_t timeSensitiveTimeoutMs = 500;
    uint32_t extraProcessingTime = 0;
    // 0 until completed from the kernel's CPU lists.
    uint64_t processingMask = 0;
    uint32_t webServerPort = 80;
    uint32_t llmnrPort = 5355;
    uint32_t mdnsPort = 5353;
    uint32_t telnetPort = 23;
    uint32_t plcPort = 1023;
    uint32_t thriftPort = 40000;
    // Bytes of capsules that a package upload may hold at once in its queued
    // and running capsule stages; a capsule beyond it is refused until
    // earlier ones have ended.
    uint64_t packageBytesLimit = 256ull * 1024 * 1024;
    // Bytes that the configuration calls still arriving may hold together,
    // on every transport (TCP, WebSocket, HTTP); 0: no bound beyond each
    // value's 64 MiB. Two calls of the largest binary arrive side by side.
    uint64_t arrivingCallBytes = 128ull * 1024 * 1024;
    // Bytes that the configuration replies not yet sent may hold together,
    // on every transport; a connection that holds its share (a sixteenth) or
    // more waits with its further calls until they have left. 0: no bound.
    uint64_t unsentReplyBytes = 128ull * 1024 * 1024;
};

struct StartupParameters {
    DeviceInformation deviceInformation;
    uint8_t rebootBySignal = 0;
    uint8_t noCrashDump = 0;
    uint64_t virqMask = 3;
    RealTimeSettings realTimeSettings;
    CommandLineSettings data;
};
