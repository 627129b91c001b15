// The line-oriented text protocol of the PLC port. A message is a token (the
// mnemonic), then fields each introduced by the field delimiter, then the
// two-byte message end. A backslash makes the next byte literal; unescaped
// blanks (space, tab) around a token are not part of it; an unescaped field
// delimiter or first end byte ends a token and stays unread.
//
// Readers answer AsciiReadOk (0), AsciiMalformed (1: the rest of the message,
// up to and including its end, has been consumed) or AsciiInputEnded (2: the
// transport failed or ended). Writers answer true when the transport took
// every byte.
//
// The protocol reads ahead from the transport in page-sized chunks into its
// own look-ahead buffer: it is the connection's only reader, and bytes beyond
// the current message stay there for the next one. One object per
// connection, used by one thread; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Thrift.Transport.hpp"
#include "ZIDUD.String.hpp"

namespace Thrift {
namespace Protocol {

using Transport::TTransport;
using VivedOzuzoveDezezazudNs::WaitToken;

inline constexpr int32_t AsciiReadOk = 0;
inline constexpr int32_t AsciiMalformed = 1;
inline constexpr int32_t AsciiInputEnded = 2;

// The header of one PLC message: the mnemonic as read (unescaped, blanks
// trimmed) and the message type (1, a call, for every request).
struct TAsciiMessage {
    std::string name;
    int32_t type = 0;
};

class TAsciiProtocol {
public:
    // A token longer than this is malformed: nothing a peer sends makes a
    // reader hold more. The PLC port gives its own setting.
    static constexpr size_t DefaultMaxTokenLength = 4096;
    // Bytes asked of the transport per read ahead.
    static constexpr size_t ReadAheadSize = 4096;

    TAsciiProtocol(uint8_t fieldDelimiter = ';', uint8_t endFirst = '\r', uint8_t endSecond = '\n',
                   size_t maxTokenLength = DefaultMaxTokenLength);

    uint8_t FieldDelimiter() const noexcept { return fieldDelimiter_; }
    uint8_t EndFirst() const noexcept { return endFirst_; }
    uint8_t EndSecond() const noexcept { return endSecond_; }
    size_t MaxTokenLength() const noexcept { return maxTokenLength_; }
    // Bytes received and not consumed yet.
    size_t LookAheadSize() const noexcept { return tail_ - head_; }

    // ---- readers ----
    // The next byte, not consumed; false when the input ended.
    bool PeekChar(TTransport& transport, uint8_t& value, WaitToken* token) {
        if (head_ == tail_ && !Fill(transport, 1, token)) {
            return false;
        }
        value = buffer_[head_];
        return true;
    }
    // The next byte, consumed.
    bool ReadChar(TTransport& transport, uint8_t& value, WaitToken* token) {
        if (!PeekChar(transport, value, token)) {
            return false;
        }
        ++head_;
        return true;
    }
    // The byte at index (0: the next one), not consumed.
    bool PeekAt(TTransport& transport, size_t index, uint8_t& value, WaitToken* token);
    // The bytes already received (at least one, reading when none is), not
    // consumed; null when the input ended. Consume takes count of them.
    const uint8_t* PeekAvailable(TTransport& transport, size_t& count, WaitToken* token);
    void Consume(size_t count) noexcept { head_ += count <= tail_ - head_ ? count : tail_ - head_; }

    // One token into value: AsciiReadOk (the byte that ended it stays
    // unread), AsciiInputEnded (value holds what was read, untrimmed), or
    // AsciiMalformed when it grew past MaxTokenLength (value holds the first
    // MaxTokenLength bytes; the message has been skipped).
    int32_t ReadToken(TTransport& transport, std::string& value, WaitToken* token);
    // The same into the class library's string (not instanced: AsciiInputEnded).
    int32_t ReadToken(TTransport& transport, VivedOzuzoveDezezazudNs::String& value, WaitToken* token);
    // Up to and including the next message end; false when the input ended first.
    bool SkipToMessageEnd(TTransport& transport, WaitToken* token);
    // The message end as the next two bytes: AsciiReadOk; otherwise the
    // message is skipped to its end (AsciiMalformed, or AsciiInputEnded).
    int32_t ReadMessageEnd(TTransport& transport, WaitToken* token);
    // A token as a decimal number: optional white space and sign, digits,
    // anything after them ignored ("12x" is 12). No digits, or a value
    // outside the type's range, is malformed. value is written only on AsciiReadOk.
    int32_t ReadI16(TTransport& transport, int16_t& value, WaitToken* token);
    int32_t ReadI32(TTransport& transport, int32_t& value, WaitToken* token);
    // A token converted as a number that must be exactly 0 (false) or 1 (true).
    int32_t ReadBool(TTransport& transport, bool& value, WaitToken* token);

    // ---- writers ----
    // A token with escapes (no field delimiter before it): leading and
    // trailing blanks, the field delimiter, both end bytes, the backslash,
    // the control bytes (but an inner tab), DEL and every byte that is not
    // part of a well-formed UTF-8 sequence get a backslash, so that the
    // token reads back as it was. Empty: nothing, true.
    bool WriteString(TTransport& transport, const std::string& value, WaitToken* token);
    bool WriteString(TTransport& transport, const VivedOzuzoveDezezazudNs::String& value, WaitToken* token);
    // The field delimiter as one byte.
    bool WriteFieldDelimiter(TTransport& transport, WaitToken* token);
    // The field delimiter, then the value's 32-bit pattern as unsigned decimal.
    bool WriteI32(TTransport& transport, int32_t value, WaitToken* token);
    bool WriteMessageEnd(TTransport& transport, WaitToken* token);

    // The conversion of ReadI16 and ReadI32 on a token's text: true with the
    // value when digits were found and the value lies in [minimum, maximum].
    static bool ParseDecimal(const std::string& text, int64_t minimum, int64_t maximum, int64_t& value);

private:
    // Reads until at least count bytes are buffered; false when the input ended.
    bool Fill(TTransport& transport, size_t count, WaitToken* token);
    int32_t ReadNumber(TTransport& transport, int64_t minimum, int64_t maximum, int64_t& value, WaitToken* token);
    template <class T>
    int32_t ReadInteger(TTransport& transport, T& value, WaitToken* token);
    int32_t Skipped(TTransport& transport, WaitToken* token) {
        return SkipToMessageEnd(transport, token) ? AsciiMalformed : AsciiInputEnded;
    }

    const uint8_t fieldDelimiter_;
    const uint8_t endFirst_;
    const uint8_t endSecond_;
    const size_t maxTokenLength_;
    // The look-ahead: bytes [head_, tail_) of buffer_ are received and not consumed.
    std::vector<uint8_t> buffer_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

}  // namespace Protocol
}  // namespace Thrift
