// BytesBuffer: the class library's growable byte array, owning its storage
// or viewing someone else's, with the record encoding's writers and readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ZIDUD.RecordEncoding.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.String.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

class BytesBuffer : public Object, public virtual ICloneable, public virtual IDisposable {
public:
    // Empty, capacity 10.
    BytesBuffer() noexcept;
    // size zero bytes, capacity max(size, 10).
    explicit BytesBuffer(int32_t size) noexcept;
    // Owning, writable copy of other's bytes.
    BytesBuffer(const BytesBuffer& other) noexcept;
    BytesBuffer& operator=(const BytesBuffer&) = delete;
    // Owning copy of count bytes.
    BytesBuffer(const char* bytes, int32_t count) noexcept;
    // View over external memory (capacity -1: the length); never freed by the buffer.
    BytesBuffer(uint8_t* bytes, int32_t length, int32_t capacity) noexcept;
    // View over one byte.
    explicit BytesBuffer(uint8_t& oneByte) noexcept;
    // Ownership 2 borrows the memory; any other value hands it over (freed with free).
    BytesBuffer(uint8_t* bytes, int32_t size, int32_t ownership, bool readOnly) noexcept;
    ~BytesBuffer() override;

    // ---- accessors ----
    int32_t Count() const noexcept { return IsInstanced() ? length_ : -1; }
    int32_t GetLength() const noexcept { return Count(); }
    int32_t GetCapacity() const noexcept { return IsInstanced() ? capacity_ : -1; }
    uint8_t* UnderlyingBuffer() const noexcept { return IsInstanced() ? data_ : nullptr; }
    uint8_t* GetBuffer() const noexcept { return UnderlyingBuffer(); }
    bool IsReadOnly() const noexcept { return IsInstanced() && isReadOnly_; }
    bool OwnsStorage() const noexcept { return ownsStorage_; }
    // Reading form; a dead buffer or a bad index ends in the contract check.
    const uint8_t& operator[](int32_t index) const;
    // Writing form; also refuses a read-only buffer.
    uint8_t& operator[](int32_t index);

    // ---- storage ----
    bool EnsureCapacity(int32_t n) noexcept;
    bool SetCapacity(int32_t n) noexcept;
    bool TrimToSize() noexcept;
    bool Clear() noexcept;
    bool EnlargeToCapacity(int32_t n) noexcept;

    // ---- content ----
    // Shrinks, or grows with zero bytes.
    bool Resize(const int32_t& n) noexcept;
    bool Append(const void* bytes, int32_t count) noexcept;
    bool Insert(int32_t index, const uint8_t& value) noexcept;
    // The four bytes of value in the machine's byte order.
    bool Insert(int32_t index, const uint32_t& value) noexcept;
    bool Insert(int32_t index, const void* bytes, int32_t count) noexcept;
    // Appends text characters start .. end - 1 to destination.
    static void AppendRange(const String& text, const SharedPtr<BytesBuffer>& destination, int32_t start,
                            int32_t end) noexcept;
    // Appends text so that the INI reader gives it back unchanged: leading and
    // trailing blanks, backslashes and the special characters are escaped.
    // False when the buffer is empty, not instanced or refuses the bytes.
    static bool AppendEscaped(const SharedPtr<BytesBuffer>& buffer, std::string_view special,
                              const std::string& text);

    // ---- object ----
    // Same length and bytes; any BytesBuffer (subclasses too) is compared.
    bool Equals(const Object* other) const override;
    // The bytes, control characters by name, others as <XX>.
    std::string ToString() const override;
    void Dispose() override;
    RawPtr Clone() const override;

    // ---- record encoding: writers (append at the end; false when nothing was written) ----
    bool WriteByte(int32_t value) noexcept;
    bool WriteBool(bool value) noexcept;
    bool WriteI16(int16_t value) noexcept;
    bool WriteI32(int32_t value) noexcept;
    bool WriteI64(int64_t value) noexcept;
    bool WriteDouble(double value) noexcept;
    // The bit pattern of the single as a 32-bit word.
    bool WriteFloat(float value) noexcept;
    bool WriteFieldStop() noexcept;
    bool WriteBinary(const std::string& text) noexcept;
    bool WriteBinary(const void* bytes, int32_t count) noexcept;
    // Field header of kind Kind (the header's own type is not used).
    template <TType Kind>
    bool WriteFieldBegin(const FieldHeader& header) noexcept {
        static_assert(Kind != TType::Stop, "the stop byte has no header");
        return WriteFieldHeader(static_cast<uint8_t>(Kind), header.id);
    }
    // Element type and count of the header.
    bool WriteListBegin(const ListHeader& header) noexcept;
    // A list of structures (element type 12).
    bool WriteListBegin(int32_t count) noexcept;
    bool WriteSetBegin(const ListHeader& header) noexcept;
    bool WriteMapBegin(const MapHeader& header) noexcept;
    // Field 1 the version text, field 2 the flags, stop.
    bool WriteVersionRecord(const VersionRecord& record) noexcept;

