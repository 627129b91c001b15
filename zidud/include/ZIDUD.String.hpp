// The class library's 8-bit text (String), the string builder and the
// software version record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

class String;

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at
// bytes[0], of at most count bytes: 1 for an ASCII byte, 2 to 4, or 0 where
// the bytes are no UTF-8 text (a lone continuation byte, 0xc0, 0xc1, 0xf5 to
// 0xff, a sequence cut short, an overlong form, a surrogate or a code point
// past U+10FFFF). count must be at least 1.
std::size_t Utf8SequenceLength(const uint8_t* bytes, std::size_t count) noexcept;
// Whether the count bytes are well-formed UTF-8 text.
bool IsWellFormedUtf8(const uint8_t* bytes, std::size_t count) noexcept;
// The text as well-formed UTF-8: each byte at which no well-formed sequence
// starts replaced by U+FFFD, everything else kept.
std::string WithIllFormedUtf8Replaced(const std::string& text);

namespace Collections {
// Lists of shared Strings under _DeepOperation compare texts.
template <>
struct DeepEquality<String> {
    static bool Equal(const String& a, const String& b) noexcept;
};
}  // namespace Collections

// Heap text with explicit length and capacity, always zero-terminated.
// Capacity rule: made with 2 x length; grown to 2 x (needed length).
class String : public Object, public virtual Collections::IComparable<String>, public virtual IDisposable {
public:
    // Empty text with capacity 15.
    String() noexcept;
    // Same length and capacity; a source that is not instanced gives a String that is not instanced.
    String(const String& other) noexcept;
    // Capacity 2 x size (an empty source: capacity 0).
    explicit String(const std::string& text) noexcept;
    // Null: not instanced.
    explicit String(const char* text) noexcept;
    // Null characters or count <= 0: not instanced.
    String(const char* characters, int32_t count) noexcept;
    // Same as Assign(other).
    String& operator=(const String& other) noexcept;
    ~String() override;

    // ---- Object ----
    bool Equals(const Object* other) const override;
    int32_t GetHashCode() const override;
    std::string ToString() const override;
    // Frees the buffer and clears the marker; nothing when not instanced.
    void Dispose() override;
    // 1 for this very String, -1 when not instanced or the other has no text;
    // else 0 when this text orders first, 1 when equal, 2 when after.
    int CompareTo(const String* other) const override;

    // ---- queries ----
    int32_t Length() const noexcept { return IsInstanced() ? length_ : -1; }
    int32_t GetLength() const noexcept { return Length(); }
    int32_t GetCapacity() const noexcept { return IsInstanced() ? capacity_ : -1; }
    // The zero-terminated characters; "" when not instanced.
    const char* GetBuffer() const noexcept { return IsInstanced() && characters_ != nullptr ? characters_ : ""; }
    // Character at index; an index outside the text is a contract violation.
    char& CharAt(int32_t index);
    const char& CharAt(int32_t index) const;

    // Same length and bytes (the other's marker is not tested).
    bool IsEqualTo(const String& other) const noexcept;
    // Exactly length_ characters, equal; false for null.
    bool IsEqualTo(const char* text) const noexcept;

    // First position >= start where needle occurs; 0 for an empty needle; else -1.
    int32_t IndexOf(const char* needle, int32_t start) const noexcept;
    // Characters start .. end - 1 as a new shared String; empty pointer when the range cannot be served.
    SharedPtr<String> Substring(int32_t start, int32_t end) const noexcept;
    // Non-empty pieces between the characters of the separator set.
    SharedPtr<Collections::IList<SharedPtr<String>>> Split(const String& separators) const noexcept;

    // ---- modifiers ----
    bool AppendChars(const char* characters, int32_t count) noexcept;
    bool Append(const char* characters, int32_t count) noexcept;
    bool Append(const char* text) noexcept;
    bool Append(char character) noexcept;
    bool Append(int value) noexcept;
    bool Append(unsigned int value) noexcept;
    bool Append(unsigned long value) noexcept;
    bool Append(bool value) noexcept;

    void Assign(const char* text) noexcept;
    void Assign(const String& other) noexcept;

    static String Concat(const String& first, const String& second) noexcept;
    static String Concat(const String& first, const char* second) noexcept;

    // ---- parsing ----
    // "%u" / "%lu" conversions (unsigned long also serves size_t on this platform).
    bool TryParse(unsigned int& value) const noexcept;
    bool TryParse(unsigned long& value) const noexcept;
    // "True"/"true" and "False"/"false".
    bool TryParse(bool& value) const noexcept;
    // major.minor.patch[-suffix][+build]; true when a major number was read.
    bool ParseVersion(int32_t& major, int32_t& minor, int32_t& patch, int32_t& build, String& suffix) const noexcept;

private:
    bool Build(const char* text, int32_t length, int32_t capacity) noexcept;
    bool Replace(int64_t capacity) noexcept;
    void Release() noexcept;

    char* characters_ = nullptr;
    int32_t length_ = 0;
    int32_t capacity_ = 0;
    int32_t ownership_ = 2;
};

namespace Collections {
inline bool DeepEquality<String>::Equal(const String& a, const String& b) noexcept {
    return a.IsEqualTo(b);
}
// The text-compared list of shared Strings (argument lists, Split) is built once, in String.cpp.
extern template class List<SharedPtr<String>, _DeepOperation>;
}  // namespace Collections

using StringList = Collections::List<SharedPtr<String>, Collections::_DeepOperation>;

// A standard string wrapped as an Object, for building texts piece by piece.
class StringBuilder : public Object,
                      public virtual Collections::IComparable<StringBuilder>,
                      public virtual IDisposable {
public:
    StringBuilder() noexcept = default;
    StringBuilder(const StringBuilder& other) = default;
    StringBuilder& operator=(const StringBuilder& other) = default;
    ~StringBuilder() override;

    void Append(const char* text);
    void Append(const std::string& text);
    void Append(unsigned int value);
    void Append(int value);

    bool Equals(const Object* other) const override;
    int32_t GetHashCode() const override;
    std::string ToString() const override;
    // Clears the marker and keeps the text.
    void Dispose() override;
    // 1 for itself, -1 when not instanced; else the argument's text against
    // the own text: 2 when the argument orders after, 0 before, 1 equal.
    int CompareTo(const StringBuilder* other) const override;

private:
    std::string text_;
};

// Software version: major.minor.patch, optional suffix and build number.
class VersionNumber {
public:
    VersionNumber() noexcept = default;
    // The source's values when it is valid, else the defaults.
    VersionNumber(const VersionNumber& other) noexcept;
    VersionNumber& operator=(const VersionNumber& other) noexcept {
        Assign(other);
        return *this;
    }

    bool IsValid() const noexcept { return Major > 0 && Minor >= 0 && Patch >= 0; }
    // Copies a valid source; an invalid one changes nothing.
    void Assign(const VersionNumber& other) noexcept;
    // Parses the text; false (target unchanged) when the text holds no version.
    bool FromString(const std::string& text) noexcept;
    bool FromString(const char* text) noexcept;
    bool FromString(const String& text) noexcept;
    // "major.minor.patch", then "-suffix" and "+build" when present.
    std::string ToString() const;

    int32_t Major = 0;
    int32_t Minor = 0;
    int32_t Patch = 0;
    int32_t Build = -1;
    String Suffix;
};

}  // namespace VivedOzuzoveDezezazudNs
