// The class library's 8-bit text. This holds the text and the few operations
// the object model and the collections need; parsing, splitting and the
// string builder are added beside it.
#pragma once

#include <cstdint>
#include <string>

#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

class String : public Object, public virtual Collections::IComparable<String>, public virtual IDisposable {
public:
    // Empty text with capacity 15.
    String() noexcept;
    // Copy of a zero-terminated text; a null text gives the empty text.
    explicit String(const char* text) noexcept;
    String(const char* text, int32_t length) noexcept;
    String(const String& other) noexcept;
    String& operator=(const String& other) noexcept;
    ~String() override;

    // The text up to its first zero byte; empty when not instanced.
    std::string ToString() const override;
    // Frees the buffer and clears the marker.
    void Dispose() override;
    // Byte-wise order of the two texts; a null or not instanced side sorts first.
    int CompareTo(const String* other) const override;

    // Same length and the same bytes; false when either side is not instanced.
    bool IsEqualTo(const String& other) const noexcept;

    int32_t GetLength() const noexcept { return IsInstanced() ? length_ : -1; }
    int32_t GetCapacity() const noexcept { return IsInstanced() ? capacity_ : -1; }
    // The zero-terminated characters; "" when not instanced.
    const char* GetBuffer() const noexcept { return IsInstanced() && characters_ != nullptr ? characters_ : ""; }

private:
    bool Build(const char* text, int32_t length, int32_t capacity) noexcept;
    void Release() noexcept;

    char* characters_ = nullptr;
    int32_t length_ = 0;
    int32_t capacity_ = 0;
    int32_t ownership_ = 2;
};

namespace Collections {
// Lists of shared Strings under _DeepOperation compare texts.
template <>
struct DeepEquality<String> {
    static bool Equal(const String& a, const String& b) noexcept { return a.IsEqualTo(b); }
};
}  // namespace Collections

}  // namespace VivedOzuzoveDezezazudNs