    // ---- record encoding: readers (position advanced over what was read) ----
    bool ReadFieldBegin(uint64_t& position, FieldHeader& header) const noexcept;
    bool ReadByte(uint64_t& position, int8_t& value) const noexcept;
    // Only the byte 1 is true.
    bool ReadBool(uint64_t& position, bool& value) const noexcept;
    bool ReadI16(uint64_t& position, int16_t& value) const noexcept;
    bool ReadI32(uint64_t& position, int32_t& value) const noexcept;
    bool ReadI64(uint64_t& position, int64_t& value) const noexcept;
    bool ReadDouble(uint64_t& position, double& value) const noexcept;
    bool ReadFloat(uint64_t& position, float& value) const noexcept;
    bool ReadListBegin(uint64_t& position, ListHeader& header) const noexcept;
    bool ReadSetBegin(uint64_t& position, ListHeader& header) const noexcept;
    bool ReadMapBegin(uint64_t& position, MapHeader& header) const noexcept;
    bool ReadBinary(uint64_t& position, std::string& text) const noexcept;
    // Steps over one value of the type; nesting deeper than RecordMaxSkipDepth fails.
    bool Skip(uint64_t& position, int32_t type) const noexcept;

    // Structure readers: fields recognised by id; others skipped.
    bool ReadStringStruct(uint64_t& position, std::string& text) const noexcept;
    bool ReadStringStructField2(uint64_t& position, std::string& text) const noexcept;
    bool ReadI32Struct(uint64_t& position, int64_t& value) const noexcept;
    bool ReadBoolStruct(uint64_t& position, bool& value) const noexcept;
    // Missing flags take the defaults' flags.
    bool ReadFlagsRecord(uint64_t& position, FlagsRecord& flags, const FlagsRecord& defaults) const noexcept;
    // Without defaults all three flags must be present.
    bool ReadFlagsRecord(uint64_t& position, FlagsRecord& flags) const noexcept;
    bool ReadVersionRecord(uint64_t& position, VersionRecord& record, const VersionRecord& defaults) const noexcept;

protected:
    bool Reallocate(int32_t n) noexcept;

private:
    void SetPrintableSet();
    bool IsAValidIndex(int32_t index) const noexcept { return index >= 0 && index < length_; }
    // Owned storage of capacity bytes holding length bytes: a copy of bytes,
    // or zeros without them; the spare storage is zeroed.
    bool AllocateOwned(int32_t length, int32_t capacity, const uint8_t* bytes = nullptr) noexcept;
    // Appends count bytes at the end with exact growth (the writers' rule).
    bool AppendExact(const uint8_t* bytes, int32_t count) noexcept;
    bool AppendExact2(const uint8_t* head, int32_t headCount, const uint8_t* body, int32_t bodyCount) noexcept;
    bool WriteFieldHeader(uint8_t type, int16_t id) noexcept;
    bool Has(uint64_t position, uint64_t count) const noexcept;
    // Reads a big-endian integer of sizeof(T) bytes; the position moves only on success.
    template <class T>
    bool ReadBigEndian(uint64_t& position, T& value) const noexcept;
    bool SkipValue(uint64_t& position, int32_t type, int depth) const noexcept;
    bool ReadStringField(uint64_t& position, int16_t fieldId, std::string& text) const noexcept;
    // Reads a structure up to its stop byte, keeping the one field fieldId read by
    // read and skipping the others; value changes only when the field was present.
    template <class Field, class Value>
    bool ReadOneFieldStruct(uint64_t& position, int16_t fieldId,
                            bool (BytesBuffer::*read)(uint64_t&, Field&) const noexcept,
                            Value& value) const noexcept;
    bool ReadFlags(uint64_t& position, FlagsRecord& flags, const FlagsRecord* defaults) const noexcept;

    uint8_t* data_ = nullptr;
    int32_t capacity_ = 0;
    int32_t length_ = 0;
    bool isReadOnly_ = false;
    bool ownsStorage_ = true;
    float growthFactor_ = 1.0f;
    int32_t initialCapacity_ = 0;
    std::string_view printable_;
    int32_t constructionState_ = 0;
};

}  // namespace VivedOzuzoveDezezazudNs
