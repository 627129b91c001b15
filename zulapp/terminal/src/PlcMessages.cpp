/*
 * Turns PLC commands from ASCII fields into argument structs and writes the replies. Readers take
 * a delimiter before a value and finish with the message end; a failing step ends the reader with
 * its code, and a missing delimiter first skips the rest of the message so that the next one can
 * be read. File data travels as Base64 and is decoded and encoded piecewise. Writers chain their
 * steps with &&, so the first failure stops the reply. The transport, protocol, limits and stop
 * token come in through PlcIo.
 */
#include "PlcMessages.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ORK710_NS {

using Thrift::Protocol::AsciiInputEnded;
using Thrift::Protocol::AsciiMalformed;
using Thrift::Protocol::AsciiReadOk;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// Maps an internal job state to the number sent to the PLC, by position in the table: state 1
// gives 3. A state outside the table, such as -1 or 5, gives NoStatus.
int32_t PlcJobStatus(int32_t jobState) noexcept {
    static constexpr int32_t statuses[] = {1, 3, 0, 4, 2};
    if (jobState < 0 || jobState >= static_cast<int32_t>(std::size(statuses))) {
        return PlcCode::NoStatus;
    }
    return statuses[jobState];
}

namespace plc_messages {
namespace {

// Leaves the calling reader with the step's code unless that is 0, so AsciiReadOk has to be 0. The
// step is evaluated once.
#define PLC_READ(step)                                   \
    do {                                                 \
        if (const int32_t read_ = (step); read_ != 0) { \
            return read_;                                \
        }                                                \
    } while (false)

bool IsBlank(uint8_t byte) { return byte == ' ' || byte == '\t'; }

// Drops the rest of a bad message before reporting it as malformed, which leaves the stream at the
// next message. If the input ends first, that is reported instead.
int32_t Skip(PlcIo& io) {
    return io.protocol.SkipToMessageEnd(io.transport, io.token) ? AsciiMalformed : AsciiInputEnded;
}

// The field delimiter where a field is due.
int32_t Delimiter(PlcIo& io) {
    uint8_t byte = 0;
    if (!io.protocol.PeekChar(io.transport, byte, io.token)) {
        return AsciiInputEnded;
    }
    // The byte is just peeked until it proves to be the delimiter. When a field is missing it may
    // be the start of the message end, and Skip must still find that.
    if (byte != io.protocol.FieldDelimiter()) {
        return Skip(io);
    }
    io.protocol.Consume(1);
    return AsciiReadOk;
}

int32_t End(PlcIo& io) { return io.protocol.ReadMessageEnd(io.transport, io.token); }

int32_t I16Field(PlcIo& io, int16_t& value) {
    PLC_READ(Delimiter(io));
    return io.protocol.ReadI16(io.transport, value, io.token);
}

int32_t BoolField(PlcIo& io, bool& value) {
    PLC_READ(Delimiter(io));
    return io.protocol.ReadBool(io.transport, value, io.token);
}

int32_t NoFields(PlcIo& io) { return End(io); }

int32_t OneI16(PlcIo& io, int16_t& value) {
    PLC_READ(I16Field(io, value));
    return End(io);
}

// The standard alphabet; Pad for '=', Invalid for every other byte.
constexpr int8_t Invalid = -1;
// Both markers are negative while the 64 values run from 0 to 63, so one sign test on several
// entries or-ed together finds either of them.
constexpr int8_t Pad = -2;
constexpr std::array<int8_t, 256> DecodeTable = [] {
    std::array<int8_t, 256> table{};
    table.fill(Invalid);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int8_t i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(alphabet[i])] = i;
    }
    table['='] = Pad;
    return table;
}();
constexpr char EncodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two characters of every 12 bits: a group of three bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> EncodePairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    // The upper six bits pick the first character and the lower six the second: 1234 splits into
    // 19 and 18, which gives T and S.
    for (size_t i = 0; i < pairs.size(); ++i) {
        pairs[i] = {EncodeAlphabet[i >> 6], EncodeAlphabet[i & 63]};
    }
    return pairs;
}();

}  // namespace
}  // namespace plc_messages

