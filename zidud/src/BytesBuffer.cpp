// BytesBuffer: storage, content and object operations.
#include "ZIDUD.BytesBuffer.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace VivedOzuzoveDezezazudNs {

namespace bytes_buffer {
namespace {
constexpr const char* BufferModule = "references/VivedOzuzoveDezezazud/sources/BytesBuffer";
// Smallest capacity the allocating constructors ask for, and what SetCapacity falls back to for
// zero or a negative request. Reallocate does not enforce it, so TrimToSize can still go below it.
constexpr int32_t MinimumCapacity = 10;
// Stored in constructionState_ once a constructor has set up its storage; Dispose frees nothing
// unless it finds this value.
constexpr int32_t Constructed = 2;

constexpr const char* PrintableSet =
    "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// Indexed directly by byte value in ToString, so the order matters and there must be one entry for
// each value from 0x00 to 0x1F. ControlNames[10], for example, is LF.
constexpr const char* ControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                          "BS",  "TAB", "LF",  "VT",  "NP",  "CR",  "SO",  "SI",
                                          "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                          "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

int32_t MaxOf(int32_t a, int32_t b) noexcept {
    return a > b ? a : b;
}
}  // namespace
}  // namespace bytes_buffer

// ---------------------------------------------------------------- construction

void BytesBuffer::SetPrintableSet() {
    printable_ = bytes_buffer::PrintableSet;
}

// Meant for constructors: data_ is overwritten without being freed, so calling this on a live
// buffer would leak its storage. The capacity must be at least the length, or the copy and the
// zeroing of the spare part would run out of bounds. Failure leaves instanced_ at 0 instead of
// throwing.
bool BytesBuffer::AllocateOwned(int32_t length, int32_t capacity, const uint8_t* bytes) noexcept {
    // These fields must be set before Reallocate runs, because it reads the old capacity, the
    // length and both storage flags to decide what to do.
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    ownsStorage_ = true;
    isReadOnly_ = false;
    if (bytes != nullptr) {
        // The content is copied in once, not zero-filled first; only the
        // spare storage after it is zeroed.
        data_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
        if (data_ == nullptr) {
            instanced_ = 0;
            return false;
        }
        capacity_ = capacity;
        if (length > 0) {
            std::memcpy(data_, bytes, static_cast<size_t>(length));
        }
        std::memset(data_ + length, 0, static_cast<size_t>(capacity - length));
    } else if (!Reallocate(capacity)) {
        instanced_ = 0;
        return false;
    }
    // Set after the allocation, so a failed one leaves a length of 0 with no storage behind it.
    length_ = length;
    initialCapacity_ = capacity;
    constructionState_ = bytes_buffer::Constructed;
    return true;
}

BytesBuffer::BytesBuffer() noexcept {
    SetPrintableSet();
    AllocateOwned(0, bytes_buffer::MinimumCapacity);
}

// The content starts as size zero bytes, since a null source sends AllocateOwned through
// Reallocate, which clears new storage. A size of 3 gives length 3 and capacity 10; a size of 25
// gives 25 for both.
BytesBuffer::BytesBuffer(int32_t size) noexcept {
    SetPrintableSet();
    if (size < 0) {
        instanced_ = 0;
        return;
    }
    AllocateOwned(size, bytes_buffer::MaxOf(size, bytes_buffer::MinimumCapacity));
}

// The copy owns its storage and is writable, even when the source is a view or read-only. Its
// capacity follows the length of the source, not the source's capacity.
BytesBuffer::BytesBuffer(const BytesBuffer& other) noexcept : ICloneable(), IDisposable(), Object() {
    SetPrintableSet();
    if (!other.IsInstanced()) {
        instanced_ = 0;
        return;
    }
    AllocateOwned(other.length_, bytes_buffer::MaxOf(other.length_, bytes_buffer::MinimumCapacity),
                  other.length_ > 0 ? other.data_ : nullptr);
}

