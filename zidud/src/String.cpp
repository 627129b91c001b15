// String, StringBuilder and VersionNumber.
#include "ZIDUD.String.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace VivedOzuzoveDezezazudNs {

namespace Collections {
// Explicit instantiation emits the member code of this list type here. It has to stand in the
// namespace that holds the template, or in one enclosing it, and needs the template's definition
// in view.
template class List<SharedPtr<String>, _DeepOperation>;
}  // namespace Collections

namespace string {
namespace {
// Passed as the module name when CharAt reports a bad index.
constexpr const char* StringModule = "references/VivedOzuzoveDezezazud/sources/String";
// Counts characters without the terminator, so a default-built String gets a buffer of 16 bytes.
constexpr int32_t DefaultCapacity = 15;

// djb2 over the text as unsigned bytes, 32-bit arithmetic.
int32_t Djb2(const char* text) noexcept {
    // Unsigned arithmetic wraps on overflow, which is well defined, whereas signed overflow would
    // not be. Empty text returns 5381, and "a" gives 5381 * 33 + 97 = 177670.
    uint32_t hash = 5381u;
    // Reading through unsigned char keeps the hash of bytes above 0x7f the same whether plain char
    // is signed or not. The scan ends at the first zero byte.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        hash = hash * 33u + *p;
    }
    return static_cast<int32_t>(hash);
}
}  // namespace
}  // namespace string

// ---------------------------------------------------------------- UTF-8