int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, BNKST_args& args) {
    return plc_messages::OneI16(io, args.bankIndex);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, GTRJB_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, GTDVCS_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, CNGJB_args& args) {
    return plc_messages::OneI16(io, args.bankIndex);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, CLRBNK_args& args) {
    return plc_messages::OneI16(io, args.bankIndex);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, CPBNK_args& args) {
    // The order of these reads is the order on the wire. A failure in a later field leaves the
    // earlier ones already stored in args.
    PLC_READ(plc_messages::I16Field(io, args.srcId));
    PLC_READ(plc_messages::I16Field(io, args.dstId));
    PLC_READ(plc_messages::BoolField(io, args.force));
    return plc_messages::End(io);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, CLRJBS_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, RSTDVC_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, GTATS_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, STPAT_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, CRTJB_args& args) {
    PLC_READ(plc_messages::I16Field(io, args.bankId));
    PLC_READ(plc_messages::Delimiter(io));
    PLC_READ(io.protocol.ReadToken(io.transport, args.name, io.token));
    return plc_messages::End(io);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, MDFJB_args& args) {
    return plc_messages::OneI16(io, args.bankIndex);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, FNZJB_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, ACQIMG_args& args) {
    return plc_messages::OneI16(io, args.labelIndex);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, EXTJB_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, TRNJB_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, FNZTRN_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, CRTJBF_args& args) {
    return plc_messages::OneI16(io, args.bankIndex);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, FNZJBF_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, CRTBCK_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, FNZBCK_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, CKBFS_args& args) {
    PLC_READ(plc_messages::Delimiter(io));
    PLC_READ(io.protocol.ReadI32(io.transport, args.size, io.token));
    return plc_messages::End(io);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, ULBF_args& args) {
    // ReadBase64Field stops before the message end or just after one trailing delimiter; in both
    // cases the end is still to be read.
    PLC_READ(ReadBase64Field(io, args.data));
    return plc_messages::End(io);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, DLBF_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, STJBF_args& args) {
    // The flag precedes the bank here, unlike in CPBNK, where it comes last.
    PLC_READ(plc_messages::BoolField(io, args.force));
    PLC_READ(plc_messages::I16Field(io, args.dstBank));
    return plc_messages::End(io);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, STBCK_args& args) {
    PLC_READ(plc_messages::BoolField(io, args.force));
    return plc_messages::End(io);
}
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, FNZJST_args&) { return plc_messages::NoFields(io); }
int32_t RemoteConfiguratorServiceBase::ReadArguments(PlcIo& io, FNZBST_args&) { return plc_messages::NoFields(io); }