BytesBuffer::BytesBuffer(const char* bytes, int32_t count) noexcept {
    SetPrintableSet();
    if (bytes == nullptr || count < 0) {
        instanced_ = 0;
        return;
    }
    AllocateOwned(count, bytes_buffer::MaxOf(count, bytes_buffer::MinimumCapacity),
                  count > 0 ? reinterpret_cast<const uint8_t*>(bytes) : nullptr);
}

// Wraps the caller's memory without copying or owning it, so that memory must outlive the buffer.
// A capacity of -1 means the same as the length. An empty view is accepted if it has spare
// capacity, for instance length 0 with capacity 8, which Append can then fill but not outgrow.
BytesBuffer::BytesBuffer(uint8_t* bytes, int32_t length, int32_t capacity) noexcept {
    SetPrintableSet();
    if (capacity == -1) {
        capacity = length;
    }
    // A view must hold its length: a capacity below it would let readers run past the memory.
    if (bytes == nullptr || length < 0 || capacity < length || (length == 0 && capacity == 0)) {
        instanced_ = 0;
        return;
    }
    data_ = bytes;
    length_ = length;
    capacity_ = capacity;
    initialCapacity_ = capacity;
    ownsStorage_ = false;
    constructionState_ = bytes_buffer::Constructed;
}

// A one-byte view: writes through the buffer change the caller's variable.
BytesBuffer::BytesBuffer(uint8_t& oneByte) noexcept : BytesBuffer(&oneByte, 1, 1) {}

// Adopts existing memory. Unless ownership is 2, the buffer later passes the pointer to std::free
// or std::realloc, so it must come from the malloc family. Being read-only blocks changes but not
// the release in Dispose.
BytesBuffer::BytesBuffer(uint8_t* bytes, int32_t size, int32_t ownership, bool readOnly) noexcept {
    SetPrintableSet();
    if (bytes == nullptr || size < 0) {
        instanced_ = 0;
        return;
    }
    data_ = bytes;
    length_ = size;
    capacity_ = size;
    initialCapacity_ = size;
    isReadOnly_ = readOnly;
    ownsStorage_ = ownership != 2;
    constructionState_ = bytes_buffer::Constructed;
}

BytesBuffer::~BytesBuffer() {
    if (IsInstanced()) {
        Dispose();
    }
}

