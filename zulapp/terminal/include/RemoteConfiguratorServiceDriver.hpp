// The PLC command service as the base of its single-thread driver: the
// processor of each message (the command's own, with its arguments read, or
// the exception processor with 13 or 14), and what the processors do when
// they run: the "Start call" line, the command's operation, the reply, the
// owner termination of a context command, the "End call" line. Include it
// only in the source file that instantiates the driver.
//
// The driver provides Transport(), OutputProtocol(), Token() and Context()
// (a SharedPtr<IPLCOperations>).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>

#include "CommandTables.hpp"
#include "LogPrint.h"
#include "PlcMessages.hpp"
#include "TerminalNames.hpp"
#include "Thrift.Processors.hpp"

namespace ORK710_NS {

// The tag of the PLC context commands: their processors carry an
// EndSessionContext.
struct PlcCallContext;

namespace Service {
template <>
struct ContextOf<PlcCallContext> {
    using Type = EndSessionContext;
};
}  // namespace Service

// The i32 code of a command; unset until its operation stores it.
struct PlcCodeResult {
    int32_t code = PlcCode::Unset;
};

namespace PlcDetail {
inline constexpr const char* Module = "sources/interface/thrift/remoteconfigurator/RemoteConfiguratorServiceDriver";

inline int32_t TerminationCode(const PlcCodeResult& result) { return result.code; }
inline int32_t TerminationCode(const PlcBankStatus& result) { return result.returnType; }
}  // namespace PlcDetail

using PlcNoContext = Service::NoContext;

// The reply forms of the commands, each from the command's result.
namespace PlcReply {
using S = RemoteConfiguratorServiceBase;
inline bool Code(PlcIo& io, const std::string& n, const PlcCodeResult& r) { return S::WriteCodeReply(io, n, r.code); }
inline bool NameCode(PlcIo& io, const std::string& n, const PlcCodeResult& r) {
    return S::WriteNameCodeReply(io, n, r.code) && io.transport.Flush(io.token);
}
inline bool ContextCode(PlcIo& io, const std::string& n, const PlcCodeResult& r) {
    return S::WriteContextCodeReply(io, n, r.code);
}
inline constexpr auto ContextStruct = &S::WriteContextStructReply;
inline constexpr auto RunningJob = &S::WriteRunningJobReply;
inline constexpr auto DeviceStatus = &S::WriteDeviceStatusReply;
inline constexpr auto TaskStatus = &S::WriteTaskStatusReply;
inline constexpr auto FileSize = &S::WriteFileSizeReply;
inline constexpr auto Binary = &S::WriteBinaryReply;
}  // namespace PlcReply

// The commands, one type per row of PlcCommands.def, named by the mnemonic:
// argument record, result, context, operation (Perform) and reply (Write).
namespace PlcCommand {
#define ZUL_PLC_COMMAND(MNEMONIC, RESULT, CONTEXT, REPLY, ...)                                              \
    struct MNEMONIC {                                                                                       \
        using Args = MNEMONIC##_args;                                                                       \
        using Return = RESULT;                                                                              \
        using ContextTag = CONTEXT;                                                                         \
        static void Perform([[maybe_unused]] IPLCOperations& plc, [[maybe_unused]] Args& a,                 \
                            [[maybe_unused]] Return& r, [[maybe_unused]] EndSessionContext* c) {            \
            __VA_ARGS__;                                                                                    \
        }                                                                                                   \
        static bool Write(PlcIo& io, const std::string& n, const Return& r) {                               \
            return PlcReply::REPLY(io, n, r);                                                               \
        }                                                                                                   \
    };
#include "PlcCommands.def"
#undef ZUL_PLC_COMMAND
}  // namespace PlcCommand

template <class Driver>
class RemoteConfiguratorServiceDriver : public RemoteConfiguratorServiceBase {
public:
    using ProcessorPtr = VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Protocol::IProcessor>;
    using Message = Thrift::Protocol::TAsciiMessage;

    // Set before the driver starts.
    void SetLimits(const PlcLimits& limits) { limits_ = limits; }
    const PlcLimits& Limits() const { return limits_; }

    // Milliseconds since the connection's last command did its work (since
    // the driver was made, before one); -1 while a command's operation or
    // its step after the reply runs. Its reply's write is not work: a reply
    // the PLC does not take leaves the connection idle. A refused command
    // counts as work. Any thread.
    int64_t IdleMs() const {
        const int64_t since = idleSince_.load(std::memory_order_acquire);
        return since < 0 ? -1 : NowMs() - since;
    }

    // The next message's processor: its mnemonic read, then CreateAsciiProcessor.
    // A mnemonic past the token bound is answered 13. Empty when the input ended.
    static ProcessorPtr ReadProcessor(Driver* driver, Thrift::Transport::TTransport& transport,
                                      Thrift::Protocol::TAsciiProtocol& protocol,
                                      VivedOzuzoveDezezazudNs::WaitToken* token) {
        Message message{{}, 1};
        switch (protocol.ReadToken(transport, message.name, token)) {
            case Thrift::Protocol::AsciiReadOk:
                return CreateAsciiProcessor(driver, transport, protocol, message, token);
            case Thrift::Protocol::AsciiMalformed:
                return driver->CreateExceptionProcessor(message, PlcCode::Malformed);
            default:
                return {};
        }
    }

