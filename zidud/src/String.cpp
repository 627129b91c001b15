// String: heap text with explicit length and capacity.
#include "ZIDUD.String.hpp"

#include <cstdlib>
#include <cstring>

namespace VivedOzuzoveDezezazudNs {

String::String() noexcept {
    Build("", 0, 15);
}

String::String(const char* text) noexcept {
    const int32_t length = text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0;
    Build(text, length, 2 * length);
}

String::String(const char* text, int32_t length) noexcept {
    if (length < 0 || (text == nullptr && length > 0)) {
        instanced_ = 0;
        return;
    }
    Build(text, length, 2 * length);
}

String::String(const String& other) noexcept : Collections::IComparable<String>(), IDisposable(), Object() {
    if (!other.IsInstanced()) {
        instanced_ = 0;
        return;
    }
    Build(other.characters_, other.length_, other.capacity_);
}

String& String::operator=(const String& other) noexcept {
    if (this == &other || !IsInstanced()) {
        return *this;
    }
    if (!other.IsInstanced()) {
        Dispose();
        return *this;
    }
    if (other.length_ <= capacity_) {
        std::memcpy(characters_, other.characters_, static_cast<size_t>(other.length_));
        characters_[other.length_] = '\0';
        length_ = other.length_;
        return *this;
    }
    Release();
    if (!Build(other.characters_, other.length_, other.capacity_)) {
        instanced_ = 0;
    }
    return *this;
}

String::~String() {
    Release();
}

bool String::Build(const char* text, int32_t length, int32_t capacity) noexcept {
    if (capacity < length) {
        capacity = length;
    }
    characters_ = static_cast<char*>(std::calloc(static_cast<size_t>(capacity) + 1, 1));
    if (characters_ == nullptr) {
        instanced_ = 0;
        length_ = 0;
        capacity_ = 0;
        return false;
    }
    if (length > 0) {
        std::memcpy(characters_, text, static_cast<size_t>(length));
    }
    length_ = length;
    capacity_ = capacity;
    ownership_ = 2;
    return true;
}

void String::Release() noexcept {
    if (ownership_ == 2) {
        std::free(characters_);
    }
    characters_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

std::string String::ToString() const {
    if (!IsInstanced() || characters_ == nullptr) {
        return std::string();
    }
    return std::string(characters_);
}

void String::Dispose() {
    Release();
    instanced_ = 0;
}

int String::CompareTo(const String* other) const {
    const bool mine = IsInstanced();
    const bool theirs = other != nullptr && other->IsInstanced();
    if (!mine || !theirs) {
        return static_cast<int>(mine) - static_cast<int>(theirs);
    }
    const int32_t common = length_ < other->length_ ? length_ : other->length_;
    const int order = std::memcmp(characters_, other->characters_, static_cast<size_t>(common));
    if (order != 0) {
        return order < 0 ? -1 : 1;
    }
    return length_ == other->length_ ? 0 : (length_ < other->length_ ? -1 : 1);
}

bool String::IsEqualTo(const String& other) const noexcept {
    if (!IsInstanced() || !other.IsInstanced() || length_ != other.length_) {
        return false;
    }
    return std::memcmp(characters_, other.characters_, static_cast<size_t>(length_)) == 0;
}

}  // namespace VivedOzuzoveDezezazudNs