// Decodes one Base64 field as it arrives, without first collecting its text. The phase records
// where in the field the decoder stands, so work can stop at the end of one look-ahead and resume
// in the next. Blanks are accepted before and after the data but not inside it, and empty data
// gives an empty buffer. data is assigned just before success, so after a failure the caller's
// pointer is unchanged.
int32_t RemoteConfiguratorServiceBase::ReadBase64Field(PlcIo& io, SharedPtr<BytesBuffer>& data) {
    PLC_READ(plc_messages::Delimiter(io));
    auto buffer = MakeShared<BytesBuffer>();
    if (!buffer) {
        return plc_messages::Skip(io);
    }
    enum class Phase { Leading, GroupStart, InGroup, After };
    Phase phase = Phase::Leading;
    // Kept outside the loop because a group can be split over two look-aheads, for instance two
    // characters at the end of one and two at the start of the next.
    int8_t group[4] = {};
    int position = 0;
    // Decoded bytes are gathered here and appended a few KiB at a time. The
    // buffer grows by an eighth at a time, not by doubling, and gives back
    // what it holds beyond the data once it is complete: an upload of a
    // back-up is held about once, not up to twice (its capacity is cleared,
    // so all of it is resident).
    uint8_t decoded[3072];
    // pending counts the bytes waiting in decoded, total those of the whole field; the upload
    // limit applies to total.
    size_t pending = 0;
    size_t total = 0;
    auto flushDecoded = [&]() {
        if (pending == 0) {
            return true;
        }
        const int64_t needed = int64_t{buffer->Count()} + static_cast<int64_t>(pending);
        if (needed > buffer->GetCapacity()) {
            // Grows by an eighth but by 1 MiB at the least: 16 MiB needed gives 18 MiB, and a
            // first flush of 3072 bytes gives 1051648. The sums are 64-bit, and the result is cut
            // to INT32_MAX before the cast.
            const int64_t grown = needed + std::max<int64_t>(needed / 8, int64_t{1} << 20);
            if (!buffer->SetCapacity(static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX)))) {
                return false;
            }
        }
        const bool appended = buffer->Append(decoded, static_cast<int32_t>(pending));
        pending = 0;
        return appended;
    };
    for (;;) {
        size_t count = 0;
        // The bytes stay unconsumed until Consume(i) below. Null means that the input ended inside
        // the field.
        const uint8_t* bytes = io.protocol.PeekAvailable(io.transport, count, io.token);
        if (bytes == nullptr) {
            return AsciiInputEnded;
        }
        size_t i = 0;
        // A break inside the switch leaves just the switch, so the loop is ended through these two
        // flags.
        bool malformed = false;
        bool done = false;
        while (i < count && !malformed && !done) {
            const uint8_t byte = bytes[i];
            switch (phase) {
                case Phase::Leading:
                    if (plc_messages::IsBlank(byte)) {
                        ++i;
                    } else {
                        phase = Phase::GroupStart;
                    }
                    break;
                case Phase::GroupStart: {
                    // Whole groups without padding straight from the look-ahead.
                    const size_t start = i;
                    // Needs four characters in the look-ahead and room for three more bytes under
                    // the limit. With a limit of 10 and a total of 9 the group goes to InGroup
                    // instead, which accepts one ending in two pads (total 10) and refuses a full
                    // one (total 12).
                    while (i + 4 <= count && total + 3 <= io.limits.maxUploadBytes) {
                        const int8_t v0 = plc_messages::DecodeTable[bytes[i]];
                        const int8_t v1 = plc_messages::DecodeTable[bytes[i + 1]];
                        const int8_t v2 = plc_messages::DecodeTable[bytes[i + 2]];
                        const int8_t v3 = plc_messages::DecodeTable[bytes[i + 3]];
                        // A pad or an invalid character makes the or-ed value negative; the group
                        // is then left to InGroup, which can tell the two apart.
                        if ((v0 | v1 | v2 | v3) < 0) {
                            break;
                        }
                        if (pending + 3 > sizeof(decoded) && !flushDecoded()) {
                            malformed = true;
                            break;
                        }
                        // Four six-bit values make 24 bits: TWFu is 19, 22, 5 and 46, together
                        // 0x4D616E, the bytes 4D, 61 and 6E.
                        const uint32_t word = (uint32_t(v0) << 18) | (uint32_t(v1) << 12) | (uint32_t(v2) << 6) |
                                              uint32_t(v3);
                        decoded[pending] = static_cast<uint8_t>(word >> 16);
                        decoded[pending + 1] = static_cast<uint8_t>(word >> 8);
                        decoded[pending + 2] = static_cast<uint8_t>(word);
                        pending += 3;
                        total += 3;
                        i += 4;
                    }
                    // byte was read at the start position, so the tests below hold just while i
                    // has not moved. After progress the loop comes back to this phase with a fresh
                    // byte.
                    if (i != start || malformed) {
                        break;
                    }
                    // The data may end on a group boundary. Otherwise the group is taken character
                    // by character, which covers padding, bad characters, the last bytes of a
                    // look-ahead and the limit.
                    phase = plc_messages::IsBlank(byte) || byte == io.protocol.FieldDelimiter() ||
                                    byte == io.protocol.EndFirst()
                                ? Phase::After
                                : Phase::InGroup;
                    position = 0;
                    break;
                }
                case Phase::InGroup: {
                    const int8_t value = plc_messages::DecodeTable[byte];
                    // Padding may stand at positions 2 and 3, and a pad at 2 requires one at 3:
                    // TQ== and TWE= pass, T=== and TQ=E do not.
                    if (value == plc_messages::Invalid || (value == plc_messages::Pad && position < 2) ||
                        (position == 3 && group[2] == plc_messages::Pad && value != plc_messages::Pad)) {
                        malformed = true;
                        break;
                    }
                    group[position++] = value;
                    ++i;
                    if (position < 4) {
                        break;
                    }
                    // No pad gives 3 bytes, one pad 2 (TWE=) and two pads 1 (TQ==).
                    const int produced = group[3] != plc_messages::Pad ? 3 : group[2] != plc_messages::Pad ? 2 : 1;
                    total += static_cast<size_t>(produced);
                    if (total > io.limits.maxUploadBytes) {
                        malformed = true;
                        break;
                    }
                    if (pending + 3 > sizeof(decoded) && !flushDecoded()) {
                        malformed = true;
                        break;
                    }
                    const auto v0 = static_cast<uint8_t>(group[0]);
                    const auto v1 = static_cast<uint8_t>(group[1]);
                    decoded[pending++] = static_cast<uint8_t>((v0 << 2) | (v1 >> 4));
                    if (produced > 1) {
                        const auto v2 = static_cast<uint8_t>(group[2]);
                        // The cast drops the bits of v1 already used in the byte before: for TWE=
                        // the values 22 and 4 give 352 | 1 = 353, stored as 0x61.
                        decoded[pending++] = static_cast<uint8_t>((v1 << 4) | (v2 >> 2));
                        if (produced > 2) {
                            decoded[pending++] = static_cast<uint8_t>((v2 << 6) | static_cast<uint8_t>(group[3]));
                        }
                    }
                    // A padded group ends the data.
                    phase = produced == 3 ? Phase::GroupStart : Phase::After;
                    break;
                }
                case Phase::After:
                    if (plc_messages::IsBlank(byte)) {
                        ++i;
                    } else if (byte == io.protocol.FieldDelimiter()) {
                        ++i;
                        done = true;
                    } else if (byte == io.protocol.EndFirst()) {
                        // The end byte is not counted in i, because ReadMessageEnd still has to
                        // read it.
                        done = true;
                    } else {
                        malformed = true;
                    }
                    break;
            }
        }
        // A byte refused for its value is not counted in i. If the message end cuts a group short,
        // its first byte is still unread and Skip finds the end of this message, not of the next.
        io.protocol.Consume(i);
        if (malformed) {
            return plc_messages::Skip(io);
        }
        if (done) {
            // Up to 3072 bytes can still wait in decoded. Trimming is left out for an empty
            // buffer, which is a valid result.
            if (!flushDecoded() || (buffer->Count() > 0 && !buffer->TrimToSize())) {
                return plc_messages::Skip(io);
            }
            data = buffer;
            return AsciiReadOk;
        }
    }
}