    static ProcessorPtr CreateAsciiProcessor(Driver* driver, Thrift::Transport::TTransport& transport,
                                             Thrift::Protocol::TAsciiProtocol& protocol, const Message& message,
                                             VivedOzuzoveDezezazudNs::WaitToken* token) {
        // By command index: the rows of PlcCommands.def in their order, as in PlcCommandTable.
        using Factory = ProcessorPtr (*)(Driver*, PlcIo&, const Message&);
        static constexpr Factory factories[] = {
#define ZUL_PLC_COMMAND(MNEMONIC, ...) &CreateCommandProcessor<PlcCommand::MNEMONIC>,
#include "PlcCommands.def"
#undef ZUL_PLC_COMMAND
        };

        const auto& table = PlcCommandTable();
        const auto found = table.find(message.name);
        if (found == table.end()) {
            if (!protocol.SkipToMessageEnd(transport, token)) {
                return {};
            }
            return driver->CreateExceptionProcessor(message, PlcCode::UnknownMnemonic);
        }
        if (found->second >= std::size(factories)) {
            RaiseConditionViolation(nullptr, PlcDetail::Module, 215);
        }
        PlcIo io{transport, protocol, token, driver->Limits()};
        return factories[found->second](driver, io, message);
    }

    ProcessorPtr CreateExceptionProcessor(const Message& message, int32_t code) {
        return Thrift::CreateExceptionProcessor(static_cast<Driver*>(this), message, code);
    }

    // IProcessor::Process of a command's processor.
    template <class Method, class Processor>
    bool Execute(Processor& processor) {
        Driver& driver = static_cast<Driver&>(*this);
        IPLCOperations* plc = driver.Context().Get();
        if (plc == nullptr) {
            RaiseConditionViolation("objInstanced() == true", PlcDetail::Module, 240);
        }
        const char* name = processor.message.name.c_str();
        idleSince_.store(-1, std::memory_order_release);
        LogPrint("%s: Start call to %s", TerminalNames::PlcInterface().c_str(), name);
        bool written = false;
        if constexpr (IsContextCommand<Method>()) {
            Method::Perform(*plc, processor.arguments, processor.result, &processor.context);
            idleSince_.store(NowMs(), std::memory_order_release);
            written = ReplyTo<Method>(processor);
            idleSince_.store(-1, std::memory_order_release);
            plc->ExecuteOwnerTermination(PlcDetail::TerminationCode(processor.result), processor.context);
        } else {
            Method::Perform(*plc, processor.arguments, processor.result, nullptr);
            idleSince_.store(NowMs(), std::memory_order_release);
            written = ReplyTo<Method>(processor);
        }
        LogPrint("%s: End call to %s", TerminalNames::PlcInterface().c_str(), name);
        idleSince_.store(NowMs(), std::memory_order_release);
        return written;
    }

    // IProcessor::Reply: the reply written again from the stored result.
    template <class Method, class Processor>
    bool ReplyTo(Processor& processor) {
        PlcIo io = Io();
        return Method::Write(io, processor.message.name, processor.result);
    }

    template <class Processor>
    bool ProcessException(Processor& processor) {
        idleSince_.store(NowMs(), std::memory_order_release);
        const bool written = ReplyException(processor);
        idleSince_.store(NowMs(), std::memory_order_release);
        return written;
    }
    template <class Processor>
    bool ReplyException(Processor& processor) {
        PlcIo io = Io();
        return WriteExceptionReply(io, processor.message.name, processor.exception.code);
    }

private:
    template <class Method>
    static constexpr bool IsContextCommand() {
        return std::is_same_v<typename Method::ContextTag, PlcCallContext>;
    }

    PlcIo Io() {
        Driver& driver = static_cast<Driver&>(*this);
        return PlcIo{driver.Transport(), driver.OutputProtocol(), driver.Token(), limits_};
    }

    template <class Method>
    static ProcessorPtr CreateCommandProcessor(Driver* driver, PlcIo& io, const Message& message) {
        using Processor =
            std::conditional_t<IsContextCommand<Method>(), Thrift::TKnownMethodWithContextProcessor<Driver, Message, Method>,
                               Thrift::TKnownMethodProcessor<Driver, Message, Method>>;
        auto processor = VivedOzuzoveDezezazudNs::MakeShared<Processor>(driver, message);
        if (!processor) {
            Thrift::ProcessorDetail::RaiseNotInstanced();
        }
        switch (ReadArguments(io, processor->arguments)) {
            case Thrift::Protocol::AsciiReadOk:
                return processor;
            case Thrift::Protocol::AsciiMalformed:
                // An upload that cannot be read still replaces the file buffer, with
                // nothing: a later apply finds nothing to apply, not the file before.
                if constexpr (std::is_same_v<Method, PlcCommand::ULBF>) {
                    if (IPLCOperations* plc = driver->Context().Get()) {
                        (void)plc->UploadFile(VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>());
                    }
                }
                return driver->CreateExceptionProcessor(message, PlcCode::Malformed);
            case Thrift::Protocol::AsciiInputEnded:
                return {};
            default:
                RaiseConditionViolation(nullptr, PlcDetail::Module, 262);
        }
    }

    static int64_t NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    PlcLimits limits_;
    // The monotonic time the last command did its work; -1 while it works.
    std::atomic<int64_t> idleSince_{NowMs()};
};

}  // namespace ORK710_NS
