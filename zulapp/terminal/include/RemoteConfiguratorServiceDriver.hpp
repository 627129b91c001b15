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

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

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
inline constexpr int32_t CommandCount = 28;
inline constexpr const char* Module = "sources/interface/thrift/remoteconfigurator/RemoteConfiguratorServiceDriver";

inline int32_t TerminationCode(const PlcCodeResult& result) { return result.code; }
inline int32_t TerminationCode(const PlcBankStatus& result) { return result.returnType; }

template <int32_t I, class A, class R, class Tag = Service::NoContext>
struct MethodBase {
    static constexpr int32_t Index = I;
    using Args = A;
    using Return = R;
    using ContextTag = Tag;
    using S = RemoteConfiguratorServiceBase;
};
}  // namespace PlcDetail

// The commands by index: argument record, result, context, operation, reply form.
template <int32_t I>
struct PlcMethod;

#define ZUL_PLC_METHOD(I, ARGS, RESULT, TAG)                                                   \
    template <>                                                                                \
    struct PlcMethod<I> : PlcDetail::MethodBase<I, ARGS, RESULT, TAG> {                        \
        static void Perform(IPLCOperations& plc, Args& a, Return& r, EndSessionContext* c);     \
        static bool Write(PlcIo& io, const std::string& n, const Return& r);                   \
    };                                                                                         \
    inline void PlcMethod<I>::Perform([[maybe_unused]] IPLCOperations& plc, [[maybe_unused]] Args& a, \
                                      [[maybe_unused]] Return& r, [[maybe_unused]] EndSessionContext* c)

#define ZUL_PLC_WRITE(I) inline bool PlcMethod<I>::Write(PlcIo& io, const std::string& n, const Return& r)

using PlcNoContext = Service::NoContext;