#undef PLC_READ

namespace plc_messages {
namespace {

bool Flush(PlcIo& io) { return io.transport.Flush(io.token); }

bool Name(PlcIo& io, const std::string& name) { return io.protocol.WriteString(io.transport, name, io.token); }

// One i32 field, refused when it holds its unset marker.
bool Field(PlcIo& io, int32_t value, int32_t unset = PlcCode::Unset) {
    // A value equal to the marker gives false, which ends the caller's chain with nothing written
    // for this field.
    return value != unset && io.protocol.WriteI32(io.transport, value, io.token);
}

// written is the outcome of the chain, evaluated before the call. When it is false neither message
// end nor flush follows, though earlier fields may already be with the transport.
bool End(PlcIo& io, bool written) { return written && io.protocol.WriteMessageEnd(io.transport, io.token) && Flush(io); }

}  // namespace
}  // namespace plc_messages

// Completes the message without flushing it; WriteCodeReply adds the flush.
bool RemoteConfiguratorServiceBase::WriteNameCodeReply(PlcIo& io, const std::string& name, int32_t code) {
    return plc_messages::Name(io, name) && plc_messages::Field(io, code) &&
           io.protocol.WriteMessageEnd(io.transport, io.token);
}

bool RemoteConfiguratorServiceBase::WriteCodeReply(PlcIo& io, const std::string& name, int32_t code) {
    return WriteNameCodeReply(io, name, code) && plc_messages::Flush(io);
}

bool RemoteConfiguratorServiceBase::WriteContextCodeReply(PlcIo& io, const std::string& name, int32_t code) {
    return WriteCodeReply(io, name, code);
}

// Writes the body without name or message end, so that a caller can frame it. A string gets an
// explicit delimiter in front, whereas WriteI32 is called without one.
bool RemoteConfiguratorServiceBase::WriteBankStatusFields(PlcIo& io, const PlcBankStatus& result) {
    return plc_messages::Field(io, result.returnType) && plc_messages::Field(io, result.status) &&
           io.protocol.WriteFieldDelimiter(io.transport, io.token) &&
           io.protocol.WriteString(io.transport, result.name, io.token);
}

bool RemoteConfiguratorServiceBase::WriteContextStructReply(PlcIo& io, const std::string& name,
                                                            const PlcBankStatus& result) {
    return plc_messages::End(io, plc_messages::Name(io, name) && WriteBankStatusFields(io, result));
}

bool RemoteConfiguratorServiceBase::WriteDeviceStatusReply(PlcIo& io, const std::string& name,
                                                           const PlcDeviceStatus& result) {
    return plc_messages::End(io, plc_messages::Name(io, name) && plc_messages::Field(io, result.returnType) &&
                                     plc_messages::Field(io, result.state, PlcCode::UnsetDeviceState));
}

