/*
 * Reads and writes messages of text fields over a TTransport, with one byte between fields, a
 * two-byte end mark, and a backslash before bytes to be taken literally. Input passes through
 * buffer_, where head_ to tail_ bounds the bytes received but not yet consumed. Fill reads ahead,
 * so the buffer may already hold the start of the next message, and one object has to stay with
 * one transport. The token and number readers stop in front of a delimiter or end byte and leave
 * it unread. Unacceptable input goes to Skipped; a transport that yields no more bytes gives
 * AsciiInputEnded.
 */
#include "Thrift.AsciiProtocol.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Thrift {
namespace Protocol {

namespace ascii_protocol {
namespace {

bool IsBlank(uint8_t byte) { return byte == ' ' || byte == '\t'; }

// ASCII bytes no peer should receive raw in a token: the control bytes but
// the tab (a blank), and DEL.
bool IsControl(uint8_t byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7f; }

// White space as the C conversions skip it before a number.
bool IsSpace(uint8_t byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

// A short write counts as failure. An empty run succeeds without reaching the transport, which
// lets WriteString pass a plain run of no bytes.
bool WriteAll(TTransport& transport, const uint8_t* bytes, size_t count, WaitToken* token) {
    if (count == 0) {
        return true;
    }
    return transport.WriteBytes(bytes, static_cast<int32_t>(count), token) == static_cast<int32_t>(count);
}

}  // namespace
}  // namespace ascii_protocol

TAsciiProtocol::TAsciiProtocol(uint8_t fieldDelimiter, uint8_t endFirst, uint8_t endSecond, size_t maxTokenLength)
    : fieldDelimiter_(fieldDelimiter), endFirst_(endFirst), endSecond_(endSecond), maxTokenLength_(maxTokenLength) {}

// Returns true once at least count unread bytes lie in one piece from head_ on. On failure the
// bytes gathered so far stay unread in the buffer.
bool TAsciiProtocol::Fill(TTransport& transport, size_t count, WaitToken* token) {
    while (tail_ - head_ < count) {
        const size_t capacity = std::max(ReadAheadSize, count);
        if (buffer_.size() < capacity) {
            buffer_.resize(capacity);
        }
        // Without this move a full buffer would ask the transport for zero bytes, and a late head_
        // would leave too little room for count bytes in one piece.
        if (tail_ == buffer_.size() || buffer_.size() - head_ < count) {
            // Unread bytes to the front; the buffer never grows past capacity.
            std::memmove(buffer_.data(), buffer_.data() + head_, tail_ - head_);
            tail_ -= head_;
            head_ = 0;
        }
        const int32_t got =
            transport.ReadBytes(buffer_.data() + tail_, static_cast<int32_t>(buffer_.size() - tail_), token);
        if (got <= 0) {
            return false;
        }
        tail_ += static_cast<size_t>(got);
    }
    return true;
}

// The index counts from head_ and nothing is consumed, so looking at index 1 needs two unread
// bytes.
bool TAsciiProtocol::PeekAt(TTransport& transport, size_t index, uint8_t& value, WaitToken* token) {
    if (tail_ - head_ <= index && !Fill(transport, index + 1, token)) {
        return false;
    }
    value = buffer_[head_ + index];
    return true;
}

// The pointer holds only until the next Fill, which may resize the buffer or move its bytes.
const uint8_t* TAsciiProtocol::PeekAvailable(TTransport& transport, size_t& count, WaitToken* token) {
    if (head_ == tail_ && !Fill(transport, 1, token)) {
        count = 0;
        return nullptr;
    }
    count = tail_ - head_;
    return buffer_.data() + head_;
}

// Strips unescaped blanks at both ends and keeps those inside. For "  a b  " before a delimiter,
// the blank after a sets trailStart to 1, b clears it, the next blank sets it to 3, and the final
// resize to 3 leaves "a b". If the input ends early, value holds the part read so far.
int32_t TAsciiProtocol::ReadToken(TTransport& transport, std::string& value, WaitToken* token) {
    value.clear();
    bool escaped = false;
    bool leading = true;
    size_t trailStart = std::string::npos;
    for (;;) {
        uint8_t byte = 0;
        if (!PeekChar(transport, byte, token)) {
            return AsciiInputEnded;
        }
        if (escaped) {
            value.push_back(static_cast<char>(byte));
            escaped = false;
            leading = false;
            trailStart = std::string::npos;
        } else if (byte == '\\') {
            // Blanks before an escape now lie inside the token, so they are kept. As this test
            // precedes the delimiter test, a backslash is never seen as a delimiter.
            escaped = true;
            leading = false;
            trailStart = std::string::npos;
        } else if (byte == fieldDelimiter_ || byte == endFirst_) {
            if (trailStart != std::string::npos) {
                value.resize(trailStart);
            }
            return AsciiReadOk;
        } else if (ascii_protocol::IsBlank(byte)) {
            if (!leading) {
                if (trailStart == std::string::npos) {
                    trailStart = value.size();
                }
                value.push_back(static_cast<char>(byte));
            }
        } else {
            value.push_back(static_cast<char>(byte));
            leading = false;
            trailStart = std::string::npos;
        }
        ++head_;
        // Trailing blanks count until they are cut: with a limit of 3, "abc" followed by one blank
        // reaches 4 and is refused.
        if (value.size() > maxTokenLength_) {
            value.resize(maxTokenLength_);
            return Skipped(transport, token);
        }
    }
}

// The value is replaced whatever the result, and a String that is not instanced is reported as
// ended input.
int32_t TAsciiProtocol::ReadToken(TTransport& transport, VivedOzuzoveDezezazudNs::String& value, WaitToken* token) {
    std::string text;
    const int32_t read = ReadToken(transport, text, token);
    value = VivedOzuzoveDezezazudNs::String(text);
    return value.IsInstanced() ? read : AsciiInputEnded;
}

// Discards everything through the next end pair and keeps what follows it buffered. Escapes need
// no decoding here: WriteString puts a backslash before each end byte, so an end pair inside a
// value it wrote never appears as two adjacent bytes.
bool TAsciiProtocol::SkipToMessageEnd(TTransport& transport, WaitToken* token) {
    for (;;) {
        size_t count = 0;
        const uint8_t* bytes = PeekAvailable(transport, count, token);
        if (bytes == nullptr) {
            return false;
        }
        const void* found = std::memchr(bytes, endFirst_, count);
        if (found == nullptr) {
            Consume(count);
            continue;
        }
        Consume(static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes));
        uint8_t second = 0;
        if (!PeekAt(transport, 1, second, token)) {
            return false;
        }
        // On a mismatch only the first byte goes, since the second may itself begin the end pair:
        // in "first first second" the pair starts at the second byte.
        Consume(second == endSecond_ ? 2 : 1);
        if (second == endSecond_) {
            return true;
        }
    }
}

// Nothing is consumed unless both end bytes match, so Skipped still sees every byte that was
// looked at here.
int32_t TAsciiProtocol::ReadMessageEnd(TTransport& transport, WaitToken* token) {
    uint8_t first = 0;
    if (!PeekChar(transport, first, token)) {
        return AsciiInputEnded;
    }
    if (first == endFirst_) {
        uint8_t second = 0;
        if (!PeekAt(transport, 1, second, token)) {
            return AsciiInputEnded;
        }
        if (second == endSecond_) {
            Consume(2);
            return AsciiReadOk;
        }
    }
    return Skipped(transport, token);
}

// Takes optional white space, one optional sign and then digits, ignoring whatever follows them:
// "12x" gives 12. Text without a digit, such as an empty token or a lone "-", fails, and value is
// written only on success.
bool TAsciiProtocol::ParseDecimal(const std::string& text, int64_t minimum, int64_t maximum, int64_t& value) {
    size_t i = 0;
    while (i < text.size() && ascii_protocol::IsSpace(static_cast<uint8_t>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t digitsStart = i;
    // Held below a bound well past every range asked for, so that a long
    // run of digits neither overflows nor passes as in range.
    constexpr int64_t Ceiling = int64_t{1} << 40;
    int64_t magnitude = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // At the ceiling, about 1.1e12, one more step reaches about 1.1e13, well within int64_t,
        // and is cut back to the ceiling. A longer run of digits therefore stays there and fails
        // the range check.
        magnitude = std::min(Ceiling, magnitude * 10 + (text[i] - '0'));
        ++i;
    }
    if (i == digitsStart) {
        return false;
    }
    const int64_t converted = negative ? -magnitude : magnitude;
    if (converted < minimum || converted > maximum) {
        return false;
    }
    value = converted;
    return true;
}

int32_t TAsciiProtocol::ReadNumber(TTransport& transport, int64_t minimum, int64_t maximum, int64_t& value,
                                   WaitToken* token) {
    std::string text;
    const int32_t read = ReadToken(transport, text, token);
    if (read != AsciiReadOk) {
        return read;
    }
    if (!ParseDecimal(text, minimum, maximum, value)) {
        return Skipped(transport, token);
    }
    return AsciiReadOk;
}

// The limits of T are the accepted range, so the cast loses nothing. On any other result value
// keeps its old content.
template <class T>
int32_t TAsciiProtocol::ReadInteger(TTransport& transport, T& value, WaitToken* token) {
    int64_t number = 0;
    const int32_t read = ReadNumber(transport, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), number,
                                    token);
    if (read == AsciiReadOk) {
        value = static_cast<T>(number);
    }
    return read;
}

int32_t TAsciiProtocol::ReadI16(TTransport& transport, int16_t& value, WaitToken* token) {
    return ReadInteger(transport, value, token);
}

int32_t TAsciiProtocol::ReadI32(TTransport& transport, int32_t& value, WaitToken* token) {
    return ReadInteger(transport, value, token);
}

int32_t TAsciiProtocol::ReadBool(TTransport& transport, bool& value, WaitToken* token) {
    int64_t number = 0;
    // Numbers, not words, are accepted: "1" is true, "0" is false, and "2" or "true" goes to
    // Skipped.
    const int32_t read = ReadNumber(transport, 0, 1, number, token);
    if (read == AsciiReadOk) {
        value = number == 1;
    }
    return read;
}

// Writes the value so that ReadToken gives it back: blanks at either end are escaped because they
// would be stripped, while blanks inside go out plain. An empty value writes nothing, and the
// caller writes the delimiter.
bool TAsciiProtocol::WriteString(TTransport& transport, const std::string& value, WaitToken* token) {
    using namespace ascii_protocol;
    const size_t n = value.size();
    if (n == 0) {
        return true;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    size_t lead = 0;
    while (lead < n && IsBlank(bytes[lead])) {
        ++lead;
    }
    size_t tail = n;
    while (tail > lead && IsBlank(bytes[tail - 1])) {
        --tail;
    }
    if (lead == n) {
        // The value is all blanks, so the leading run covers it whole and the later steps find
        // nothing left to write.
        tail = 0;
    }
    std::string escapes;
    auto escapedRun = [&](size_t from, size_t to) {
        escapes.clear();
        for (size_t i = from; i < to; ++i) {
            escapes.push_back('\\');
            escapes.push_back(static_cast<char>(bytes[i]));
        }
        return WriteAll(transport, reinterpret_cast<const uint8_t*>(escapes.data()), escapes.size(), token);
    };
    if (lead > 0 && !escapedRun(0, lead)) {
        return false;
    }
    // Plain runs straight from the string, escaped runs gathered.
    size_t plainStart = lead;
    // The loop takes a non-empty escapes to mean that an escaped run is open, so what the leading
    // blanks left there must go first.
    escapes.clear();
    for (size_t i = lead; i < tail; ++i) {
        const uint8_t byte = bytes[i];
        // A whole UTF-8 sequence is plain text; any other byte from 0x80 up is escaped.
        const size_t sequence = byte < 0x80 ? 1 : VivedOzuzoveDezezazudNs::Utf8SequenceLength(bytes + i, tail - i);
        const bool special = byte == fieldDelimiter_ || byte == endFirst_ || byte == endSecond_ || byte == '\\' ||
                             IsControl(byte) || sequence == 0;
        // The loop moves on by one byte at least, whatever the reader says.
        const size_t step = sequence > 0 ? sequence : 1;
        if (special) {
            // The first special byte after plain text sends that text out; adjacent special bytes
            // only add to the gathered run. With ';' as the delimiter, "a;;b" goes out as "a",
            // "\;\;" and "b".
            if (escapes.empty() && !WriteAll(transport, bytes + plainStart, i - plainStart, token)) {
                return false;
            }
            escapes.push_back('\\');
            escapes.push_back(static_cast<char>(byte));
            plainStart = i + 1;
        } else {
            if (!escapes.empty()) {
                if (!WriteAll(transport, reinterpret_cast<const uint8_t*>(escapes.data()), escapes.size(), token)) {
                    return false;
                }
                escapes.clear();
                plainStart = i;
            }
            // Jumps over the rest of a multi-byte sequence, whose later bytes would be escaped if
            // examined alone.
            i += step - 1;
        }
    }
    if (!escapes.empty()) {
        if (!WriteAll(transport, reinterpret_cast<const uint8_t*>(escapes.data()), escapes.size(), token)) {
            return false;
        }
    } else if (tail > plainStart && !WriteAll(transport, bytes + plainStart, tail - plainStart, token)) {
        return false;
    }
    if (tail > lead && tail < n) {
        return escapedRun(tail, n);
    }
    return true;
}

bool TAsciiProtocol::WriteString(TTransport& transport, const VivedOzuzoveDezezazudNs::String& value,
                                 WaitToken* token) {
    const int32_t length = value.Length();
    // A negative length becomes zero before the cast, which would otherwise turn it into a huge
    // count.
    return WriteString(transport, std::string(value.GetBuffer(), length > 0 ? static_cast<size_t>(length) : 0), token);
}

bool TAsciiProtocol::WriteFieldDelimiter(TTransport& transport, WaitToken* token) {
    return transport.WriteBytes(&fieldDelimiter_, 1, token) == 1;
}

bool TAsciiProtocol::WriteI32(TTransport& transport, int32_t value, WaitToken* token) {
    // The number brings its own delimiter, unlike WriteString, so a caller that also wrote one
    // would add an empty field.
    if (!WriteFieldDelimiter(transport, token)) {
        return false;
    }
    return WriteString(transport, std::to_string(static_cast<uint32_t>(value)), token);
}

bool TAsciiProtocol::WriteMessageEnd(TTransport& transport, WaitToken* token) {
    // Both bytes go in one write, and a write that takes only one of them is a failure.
    const uint8_t end[2] = {endFirst_, endSecond_};
    return transport.WriteBytes(end, 2, token) == 2;
}

}  // namespace Protocol
}  // namespace Thrift
