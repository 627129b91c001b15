// The PLC command messages on the wire: the readers of every argument form
// (none, one i16, one i32, one bool, a field list, base64 data) and the
// reply writers. Readers answer 0 (read), 1 (malformed: the message has been
// skipped to its end) or 2 (the input ended). A writer stops at the first
// field that holds its unset marker and at the first failed write, leaving
// what it wrote unflushed, and answers false; otherwise the flush's result
// (WriteNameCodeReply leaves the flush to its caller).
#pragma once

#include <cstdint>
#include <string>

#include "PlcVocabulary.hpp"
#include "Thrift.AsciiProtocol.hpp"

namespace ORK710_NS {

// One connection's reading and writing side.
struct PlcIo {
    Thrift::Transport::TTransport& transport;
    Thrift::Protocol::TAsciiProtocol& protocol;
    VivedOzuzoveDezezazudNs::WaitToken* token;
    const PlcLimits& limits;
};

class RemoteConfiguratorServiceBase {
public:
    // ---- argument forms ----
    static int32_t ReadArguments(PlcIo& io, BNKST_args& args);
    static int32_t ReadArguments(PlcIo& io, GTRJB_args& args);
    static int32_t ReadArguments(PlcIo& io, GTDVCS_args& args);
    static int32_t ReadArguments(PlcIo& io, CNGJB_args& args);
    static int32_t ReadArguments(PlcIo& io, CLRBNK_args& args);
    static int32_t ReadArguments(PlcIo& io, CPBNK_args& args);
    static int32_t ReadArguments(PlcIo& io, CLRJBS_args& args);
    static int32_t ReadArguments(PlcIo& io, RSTDVC_args& args);
    static int32_t ReadArguments(PlcIo& io, GTATS_args& args);
    static int32_t ReadArguments(PlcIo& io, STPAT_args& args);
    static int32_t ReadArguments(PlcIo& io, CRTJB_args& args);
    static int32_t ReadArguments(PlcIo& io, MDFJB_args& args);
    static int32_t ReadArguments(PlcIo& io, FNZJB_args& args);
    static int32_t ReadArguments(PlcIo& io, ACQIMG_args& args);
    static int32_t ReadArguments(PlcIo& io, EXTJB_args& args);
    static int32_t ReadArguments(PlcIo& io, TRNJB_args& args);
    static int32_t ReadArguments(PlcIo& io, FNZTRN_args& args);
    static int32_t ReadArguments(PlcIo& io, CRTJBF_args& args);
    static int32_t ReadArguments(PlcIo& io, FNZJBF_args& args);
    static int32_t ReadArguments(PlcIo& io, CRTBCK_args& args);
    static int32_t ReadArguments(PlcIo& io, FNZBCK_args& args);
    static int32_t ReadArguments(PlcIo& io, CKBFS_args& args);
    static int32_t ReadArguments(PlcIo& io, ULBF_args& args);
    static int32_t ReadArguments(PlcIo& io, DLBF_args& args);
    static int32_t ReadArguments(PlcIo& io, STJBF_args& args);
    static int32_t ReadArguments(PlcIo& io, STBCK_args& args);
    static int32_t ReadArguments(PlcIo& io, FNZJST_args& args);
    static int32_t ReadArguments(PlcIo& io, FNZBST_args& args);

    // The base64 field of ULBF (the field delimiter, the groups, an optional
    // ';' after them), into a new buffer; more than limits.maxUploadBytes
    // decoded is malformed. Linear in the field's length.
    static int32_t ReadBase64Field(PlcIo& io, VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& data);

    // ---- reply writers ----
    static bool WriteCodeReply(PlcIo& io, const std::string& name, int32_t code);
    static bool WriteNameCodeReply(PlcIo& io, const std::string& name, int32_t code);
    static bool WriteContextCodeReply(PlcIo& io, const std::string& name, int32_t code);
    static bool WriteBankStatusFields(PlcIo& io, const PlcBankStatus& result);
    // The method name, the bank status fields, the message end and the flush
    // (the context commands' struct reply, and BNKST's).
    static bool WriteContextStructReply(PlcIo& io, const std::string& name, const PlcBankStatus& result);
    static bool WriteDeviceStatusReply(PlcIo& io, const std::string& name, const PlcDeviceStatus& result);
    static bool WriteTaskStatusReply(PlcIo& io, const std::string& name, const PlcTaskStatus& result);
    static bool WriteRunningJobReply(PlcIo& io, const std::string& name, const PlcRunningJob& result);
    static bool WriteFileSizeReply(PlcIo& io, const std::string& name, const PlcFileSize& result);
    // rawData in standard base64, padded.
    static bool WriteBinaryReply(PlcIo& io, const std::string& name, const PlcFileData& result);
    // The exception reply: the name, ';', the code, the end and the flush.
    static bool WriteExceptionReply(PlcIo& io, const std::string& name, int32_t code);
};

}  // namespace ORK710_NS