// The release has to come first, because it depends on the ownership flag and pointer that the
// following lines reset. A second call finds data_ null and frees nothing.
void BytesBuffer::Dispose() {
    if (constructionState_ == bytes_buffer::Constructed && ownsStorage_ && data_ != nullptr) {
        std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    isReadOnly_ = false;
    ownsStorage_ = true;
    growthFactor_ = 0.0f;
    initialCapacity_ = 0;
    SetPrintableSet();
    instanced_ = 0;
}

// ---------------------------------------------------------------- accessors

const uint8_t& BytesBuffer::operator[](int32_t index) const {
    if (!IsInstanced()) {
        RaiseConditionViolation("likely(IsInstanced())", bytes_buffer::BufferModule, __LINE__);
    }
    if (!IsAValidIndex(index)) {
        RaiseConditionViolation("isAValidIndex(index)", bytes_buffer::BufferModule, __LINE__);
    }
    return data_[index];
}

// Hands out a writable reference, so a read-only buffer is refused here even if the caller just
// wants to read; the const overload serves that case. The reference goes stale once the storage is
// reallocated.
uint8_t& BytesBuffer::operator[](int32_t index) {
    using namespace bytes_buffer;
    if (!IsInstanced()) {
        RaiseConditionViolation("likely(IsInstanced())", BufferModule, __LINE__);
    }
    if (!IsAValidIndex(index)) {
        RaiseConditionViolation("isAValidIndex(index)", BufferModule, __LINE__);
    }
    if (isReadOnly_) {
        RaiseConditionViolation("!isReadOnly_", BufferModule, __LINE__);
    }
    return data_[index];
}

// ---------------------------------------------------------------- storage

bool BytesBuffer::Reallocate(int32_t n) noexcept {
    // Storage that is borrowed or read-only cannot be resized, so the call succeeds just when
    // nothing would change.
    if (!ownsStorage_ || isReadOnly_) {
        return capacity_ == n;
    }
    const int32_t target = bytes_buffer::MaxOf(length_, n);
    if (target == capacity_) {
        return true;
    }
    if (target == 0) {
        // realloc to 0 bytes would free behind our back: release explicitly.
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return true;
    }
    void* resized = std::realloc(data_, static_cast<size_t>(target));
    if (resized == nullptr) {
        return false;
    }
    uint8_t* bytes = static_cast<uint8_t*>(resized);
    // realloc leaves the added bytes undefined; clearing them keeps fresh spare storage zeroed.
    if (target > capacity_) {
        std::memset(bytes + capacity_, 0, static_cast<size_t>(target - capacity_));
    }
    data_ = bytes;
    capacity_ = target;
    return true;
}

// Grows in steps of growthFactor_ times the current capacity, rounded, until the result exceeds n.
// With a factor of 1.0, capacity 10 and n 25, it goes 10, 20, 40 and reallocates to 40.
bool BytesBuffer::EnsureCapacity(int32_t n) noexcept {
    if (!IsInstanced()) {
        return false;
    }
    if (capacity_ >= n) {
        return true;
    }
    if (n == std::numeric_limits<int32_t>::max()) {
        return false;
    }
    int64_t c = capacity_;
    while (c <= n) {
        // The added 0.5 makes the truncating cast round to nearest. Capping the step at 2^32 keeps
        // the cast and the 64-bit sum in range, and one such step already ends the loop.
        const float step = std::fmaf(growthFactor_, static_cast<float>(c), 0.5f);
        int64_t grow = step < 4294967296.0f ? static_cast<int64_t>(step) : int64_t{1} << 32;
        // Growth from 0 (or with a tiny factor) must still make progress.
        if (grow < 1) {
            grow = 1;
        }
        c += grow;
    }
    if (c > std::numeric_limits<int32_t>::max()) {
        c = std::numeric_limits<int32_t>::max();
    }
    return Reallocate(static_cast<int32_t>(c));
}

bool BytesBuffer::SetCapacity(int32_t n) noexcept {
    if (!IsInstanced() || isReadOnly_) {
        return false;
    }
    return Reallocate(n <= 0 ? bytes_buffer::MinimumCapacity : n);
}

// With an empty buffer this releases the storage altogether and leaves data_ null; a later insert
// allocates again.
bool BytesBuffer::TrimToSize() noexcept {
    if (!IsInstanced() || isReadOnly_) {
        return false;
    }
    return Reallocate(length_);
}

// The length must drop to 0 first, otherwise Reallocate would hold the capacity at the old length.
// Old bytes are not wiped when the block keeps its size.
bool BytesBuffer::Clear() noexcept {
    if (!IsInstanced() || isReadOnly_) {
        return false;
    }
    length_ = 0;
    return Reallocate(initialCapacity_);
}

// Moves the length anywhere within the present capacity without touching the bytes, for content
// that was written straight into the storage. Unlike Resize it neither grows nor zeroes.
bool BytesBuffer::EnlargeToCapacity(int32_t n) noexcept {
    if (!IsInstanced() || isReadOnly_ || n < 0 || n > capacity_) {
        return false;
    }
    length_ = n;
    return true;
}

// ---------------------------------------------------------------- content

bool BytesBuffer::Resize(const int32_t& n) noexcept {
    // Read once, because the reference might point into this buffer's own storage, which can move
    // during growth.
    const int32_t wanted = n;
    if (!IsInstanced() || isReadOnly_ || wanted < 0) {
        return false;
    }
    if (wanted <= length_) {
        length_ = wanted;
        return true;
    }
    if (!EnsureCapacity(wanted)) {
        return false;
    }
    // The gap may still hold bytes from before an earlier shrink, so it is cleared even when no
    // reallocation took place.
    std::memset(data_ + length_, 0, static_cast<size_t>(wanted - length_));
    length_ = wanted;
    return true;
}

bool BytesBuffer::Append(const void* bytes, int32_t count) noexcept {
    if (!IsInstanced() || isReadOnly_ || bytes == nullptr || count < 1) {
        return false;
    }
    return Insert(length_, bytes, count);
}

bool BytesBuffer::Insert(int32_t index, const uint8_t& value) noexcept {
    const uint8_t copy = value;
    return Insert(index, &copy, 1);
}

bool BytesBuffer::Insert(int32_t index, const uint32_t& value) noexcept {
    const uint32_t copy = value;
    return Insert(index, &copy, 4);
}

// Opens a gap by shifting the tail, then copies the new bytes in. With length 5, index 2 and count
// 3, the bytes at 2 to 4 move to 5 to 7 and the new ones take 2 to 4. An index equal to the length
// appends.
bool BytesBuffer::Insert(int32_t index, const void* bytes, int32_t count) noexcept {
    if (!IsInstanced() || isReadOnly_ || index < 0 || index > length_ || bytes == nullptr || count < 1) {
        return false;
    }
    // Summed in 64 bits so that the check itself cannot overflow; the 32-bit sums below rely on
    // it.
    if (int64_t{length_} + count > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    // Bytes taken from this buffer itself would move when it grows or shifts.
    std::string own;
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    if (data_ != nullptr && source >= data_ && source < data_ + capacity_) {
        own.assign(reinterpret_cast<const char*>(source), static_cast<size_t>(count));
        source = reinterpret_cast<const uint8_t*>(own.data());
    }
    if (!EnsureCapacity(length_ + count)) {
        return false;
    }
    // The two ranges overlap when the tail is longer than count, hence memmove.
    std::memmove(data_ + index + count, data_ + index, static_cast<size_t>(length_ - index));
    std::memcpy(data_ + index, source, static_cast<size_t>(count));
    length_ += count;
    return true;
}

// Copies the half-open range from start to end: 2 and 5 take the characters at 2, 3 and 4. A bad
// range is ignored without a report, and so is a failed append.
void BytesBuffer::AppendRange(const String& text, const SharedPtr<BytesBuffer>& destination, int32_t start,
                              int32_t end) noexcept {
    if (!destination || start < 0 || end < 0 || end <= start || !text.IsInstanced() || start >= text.Length()) {
        return;
    }
    // An end beyond the text would read past its buffer.
    if (end > text.Length()) {
        return;
    }
    destination->Append(text.GetBuffer() + start, end - start);
}

// ---------------------------------------------------------------- object

bool BytesBuffer::Equals(const Object* other) const {
    if (other == nullptr || !IsInstanced()) {
        return false;
    }
    const BytesBuffer* buffer = dynamic_cast<const BytesBuffer*>(other);
    if (buffer == nullptr) {
        return false;
    }
    if (buffer == this) {
        return true;
    }
    if (buffer->length_ != length_) {
        return false;
    }
    return length_ == 0 || std::memcmp(data_, buffer->data_, static_cast<size_t>(length_)) == 0;
}

// Renders bytes for reading, not for parsing back, as a literal '<' is not escaped. The bytes 41
// 0A 80 come out as A<LF><80>.
std::string BytesBuffer::ToString() const {
    std::string text;
    if (!IsInstanced()) {
        return text;
    }
    text.reserve(static_cast<size_t>(length_));
    for (int32_t i = 0; i < length_; ++i) {
        const uint8_t byte = data_[i];
        if (byte != 0 && printable_.find(static_cast<char>(byte)) != std::string::npos) {
            text += static_cast<char>(byte);
        } else if (byte < 0x20) {
            text += '<';
            text += bytes_buffer::ControlNames[byte];
            text += '>';
        } else if (byte == 0x7F) {
            text += "<DEL>";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", static_cast<unsigned>(byte));
            text += hex;
        }
    }
    return text;
}

RawPtr BytesBuffer::Clone() const {
    if (!IsInstanced()) {
        return RawPtr();
    }
    SharedPtr<BytesBuffer> copy = MakeShared<BytesBuffer>(*this);
    if (!copy) {
        return RawPtr();
    }
    return RawPtr(copy);
}

}  // namespace VivedOzuzoveDezezazudNs