std::size_t Utf8SequenceLength(const uint8_t* bytes, std::size_t count) noexcept {
    // The lead byte is read before count is looked at, so callers must pass at least one byte.
    // Both loops below do, because they call only while i < count. The result is the sequence's
    // length, 1 to 4, or 0 when the bytes at this position are not well formed.
    const uint8_t lead = bytes[0];
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The range of the second byte, narrower than a continuation's after some leads.
    uint8_t low = 0x80;
    uint8_t high = 0xbf;
    // Leads 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could only start overlong forms,
    // and those above 0xf4 would pass U+10FFFF. None of them fits a branch, so they end in the
    // return of 0.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xe0 a second byte below 0xa0 would be an overlong form of a two-byte character.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        // After 0xed a second byte above 0x9f would encode a surrogate, U+D800 to U+DFFF, which
        // UTF-8 does not allow.
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // After 0xf0 a second byte below 0x90 would be overlong, and after 0xf4 one above 0x8f
        // would pass U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The count test has to come first: it stops a sequence cut off at the end of the input from
    // being read past that end.
    if (count < length || bytes[1] < low || bytes[1] > high) {
        return 0;
    }
    // The second byte has already passed its own range, so the plain continuation test starts at
    // the third.
    for (std::size_t i = 2; i < length; ++i) {
        if ((bytes[i] & 0xc0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Walks from sequence to sequence and stops at the first bad one. Empty input is well formed,
// since the loop does not run.
bool IsWellFormedUtf8(const uint8_t* bytes, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count;) {
        const std::size_t length = Utf8SequenceLength(bytes + i, count - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// Copies good sequences as they are and puts U+FFFD in place of each byte at which no good
// sequence starts. The result can be up to three times as long as the input, so the reserve is
// only a first estimate.
std::string WithIllFormedUtf8Replaced(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t count = text.size();
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count;) {
        const std::size_t length = Utf8SequenceLength(bytes + i, count - i);
        if (length == 0) {
            out.append("\xef\xbf\xbd");
            // Only one byte is skipped, so a good character right after a broken one is kept. For
            // the bytes e2 82 41, e2 and 82 each become U+FFFD and 41 stays "A".
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// ---------------------------------------------------------------- String

String::String() noexcept {
    Build("", 0, string::DefaultCapacity);
}

// The copy gets a buffer of its own with the same capacity as the source, not just enough for the
// text. An uninstanced source gives an uninstanced copy with no allocation.
String::String(const String& other) noexcept : Collections::IComparable<String>(), IDisposable(), Object() {
    if (!other.IsInstanced()) {
        instanced_ = 0;
        return;
    }
    Build(other.characters_, other.length_, other.capacity_);
}

String::String(const std::string& text) noexcept {
    // Half of the int32 range is the limit because the capacity below is twice the length and must
    // still fit. Longer text leaves the object uninstanced, as the constructor has no other way to
    // report it.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
        instanced_ = 0;
        return;
    }
    const int32_t length = static_cast<int32_t>(text.size());
    Build(text.data(), length, 2 * length);
}

String::String(const char* text) noexcept {
    if (text == nullptr) {
        instanced_ = 0;
        return;
    }
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
        instanced_ = 0;
        return;
    }
    Build(text, static_cast<int32_t>(length), static_cast<int32_t>(2 * length));
}

// Takes exactly count characters, with no terminator needed in the source. Zero or a negative
// count gives an uninstanced object, not an empty one, which is why Substring handles empty ranges
// itself.
String::String(const char* characters, int32_t count) noexcept {
    if (characters == nullptr || count <= 0 || count > std::numeric_limits<int32_t>::max() / 2) {
        instanced_ = 0;
        return;
    }
    Build(characters, count, 2 * count);
}

// Assign does nothing when either side is uninstanced, so assignment, unlike copy construction,
// does not carry the uninstanced state over.
String& String::operator=(const String& other) noexcept {
    Assign(other);
    return *this;
}

String::~String() {
    if (IsInstanced()) {
        Release();
    }
}

// Shared first step of the constructors; it does not free an earlier buffer, so it must not be
// used on an object that already has one. A failed allocation is recorded by clearing instanced_,
// which lets the constructors ignore the result.
bool String::Build(const char* text, int32_t length, int32_t capacity) noexcept {
    if (capacity < length) {
        capacity = length;
    }
    // The value 2 marks a buffer that this object allocated; Replace and Release free the buffer
    // only under this mark.
    ownership_ = 2;
    // The extra byte is the terminator. Because calloc clears the block, the text is terminated
    // without a separate write.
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
    return true;
}

// A zero-filled buffer of capacity + 1 bytes holding the old text.
bool String::Replace(int64_t capacity) noexcept {
    // The upper limit leaves room for the terminator within the int32 range. Zero is refused too,
    // so callers must ask for at least one character.
    if (capacity <= 0 || capacity > std::numeric_limits<int32_t>::max() - 1) {
        return false;
    }
    char* fresh = static_cast<char*>(std::calloc(static_cast<size_t>(capacity) + 1, 1));
    if (fresh == nullptr) {
        return false;
    }
    // length_ is not changed here, so a capacity below it would leave it pointing past the buffer.
    // The callers avoid this by asking for no less than the current length.
    const int32_t keep = length_ < capacity ? length_ : static_cast<int32_t>(capacity);
    if (characters_ != nullptr && keep > 0) {
        std::memcpy(fresh, characters_, static_cast<size_t>(keep));
    }
    // The old buffer is freed only after the new one exists and holds the text, so a failed
    // allocation leaves the String as it was.
    if (ownership_ == 2) {
        std::free(characters_);
    }
    characters_ = fresh;
    capacity_ = static_cast<int32_t>(capacity);
    ownership_ = 2;
    return true;
}

// Leaves instanced_ alone; Dispose clears it afterwards. With the pointer reset, a second call
// would pass null to free, which does nothing.
void String::Release() noexcept {
    if (ownership_ == 2) {
        std::free(characters_);
    }
    characters_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

bool String::Equals(const Object* other) const {
    if (other == nullptr) {
        return false;
    }
    const String* text = dynamic_cast<const String*>(other);
    if (text == nullptr) {
        return false;
    }
    // Identity is tested before the state, so even an uninstanced String equals itself.
    if (text == this) {
        return true;
    }
    // The lengths are compared first because strcmp stops at the first zero byte and would miss a
    // difference in length behind it.
    if (!IsInstanced() || text->characters_ == nullptr || length_ != text->length_) {
        return false;
    }
    return std::strcmp(characters_, text->characters_) == 0;
}

// Strings that Equals finds equal have the same bytes up to the first zero, which is where the
// hash ends, so their hashes agree.
int32_t String::GetHashCode() const {
    return string::Djb2(GetBuffer());
}

std::string String::ToString() const {
    if (!IsInstanced() || characters_ == nullptr) {
        return std::string();
    }
    return std::string(characters_);
}

void String::Dispose() {
    if (!IsInstanced()) {
        return;
    }
    Release();
    // Once this is cleared, the destructor and a repeated Dispose skip the release.
    instanced_ = 0;
}

// The result is not the usual sign: 0 means this text sorts before the other, 1 equal, 2 after,
// and -1 that the two cannot be compared. "a" against "b" gives 0.
int String::CompareTo(const String* other) const {
    if (other == this) {
        return 1;
    }
    if (!IsInstanced() || other == nullptr || other->characters_ == nullptr) {
        return -1;
    }
    const int order = std::strcmp(characters_, other->characters_);
    return order < 0 ? 0 : (order == 0 ? 1 : 2);
}

char& String::CharAt(int32_t index) {
    if (!IsInstanced() || index < 0 || index >= length_) {
        RaiseConditionViolation("(index >= 0) && (index < length_)", string::StringModule, __LINE__);
    }
    return characters_[index];
}

const char& String::CharAt(int32_t index) const {
    return const_cast<String*>(this)->CharAt(index);
}

bool String::IsEqualTo(const String& other) const noexcept {
    if (!IsInstanced() || length_ != other.length_) {
        return false;
    }
    // Two empty texts match without a look at the buffers, as the other one may be null after
    // Release.
    if (length_ == 0) {
        return true;
    }
    return other.characters_ != nullptr && std::memcmp(characters_, other.characters_, static_cast<size_t>(length_)) == 0;
}

bool String::IsEqualTo(const char* text) const noexcept {
    if (text == nullptr || !IsInstanced()) {
        return false;
    }
    // With the lengths equal first, memcmp stays within both texts.
    return std::strlen(text) == static_cast<size_t>(length_) &&
           std::memcmp(characters_, text, static_cast<size_t>(length_)) == 0;
}

// Returns the position from the beginning of the text, not from start, or -1 if there is no match.
// A null or empty needle gives 0, whatever start is and even on an uninstanced String.
int32_t String::IndexOf(const char* needle, int32_t start) const noexcept {
    const size_t k = needle != nullptr ? std::strlen(needle) : 0;
    if (k == 0) {
        return 0;
    }
    // The order matters: start is known to lie inside the text before length_ - start is cast to
    // unsigned, where a negative value would turn huge.
    if (!IsInstanced() || start < 0 || start >= length_ || k > static_cast<size_t>(length_ - start)) {
        return -1;
    }
    // Every start position is tried, so a match right after a partial one is found.
    const int32_t last = length_ - static_cast<int32_t>(k);
    for (int32_t j = start; j <= last; ++j) {
        if (std::memcmp(characters_ + j, needle, k) == 0) {
            return j;
        }
    }
    return -1;
}

// The end is exclusive, so Substring(2, 5) of "version" is "rsi". A bad range gives a null
// pointer, which callers must test for.
SharedPtr<String> String::Substring(int32_t start, int32_t end) const noexcept {
    if (start < 0 || end < 0 || end < start) {
        return SharedPtr<String>();
    }
    // Comes before the bounds check, so an empty range gives an empty String wherever it lies.
    if (start == end) {
        return MakeShared<String>();
    }
    if (!IsInstanced() || start >= length_ || end > length_) {
        return SharedPtr<String>();
    }
    return MakeShared<String>(characters_ + start, end - start);
}

// Treats separators as a set of single characters, not as one delimiter. Empty pieces are dropped:
// "a,,b" split at "," gives "a" and "b", and a text made only of separators gives an empty list.
SharedPtr<Collections::IList<SharedPtr<String>>> String::Split(const String& separators) const noexcept {
    using Result = SharedPtr<Collections::IList<SharedPtr<String>>>;
    SharedPtr<StringList> list = MakeShared<StringList>();
    SharedPtr<String> piece = MakeShared<String>();
    // Uninstanced separators give a null result, while an uninstanced text gives an empty list, so
    // callers can tell the two apart.
    if (!separators.IsInstanced()) {
        return Result();
    }
    if (!list) {
        SharedPtr<StringList>::RaiseNotInstanced(__LINE__);
    }
    if (!IsInstanced()) {
        return Result(list);
    }
    // With no separators the whole text is the single piece, even when it is empty.
    if (separators.length_ == 0) {
        list->Add(MakeShared<String>(*this));
        return Result(list);
    }
    for (int32_t i = 0; i < length_; ++i) {
        const char c = characters_[i];
        if (std::memchr(separators.characters_, c, static_cast<size_t>(separators.length_)) != nullptr) {
            if (piece->length_ > 0) {
                list->Add(piece);
                piece = MakeShared<String>();
            }
        } else {
            piece->Append(c);
        }
    }
    if (piece->length_ > 0) {
        list->Add(piece);
    }
    return Result(list);
}

// The other append methods end here. It returns false and leaves the text alone when the String is
// uninstanced or cannot grow. Count must not be negative; the public overload with a count checks
// that.
bool String::AppendChars(const char* characters, int32_t count) noexcept {
    if (!IsInstanced()) {
        return false;
    }
    // The sum is taken in 64 bits, so two large int32 values cannot overflow before the limit is
    // checked.
    const int64_t needed = int64_t{length_} + count;
    if (needed > capacity_) {
        // Doubling the needed length keeps repeated small appends from reallocating each time.
        // With 10 characters in a capacity of 15, adding 8 needs 18 and grows the capacity to 36.
        const int64_t capacity = 2 * needed;
        if (capacity <= 0 || capacity > std::numeric_limits<int32_t>::max() - 1) {
            return false;
        }
        if (!Replace(capacity)) {
            return false;
        }
    }
    if (count > 0) {
        std::memcpy(characters_ + length_, characters, static_cast<size_t>(count));
    }
    length_ = static_cast<int32_t>(needed);
    // Written explicitly because a buffer that is kept may still hold bytes of an earlier, longer
    // text here.
    characters_[length_] = '\0';
    return true;
}

bool String::Append(const char* characters, int32_t count) noexcept {
    if (!IsInstanced() || characters == nullptr || count <= 0) {
        return false;
    }
    return AppendChars(characters, count);
}

bool String::Append(const char* text) noexcept {
    if (!IsInstanced() || text == nullptr || text[0] == '\0') {
        return false;
    }
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return false;
    }
    return AppendChars(text, static_cast<int32_t>(length));
}

bool String::Append(char character) noexcept {
    return AppendChars(&character, 1);
}

bool String::Append(int value) noexcept {
    // Enough for 20 digits, the longest 64-bit unsigned value, plus the terminator.
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%d", value);
    return AppendChars(digits, n);
}

bool String::Append(unsigned int value) noexcept {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%u", value);
    return AppendChars(digits, n);
}

bool String::Append(unsigned long value) noexcept {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%lu", value);
    return AppendChars(digits, n);
}

// Writes the capitalized spellings, which TryParse for bool reads back.
bool String::Append(bool value) noexcept {
    return value ? AppendChars("True", 4) : AppendChars("False", 5);
}

void String::Assign(const char* text) noexcept {
    if (text == nullptr || !IsInstanced()) {
        return;
    }
    const size_t size = std::strlen(text);
    if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
        return;
    }
    const int32_t length = static_cast<int32_t>(size);
    if (length > capacity_) {
        // Taking at least the old length keeps Replace from cutting the old text, which must stay
        // whole until the copy below.
        const int32_t capacity = 2 * length > length_ ? 2 * length : length_;
        if (!Replace(capacity)) {
            return;
        }
    }
    // memmove allows text to point into this String's own buffer. Such text is no longer than the
    // capacity, so the branch above has not replaced the buffer it points into.
    std::memmove(characters_, text, size);
    length_ = length;
    characters_[length_] = '\0';
}

// Copies the text into the existing object and takes over the source's capacity, which can shrink
// the buffer. If either side is uninstanced, or the allocation fails, the target keeps its old
// text.
void String::Assign(const String& other) noexcept {
    if (&other == this || !IsInstanced() || !other.IsInstanced()) {
        return;
    }
    if (other.capacity_ <= 0 || other.length_ == 0) {
        // An empty source empties the target and keeps its buffer.
        length_ = 0;
        characters_[0] = '\0';
        return;
    }
    // The larger of the source's capacity and the current length. A target of length 12 and a
    // source of capacity 8 give 12; a target of length 3 gives 8.
    const int32_t capacity = other.capacity_ > length_ ? other.capacity_ : length_;
    if (capacity != capacity_ && !Replace(capacity)) {
        return;
    }
    std::memcpy(characters_, other.characters_, static_cast<size_t>(other.length_));
    length_ = other.length_;
    characters_[length_] = '\0';
}

// An uninstanced first gives an empty String, while an uninstanced or empty second gives a copy of
// first.
String String::Concat(const String& first, const String& second) noexcept {
    if (!first.IsInstanced()) {
        return String();
    }
    String result(first);
    if (second.IsInstanced() && second.length_ > 0) {
        result.AppendChars(second.characters_, second.length_);
    }
    return result;
}

String String::Concat(const String& first, const char* second) noexcept {
    if (!first.IsInstanced()) {
        return String();
    }
    String result(first);
    if (second != nullptr) {
        result.Append(second);
    }
    return result;
}

// sscanf skips leading white space and stops at the first character that is not a digit, so
// "12abc" gives 12. The output is written only on success.
bool String::TryParse(unsigned int& value) const noexcept {
    if (!IsInstanced()) {
        return false;
    }
    unsigned int parsed = 0;
    if (std::sscanf(characters_, "%u", &parsed) != 1) {
        return false;
    }
    value = parsed;
    return true;
}

bool String::TryParse(unsigned long& value) const noexcept {
    if (!IsInstanced()) {
        return false;
    }
    unsigned long parsed = 0;
    if (std::sscanf(characters_, "%lu", &parsed) != 1) {
        return false;
    }
    value = parsed;
    return true;
}

bool String::TryParse(bool& value) const noexcept {
    if (!IsInstanced()) {
        return false;
    }
    // Only these spellings and their "false" counterparts are accepted, with no trimming: "TRUE"
    // and " true" fail.
    if (IsEqualTo("True") || IsEqualTo("true")) {
        value = true;
        return true;
    }
    if (IsEqualTo("False") || IsEqualTo("false")) {
        value = false;
        return true;
    }
    return false;
}

// Reads major.minor.patch-suffix+build and returns whether a major number was found; the later
// parts may be missing. "1.2.3-rc.1+45" gives 1, 2, 3, suffix "rc.1" and build 45, and "1.2" gives
// 1, 2, 0 and build -1. The numbers are reset first, but suffix is written only when the text has
// one, so callers should pass an empty String.
bool String::ParseVersion(int32_t& major, int32_t& minor, int32_t& patch, int32_t& build,
                          String& suffix) const noexcept {
    major = 0;
    minor = 0;
    patch = 0;
    // Zero is a valid build number, so -1 stands for none.
    build = -1;
    if (!IsInstanced()) {
        return false;
    }
    int32_t* fields[3] = {&major, &minor, &patch};
    bool readMajor = false;
    const int32_t length = length_;
    // Reads characters from .. to - 1 as an unsigned number.
    auto number = [this](int32_t from, int32_t to, int32_t& out) {
        SharedPtr<String> part = Substring(from, to);
        unsigned int value = 0;
        // An empty part, as between the dots of "1..2", fails to parse. The loop then ends and
        // keeps the fields read so far.
        if (!part || !part->TryParse(value)) {
            return false;
        }
        out = static_cast<int32_t>(value);
        return true;
    };
    // Callers check that field is at most 2 before the call, since fields has three entries.
    auto store = [&](int32_t field, int32_t value) {
        *fields[field] = value;
        readMajor = readMajor || field == 0;
    };
    int32_t field = 0;
    int32_t separator = -1;
    for (;;) {
        const int32_t start = separator + 1;
        if (start >= length) {
            break;
        }
        // The nearest separator ends the number, so dots inside a suffix or a
        // build number are not taken as field separators.
        int32_t q = start;
        while (q < length && characters_[q] != '.' && characters_[q] != '-' && characters_[q] != '+') {
            ++q;
        }
        int32_t value = 0;
        if (q == length) {
            if (number(start, length, value) && field <= 2) {
                store(field, value);
            }
            break;
        }
        if (characters_[q] == '.') {
            if (!number(start, q, value) || field >= 3) {
                break;
            }
            store(field, value);
            ++field;
            separator = q;
            continue;
        }
        if (!number(start, q, value) || field >= 3) {
            break;
        }
        store(field, value);
        if (characters_[q] == '-') {
            const int32_t d = q + 1;
            if (d == length) {
                break;
            }
            // The suffix runs to the first plus sign, so it may itself contain dots and dashes.
            const char* plus = static_cast<const char*>(std::memchr(characters_ + d, '+', static_cast<size_t>(length - d)));
            if (plus == nullptr) {
                SharedPtr<String> text = Substring(d, length);
                if (text) {
                    suffix.Assign(text->GetBuffer());
                }
                break;
            }
            const int32_t r = static_cast<int32_t>(plus - characters_);
            SharedPtr<String> text = Substring(d, r);
            if (text) {
                suffix.Assign(text->GetBuffer());
            }
            // Moves q onto the plus sign, so the build number is read by the same code below with
            // or without a suffix.
            q = r;
        }
        // A plus sign at the very end has no number after it and leaves build at -1.
        if (characters_[q] == '+' && q + 1 < length) {
            int32_t parsed = 0;
            if (number(q + 1, length, parsed)) {
                build = parsed;
            }
        }
        break;
    }
    return readMajor;
}

// ---------------------------------------------------------------- StringBuilder

StringBuilder::~StringBuilder() {
    if (IsInstanced()) {
        instanced_ = 0;
    }
}

void StringBuilder::Append(const char* text) {
    if (text != nullptr) {
        text_.append(text);
    }
}

void StringBuilder::Append(const std::string& text) {
    text_.append(text);
}

// The longest text is 10 digits here and 11 characters for a signed int, so the buffer has room to
// spare.
void StringBuilder::Append(unsigned int value) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%u", value);
    text_.append(digits);
}

void StringBuilder::Append(int value) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%d", value);
    text_.append(digits);
}

bool StringBuilder::Equals(const Object* other) const {
    if (other == nullptr) {
        return false;
    }
    const StringBuilder* builder = dynamic_cast<const StringBuilder*>(other);
    if (builder == nullptr) {
        return false;
    }
    if (builder == this) {
        return true;
    }
    // strcmp stops at the first zero byte, just as the hash does, so equal builders have equal
    // hashes.
    return IsInstanced() && std::strcmp(text_.c_str(), builder->text_.c_str()) == 0;
}

int32_t StringBuilder::GetHashCode() const {
    return string::Djb2(text_.c_str());
}

std::string StringBuilder::ToString() const {
    return IsInstanced() ? text_ : std::string();
}

// Only marks the builder as disposed; text_ keeps its content, but ToString returns an empty
// string from then on.
void StringBuilder::Dispose() {
    instanced_ = 0;
}

int StringBuilder::CompareTo(const StringBuilder* other) const {
    if (other == this) {
        return 1;
    }
    if (!IsInstanced() || other == nullptr) {
        return -1;
    }
    const int order = other->text_.compare(text_);
    return order > 0 ? 2 : (order < 0 ? 0 : 1);
}

// ---------------------------------------------------------------- VersionNumber

VersionNumber::VersionNumber(const VersionNumber& other) noexcept {
    // If the source is not valid, Assign copies nothing and the members keep their initial values.
    Assign(other);
}

void VersionNumber::Assign(const VersionNumber& other) noexcept {
    if (&other == this || !other.IsValid()) {
        return;
    }
    Major = other.Major;
    Minor = other.Minor;
    Patch = other.Patch;
    Build = other.Build;
    Suffix.Assign(other.Suffix);
}

// Parses into locals and writes the members only after both checks, so a failed parse leaves the
// earlier version in place.
bool VersionNumber::FromString(const String& text) noexcept {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    int32_t build = -1;
    String suffix;
    // A text that does not start with a major number is not a version.
    if (!text.ParseVersion(major, minor, patch, build, suffix)) {
        return false;
    }
    // Numbers beyond 31 bits read as negative fields, which no version has.
    if (major < 0 || minor < 0 || patch < 0) {
        return false;
    }
    Major = major;
    Minor = minor;
    Patch = patch;
    Build = build;
    // The local suffix is empty when the text had none, and assigning it clears the suffix of an
    // earlier version.
    Suffix.Assign(suffix);
    return true;
}

bool VersionNumber::FromString(const std::string& text) noexcept {
    return FromString(String(text));
}

bool VersionNumber::FromString(const char* text) noexcept {
    // A null pointer makes an uninstanced String, which ParseVersion rejects, so the result is
    // false.
    return FromString(String(text));
}

// Writes the form that ParseVersion reads, with all three numbers: "1.2" comes back as "1.2.0".
// The suffix has to precede the build number, because the parser takes what follows the plus sign
// as the build.
std::string VersionNumber::ToString() const {
    std::string text = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
    if (Suffix.IsInstanced() && Suffix.Length() > 0) {
        text += "-";
        text += Suffix.GetBuffer();
    }
    // A build of 0 is printed as "+0"; only a negative value leaves the part out.
    if (Build >= 0) {
        text += "+" + std::to_string(Build);
    }
    return text;
}

}  // namespace VivedOzuzoveDezezazudNs