ZUL_PLC_METHOD(0, BNKST_args, PlcBankStatus, PlcNoContext) { plc.GetBankStatus(a.bankIndex, r); }
ZUL_PLC_WRITE(0) { return S::WriteContextStructReply(io, n, r); }
ZUL_PLC_METHOD(1, GTRJB_args, PlcRunningJob, PlcNoContext) { plc.GetRunningJob(r); }
ZUL_PLC_WRITE(1) { return S::WriteRunningJobReply(io, n, r); }
ZUL_PLC_METHOD(2, GTDVCS_args, PlcDeviceStatus, PlcNoContext) { plc.GetDeviceStatus(r); }
ZUL_PLC_WRITE(2) { return S::WriteDeviceStatusReply(io, n, r); }
ZUL_PLC_METHOD(3, CNGJB_args, PlcBankStatus, PlcCallContext) { plc.ChangeJob(a.bankIndex, *c, r); }
ZUL_PLC_WRITE(3) { return S::WriteContextStructReply(io, n, r); }
ZUL_PLC_METHOD(4, CLRBNK_args, PlcCodeResult, PlcCallContext) { r.code = plc.ClearBank(a.bankIndex, *c); }
ZUL_PLC_WRITE(4) { return S::WriteContextCodeReply(io, n, r.code); }
// Copying banks is not offered: the command is read and answered 0.
ZUL_PLC_METHOD(5, CPBNK_args, PlcCodeResult, PlcNoContext) { r.code = PlcCode::Success; }
ZUL_PLC_WRITE(5) { return S::WriteNameCodeReply(io, n, r.code) && io.transport.Flush(io.token); }
ZUL_PLC_METHOD(6, CLRJBS_args, PlcCodeResult, PlcCallContext) { r.code = plc.ClearJobs(*c); }
ZUL_PLC_WRITE(6) { return S::WriteContextCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(7, RSTDVC_args, PlcCodeResult, PlcCallContext) { r.code = plc.ResetDevice(*c); }
ZUL_PLC_WRITE(7) { return S::WriteContextCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(8, GTATS_args, PlcTaskStatus, PlcNoContext) { plc.GetAsyncTaskStatus(r); }
ZUL_PLC_WRITE(8) { return S::WriteTaskStatusReply(io, n, r); }
ZUL_PLC_METHOD(9, STPAT_args, PlcCodeResult, PlcNoContext) { r.code = plc.StopAsyncTask(); }
ZUL_PLC_WRITE(9) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(10, CRTJB_args, PlcCodeResult, PlcNoContext) { r.code = plc.StartNewJob(a.bankId, a.name); }
ZUL_PLC_WRITE(10) { return S::WriteNameCodeReply(io, n, r.code) && io.transport.Flush(io.token); }
ZUL_PLC_METHOD(11, MDFJB_args, PlcCodeResult, PlcNoContext) { r.code = plc.ModifyJob(a.bankIndex); }
ZUL_PLC_WRITE(11) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(12, FNZJB_args, PlcCodeResult, PlcNoContext) { r.code = plc.FinalizeNewJob(); }
ZUL_PLC_WRITE(12) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(13, ACQIMG_args, PlcCodeResult, PlcNoContext) { r.code = plc.AcquireImage(a.labelIndex); }
ZUL_PLC_WRITE(13) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(14, EXTJB_args, PlcCodeResult, PlcNoContext) { r.code = plc.ExitJob(); }
ZUL_PLC_WRITE(14) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(15, TRNJB_args, PlcCodeResult, PlcNoContext) { r.code = plc.StartTrain(); }
ZUL_PLC_WRITE(15) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(16, FNZTRN_args, PlcBankStatus, PlcCallContext) { plc.FinalizeTrain(*c, r); }
ZUL_PLC_WRITE(16) { return S::WriteContextStructReply(io, n, r); }
ZUL_PLC_METHOD(17, CRTJBF_args, PlcCodeResult, PlcNoContext) {
    r.code = a.bankIndex < 0 || a.bankIndex >= plc.BankCount() ? PlcCode::OutOfRange
                                                               : plc.StartCreateJobFile(a.bankIndex);
}
ZUL_PLC_WRITE(17) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(18, FNZJBF_args, PlcFileSize, PlcNoContext) { plc.FinalizeCreateJobFile(r); }
ZUL_PLC_WRITE(18) { return S::WriteFileSizeReply(io, n, r); }
ZUL_PLC_METHOD(19, CRTBCK_args, PlcCodeResult, PlcNoContext) { r.code = plc.StartCreateBackUp(); }
ZUL_PLC_WRITE(19) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(20, FNZBCK_args, PlcFileSize, PlcNoContext) { plc.FinalizeCreateBackUp(r); }
ZUL_PLC_WRITE(20) { return S::WriteFileSizeReply(io, n, r); }
// The size announcement is not needed: the command is read and answered 0.
ZUL_PLC_METHOD(21, CKBFS_args, PlcCodeResult, PlcNoContext) { r.code = PlcCode::Success; }
ZUL_PLC_WRITE(21) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(22, ULBF_args, PlcCodeResult, PlcNoContext) { r.code = plc.UploadFile(a.data); }
ZUL_PLC_WRITE(22) { return S::WriteNameCodeReply(io, n, r.code) && io.transport.Flush(io.token); }
ZUL_PLC_METHOD(23, DLBF_args, PlcFileData, PlcNoContext) { plc.DownloadFile(r); }
ZUL_PLC_WRITE(23) { return S::WriteBinaryReply(io, n, r); }
ZUL_PLC_METHOD(24, STJBF_args, PlcCodeResult, PlcNoContext) { r.code = plc.StartApplyJob(a.force, a.dstBank); }
ZUL_PLC_WRITE(24) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(25, STBCK_args, PlcCodeResult, PlcNoContext) { r.code = plc.StartApplyBackUp(a.force); }
ZUL_PLC_WRITE(25) { return S::WriteCodeReply(io, n, r.code); }
ZUL_PLC_METHOD(26, FNZJST_args, PlcBankStatus, PlcCallContext) { plc.FinalizeApplyJob(*c, r); }
ZUL_PLC_WRITE(26) { return S::WriteContextStructReply(io, n, r); }
ZUL_PLC_METHOD(27, FNZBST_args, PlcBankStatus, PlcCallContext) { plc.FinalizeApplyBackUp(*c, r); }
ZUL_PLC_WRITE(27) { return S::WriteContextStructReply(io, n, r); }

#undef ZUL_PLC_METHOD
#undef ZUL_PLC_WRITE

template <class Driver>
class RemoteConfiguratorServiceDriver : public RemoteConfiguratorServiceBase {
public:
    using ProcessorPtr = VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Protocol::IProcessor>;
    using Message = Thrift::Protocol::TAsciiMessage;

    // Set before the driver starts.
    void SetLimits(const PlcLimits& limits) { limits_ = limits; }
    const PlcLimits& Limits() const { return limits_; }

    // Milliseconds since the connection's last command ended (since the
    // driver was made, before one); -1 while a command runs. Any thread.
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
        using Factory = ProcessorPtr (*)(Driver*, PlcIo&, const Message&);
        static constexpr auto factories = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Factory, sizeof...(I)>{&CreateCommandProcessor<PlcMethod<static_cast<int32_t>(I)>>...};
        }(std::make_index_sequence<PlcDetail::CommandCount>());

        const auto& table = PlcCommandTable();
        const auto found = table.find(message.name);
        if (found == table.end()) {
            if (!protocol.SkipToMessageEnd(transport, token)) {
                return {};
            }
            return driver->CreateExceptionProcessor(message, PlcCode::UnknownMnemonic);
        }
        if (found->second >= static_cast<uint32_t>(PlcDetail::CommandCount)) {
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
            written = ReplyTo<Method>(processor);
            plc->ExecuteOwnerTermination(PlcDetail::TerminationCode(processor.result), processor.context);
        } else {
            Method::Perform(*plc, processor.arguments, processor.result, nullptr);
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
    // The monotonic time the last command ended; -1 while one runs.
    std::atomic<int64_t> idleSince_{NowMs()};
};

}  // namespace ORK710_NS