bool RemoteConfiguratorServiceBase::WriteTaskStatusReply(PlcIo& io, const std::string& name,
                                                         const PlcTaskStatus& result) {
    return plc_messages::End(io, plc_messages::Name(io, name) && plc_messages::Field(io, result.returnType) &&
                                     plc_messages::Field(io, result.reason) && plc_messages::Field(io, result.state));
}

bool RemoteConfiguratorServiceBase::WriteRunningJobReply(PlcIo& io, const std::string& name,
                                                         const PlcRunningJob& result) {
    // The bank number is written as text after an explicit delimiter and bypasses the marker test,
    // so it goes out whatever its value.
    return plc_messages::End(io, plc_messages::Name(io, name) && plc_messages::Field(io, result.returnType) &&
                                     io.protocol.WriteFieldDelimiter(io.transport, io.token) &&
                                     io.protocol.WriteString(io.transport, std::to_string(result.bankId), io.token) &&
                                     plc_messages::Field(io, result.status) &&
                                     io.protocol.WriteFieldDelimiter(io.transport, io.token) &&
                                     io.protocol.WriteString(io.transport, result.name, io.token));
}

bool RemoteConfiguratorServiceBase::WriteFileSizeReply(PlcIo& io, const std::string& name, const PlcFileSize& result) {
    return plc_messages::End(io, plc_messages::Name(io, name) && plc_messages::Field(io, result.returnType) &&
                                     io.protocol.WriteI32(io.transport, result.fileSizeByte, io.token));
}

bool RemoteConfiguratorServiceBase::WriteBinaryReply(PlcIo& io, const std::string& name, const PlcFileData& result) {
    // A null buffer or a negative count is refused after the name and the code are written, but
    // before the delimiter of the data.
    if (!plc_messages::Name(io, name) || !plc_messages::Field(io, result.returnType) || !result.rawData ||
        result.rawData->Count() < 0 || !io.protocol.WriteFieldDelimiter(io.transport, io.token)) {
        return false;
    }
    const uint8_t* bytes = result.rawData->GetBuffer();
    const size_t length = static_cast<size_t>(result.rawData->Count());
    // Groups gathered a page at a time: one transport write per 3 KiB of data.
    char text[4096];
    size_t at = 0;
    while (at < length) {
        // A full chunk is 3072 bytes, a multiple of 3, so padding arises just in the last one:
        // 4000 bytes go as 3072 and 928, and 928 leaves one byte over.
        const size_t chunk = std::min(length - at, sizeof(text) / 4 * 3);
        size_t written = 0;
        size_t i = 0;
        for (; i + 3 <= chunk; i += 3) {
            const uint32_t word = (uint32_t{bytes[at + i]} << 16) | (uint32_t{bytes[at + i + 1]} << 8) |
                                  bytes[at + i + 2];
            // For 4D 61 6E the upper 12 bits are 1238, the pair TW, and the lower ones 366, the
            // pair Fu.
            std::memcpy(text + written, plc_messages::EncodePairs[word >> 12].data(), 2);
            std::memcpy(text + written + 2, plc_messages::EncodePairs[word & 0xFFF].data(), 2);
            written += 4;
        }
        // One or two bytes are left. A missing second byte counts as 0 and its character becomes a
        // pad: 4D alone gives TQ==, 4D 61 gives TWE=.
        if (i < chunk) {
            const uint32_t first = bytes[at + i];
            const uint32_t second = i + 1 < chunk ? bytes[at + i + 1] : 0;
            text[written++] = plc_messages::EncodeAlphabet[first >> 2];
            text[written++] = plc_messages::EncodeAlphabet[((first & 3) << 4) | (second >> 4)];
            text[written++] = i + 1 < chunk ? plc_messages::EncodeAlphabet[(second & 15) << 2] : '=';
            text[written++] = '=';
        }
        // A short write is a failure, since the rest of the page is not sent again.
        if (io.transport.WriteBytes(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(written), io.token) !=
            static_cast<int32_t>(written)) {
            return false;
        }
        at += chunk;
    }
    // Zero bytes of data skip the loop, so the reply ends in an empty field.
    return plc_messages::End(io, true);
}

// Uses WriteI32 directly, so the code is sent even if it equals the unset marker.
bool RemoteConfiguratorServiceBase::WriteExceptionReply(PlcIo& io, const std::string& name, int32_t code) {
    return plc_messages::End(io, plc_messages::Name(io, name) && io.protocol.WriteI32(io.transport, code, io.token));
}

}  // namespace ORK710_NS
