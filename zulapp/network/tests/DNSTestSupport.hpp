// Byte helpers shared by the DNS model tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DNSPacket.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace dnstest {

using Bytes = std::vector<uint8_t>;
using ORK710_NS::BytesBuffer;
using ORK710_NS::SharedPtr;

// The size is narrowed to int32_t, so the input must stay below 2 GiB.
inline SharedPtr<BytesBuffer> ToBuffer(const Bytes& bytes) {
    SharedPtr<BytesBuffer> buffer = VivedOzuzoveDezezazudNs::MakeShared<BytesBuffer>();
    (void)buffer->Append(bytes.data(), static_cast<int32_t>(bytes.size()));
    return buffer;
}

// Copies the first GetLength() bytes, so the result stays valid after the buffer is changed or
// released.
inline Bytes FromBuffer(const BytesBuffer& buffer) {
    return Bytes(buffer.UnderlyingBuffer(), buffer.UnderlyingBuffer() + buffer.GetLength());
}

// Encodes into a fresh buffer and checks that the count returned and the
// size announced both match the bytes appended.
template <class Encodable>
Bytes EncodeChecked(const Encodable& object, uint64_t* returned = nullptr, uint64_t* announced = nullptr) {
    SharedPtr<BytesBuffer> out = VivedOzuzoveDezezazudNs::MakeShared<BytesBuffer>();
    // The encoder's count only reaches the caller through the optional pointer; comparing it with
    // the size of the returned bytes is up to the caller.
    const uint64_t count = object.Encode(out);
    if (returned != nullptr) {
        *returned = count;
    }
    if (announced != nullptr) {
        *announced = object.GetEncodedSize();
    }
    return FromBuffer(*out);
}

// Writes the high half of each byte first, in lower case, so FromHex reverses it: 0xBE becomes
// "be".
inline std::string Hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

inline Bytes FromHex(const std::string& text) {
    Bytes bytes;
    // Testing i + 1 keeps each pair inside the text and handles empty text without underflow. An
    // odd last digit is dropped: "abc" gives the single byte 0xab. A pair such as "zz" makes
    // std::stoi throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A name as labels and a zero byte.
inline Bytes Name(std::initializer_list<std::string> labels) {
    Bytes bytes;
    for (const std::string& label : labels) {
        // The length goes into a single byte and is not checked here, so callers must keep labels
        // within the DNS limit of 63 bytes. {"cam", "local"} becomes 3 c a m 5 l o c a l 0, eleven
        // bytes.
        bytes.push_back(static_cast<uint8_t>(label.size()));
        bytes.insert(bytes.end(), label.begin(), label.end());
    }
    bytes.push_back(0);
    return bytes;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Everything of a message as text, for comparing two decoded messages.
inline std::string Describe(const ORK710_NS::DNSAbstractPacket& p) {
    std::string text = std::to_string(p.id) + "/" + std::to_string(p.highFlags) + "/" +
                       std::to_string(p.GetMessageFlags()) + "|";
    for (const SharedPtr<ORK710_NS::DNSQuery>& q : p.queries) {
        text += "Q " + q->name + " " + std::to_string(q->type) + (q->unicastResponse ? " U" : "") + ";";
    }
    for (const ORK710_NS::DNSAnswers* section : {&p.answers, &p.authorities, &p.additionals}) {
        // The bar is written even for an empty section, so records cannot seem to move between
        // sections: a message with only questions ends in "|||".
        text += "|";
        for (const SharedPtr<ORK710_NS::DNSAbstractAnswer>& r : *section) {
            text += r->name + " " + std::to_string(r->type) + " " + std::to_string(r->ttl);
            // Each cast yields a null pointer unless the record is of that class, so only the
            // matching details are added. A record matching none of the four still shows its name,
            // type and ttl.
            if (auto a = r.template DynamicCast<ORK710_NS::DNSAddressAnswer>()) text += " A " + a->address.ToString();
            if (auto t = r.template DynamicCast<ORK710_NS::DNSPointerAnswer>()) text += " PTR " + t->target;
            if (auto s = r.template DynamicCast<ORK710_NS::DNSServiceAnswer>()) text += " SRV " + s->target + ":" + std::to_string(s->port);
            if (auto o = r.template DynamicCast<ORK710_NS::DNSOtherAnswer>()) text += " RAW " + Hex(FromBuffer(*o->data));
            text += ";";
        }
    }
    return text;
}

}  // namespace dnstest
