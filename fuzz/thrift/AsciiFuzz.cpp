// Reads the input as PLC messages with the text protocol: a token, then
// fields introduced by ';' read as numbers, booleans or tokens in turn, then
// the message end; a malformed message is skipped. The first byte picks the
// bytes per transport read and the token bound. Whatever the input, nothing
// may crash, no token may pass its bound, and every token read without a
// backslash must come back the same through WriteString and ReadToken.
#include <cstddef>
#include <cstdint>
#include <string>

#include "GosDesktop.h"
#include "ScriptedTransport.hpp"
#include "Thrift.AsciiProtocol.hpp"
#include "Thrift.Transport.hpp"

using Thrift::Protocol::AsciiInputEnded;
using Thrift::Protocol::AsciiReadOk;
using Thrift::Protocol::TAsciiProtocol;
using Thrift::Transport::TBufferedTransport;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

void CheckToken(const TAsciiProtocol& protocol, const std::string& token) {
    if (token.size() > protocol.MaxTokenLength()) {
        __builtin_trap();
    }
    if (token.find('\\') != std::string::npos) {
        return;
    }
    thrifttest::ScriptedTransport out("");
    TAsciiProtocol writer;
    if (!writer.WriteString(out, token, nullptr)) {
        __builtin_trap();
    }
    thrifttest::ScriptedTransport in(out.written + ";");
    TAsciiProtocol reader;
    std::string back;
    if (reader.ReadToken(in, back, nullptr) != AsciiReadOk || back != token) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return GOSDESKTOP_InitOs(0) == GOS_OK ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const int32_t perRead = 1 + data[0] % 7;
    const size_t bound = 4 + (data[0] >> 3) * 8;
    auto inner = MakeShared<thrifttest::ScriptedTransport>(
        std::string(reinterpret_cast<const char*>(data) + 1, size - 1), perRead);
    auto transport = MakeShared<TBufferedTransport>(SharedPtr<TTransport>(inner));
    if (!inner || !transport) {
        return 0;
    }
    TAsciiProtocol protocol(';', '\r', '\n', bound);
    for (unsigned message = 0;; ++message) {
        std::string token;
        const int32_t read = protocol.ReadToken(*transport, token, nullptr);
        if (read == AsciiInputEnded) {
            return 0;
        }
        CheckToken(protocol, token);
        if (read != AsciiReadOk) {
            continue;
        }
        int32_t result = AsciiReadOk;
        uint8_t next = 0;
        for (unsigned field = message; result == AsciiReadOk; ++field) {
            if (!protocol.PeekChar(*transport, next, nullptr)) {
                return 0;
            }
            if (next != ';') {
                break;
            }
            protocol.Consume(1);
            switch (field % 4) {
                case 0: {
                    int16_t value = 0;
                    result = protocol.ReadI16(*transport, value, nullptr);
                    break;
                }
                case 1: {
                    bool value = false;
                    result = protocol.ReadBool(*transport, value, nullptr);
                    break;
                }
                case 2: {
                    int32_t value = 0;
                    result = protocol.ReadI32(*transport, value, nullptr);
                    break;
                }
                default:
                    result = protocol.ReadToken(*transport, token, nullptr);
                    CheckToken(protocol, token);
                    break;
            }
        }
        if (result == AsciiInputEnded) {
            return 0;
        }
        if (result == AsciiReadOk && protocol.ReadMessageEnd(*transport, nullptr) == AsciiInputEnded) {
            return 0;
        }
    }
}
