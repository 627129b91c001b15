// INI reading: a backslash makes the next character literal, unescaped blanks
// around keys, values and section names are dropped, ";" starts a comment line.
#include "ZIDUD.IniDocument.hpp"

#include <cstdio>
#include <cstring>

namespace VivedOzuzoveDezezazudNs {

namespace ini_document {
namespace {

// Turns INI text into global entries and named sections, then looks values up with defaults. Parse
// reads the entries before the first "[", then alternates between a section name and that
// section's entries. The readers share one position and the current character: each stops on the
// character that ended its text, and the caller decides whether to step over it. A malformed line
// or header fails the whole parse, and what was stored before it stays in the document. The typed
// getters go through Find and fall back to the caller's default.
constexpr std::string_view LineEnds("\r\n", 2);
constexpr std::string_view SectionStart("[", 1);
constexpr std::string_view SectionEnd("]", 1);
constexpr char CommentCharacter = ';';

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsIn(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

}  // namespace
}  // namespace ini_document

// On true before the end of the text, position and current rest on the terminator, which is not
// consumed. Running out of text returns acceptEnd, so the caller decides whether the end may close
// this item.
bool IniDocument::ReadValue(const char* buffer, uint64_t& position, uint64_t end, char& current,
                            std::string_view terminators, bool acceptEnd, std::string& text) {
    text.clear();
    bool escaped = false;
    bool started = false;
    std::size_t cut = std::string::npos;  // where the latest run of unescaped blanks began
    for (; position < end; ++position) {
        const char c = buffer[position];
        current = c;
        // An escaped character is stored before the terminator and blank tests, so an escaped "=",
        // "]" or line end becomes part of the text. Resetting cut keeps an escaped trailing blank
        // from being trimmed.
        if (escaped) {
            text.push_back(c);
            escaped = false;
            started = true;
            cut = std::string::npos;
        } else if (c == '\\') {
            escaped = true;
        } else if (ini_document::IsIn(terminators, c)) {
            if (cut != std::string::npos) {
                text.resize(cut);
            }
            return true;
        } else if (ini_document::IsBlank(c)) {
            if (started) {
                // Blanks are stored provisionally, since they may turn out to be inside the text.
                // For "a b  =", the first blank sets cut to 1, "b" clears it, the next blank sets
                // it to 3, and "=" trims the text to "a b".
                if (cut == std::string::npos) {
                    cut = text.size();
                }
                text.push_back(c);
            }
        } else {
            text.push_back(c);
            started = true;
            cut = std::string::npos;
        }
    }
    position = end;
    if (cut != std::string::npos) {
        text.resize(cut);
    }
    // A backslash with nothing after it fails even where the end of the text is acceptable.
    return escaped ? false : acceptEnd;
}

bool IniDocument::ReadKeyValue(const char* buffer, uint64_t& position, uint64_t end, char& current, char comment,
                               std::string_view terminators, bool acceptEnd, std::string& key, std::string& value) {
    key.clear();
    value.clear();
    // Needs current to equal buffer[position]. ReadEntries skips leading blanks first, so an
    // indented ";" still starts a comment, while in "a=1;x" the value is "1;x". Key and value stay
    // empty here, so the caller stores nothing.
    if (current == comment) {
        while (position < end && !ini_document::IsIn(terminators, buffer[position])) {
            ++position;
        }
        if (position >= end) {
            position = end;
            return acceptEnd;  // a comment on the last line, without a line end
        }
        current = buffer[position];
        return true;
    }
    std::string keyTerminators(terminators);
    // "=" ends the key but not the value, so "a=b=c" gives key "a" and value "b=c".
    keyTerminators.push_back('=');
    if (!ReadValue(buffer, position, end, current, keyTerminators, false, key) || current != '=') {
        return false;  // end of text or a line end before the "="
    }
    ++position;
    if (position >= end) {
        position = end;
        return acceptEnd;
    }
    current = buffer[position];
    return ReadValue(buffer, position, end, current, terminators, acceptEnd, value);
}

bool IniDocument::ReadEntries(const char* buffer, uint64_t& position, uint64_t end, char& current, Entries& entries,
                              char comment, std::string_view lineEnds, std::string_view stops, bool acceptEnd) {
    using namespace ini_document;
    std::string key;
    std::string value;
    while (position < end) {
        current = buffer[position];
        // Tested only at the start of a line or after its leading blanks, because ReadKeyValue
        // consumes the rest of the line. A "[" inside a value is therefore plain text. Position
        // stays on the "[" for Parse.
        if (IsIn(stops, current)) {
            return true;
        }
        if (!IsBlank(current) && !IsIn(lineEnds, current)) {
            if (!ReadKeyValue(buffer, position, end, current, comment, lineEnds, acceptEnd, key, value)) {
                return false;
            }
            // A key without a value is not stored and does not erase an earlier one: "a=1"
            // followed by "a=" keeps "1". A later value that is not empty replaces the earlier
            // one.
            if (!value.empty()) {
                entries[key] = value;
            }
            if (position >= end) {
                break;
            }
        }
        ++position;
    }
    position = end;
    return acceptEnd;
}

bool IniDocument::Parse(const char* buffer, uint64_t& position, uint64_t end, IniDocument& document) {
    using namespace ini_document;
    if (buffer == nullptr || position >= end) {
        return false;
    }
    char current = buffer[position];
    if (!ReadEntries(buffer, position, end, current, document.GlobalEntries, CommentCharacter, LineEnds,
                     SectionStart, true)) {
        return false;
    }
    std::string name;
    // ReadEntries returns true before the end only when it stopped at "[", which is what lets this
    // loop assume a header.
    while (position < end) {
        // current is the "[" of a section header
        if (++position >= end) {
            return false;
        }
        current = buffer[position];
        // The name runs to the first unescaped "]", and a line end does not stop it.
        if (!ReadValue(buffer, position, end, current, SectionEnd, false, name)) {
            return false;
        }
        if (++position >= end) {
            return false;  // the text must not end right after "]"
        }
        // A repeated section fails instead of being merged. Sections already in the document
        // before the call count too, as nothing is cleared here.
        if (document.Sections.count(name) != 0) {
            return false;
        }
        Entries& entries = document.Sections[name];
        current = buffer[position];
        // Reading resumes right after "]", so an entry may follow on the header's own line.
        if (!ReadEntries(buffer, position, end, current, entries, CommentCharacter, LineEnds, SectionStart, true)) {
            return false;
        }
    }
    return true;
}

bool IniDocument::Parse(const BytesBuffer& buffer, uint64_t& position, uint64_t end, IniDocument& document) {
    if (!buffer.IsInstanced()) {
        return false;
    }
    const uint64_t length = static_cast<uint64_t>(buffer.GetLength());
    // Only the end is clamped to the buffer; a position at or past it is rejected by the other
    // overload.
    if (end > length) {
        end = length;
    }
    return Parse(reinterpret_cast<const char*>(buffer.UnderlyingBuffer()), position, end, document);
}

// Searches named sections only, so global entries are not found here. The result points into the
// document and copies nothing.
const std::string* IniDocument::Find(const char* section, const char* key) const {
    if (section == nullptr || key == nullptr) {
        return nullptr;
    }
    const auto s = Sections.find(section);
    if (s == Sections.end()) {
        return nullptr;
    }
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

void IniDocument::GetChainInfoFloat(const IniDocument& document, const char* key, float& out, float defaultValue) {
    const std::string* value = document.Find("ChainInfo", key);
    float number = 0.0f;
    // "NA" counts as a missing value. sscanf needs just a leading number, so "1.5x" gives 1.5,
    // while text without one gives the default.
    out = value != nullptr && *value != "NA" && std::sscanf(value->c_str(), "%f", &number) == 1 ? number
                                                                                                  : defaultValue;
}

void IniDocument::GetChainInfoULong(const IniDocument& document, const char* key, uint64_t defaultValue,
                                    uint64_t& out) {
    const std::string* value = document.Find("ChainInfo", key);
    unsigned long number = 0;
    out = value != nullptr && *value != "NA" && std::sscanf(value->c_str(), "%lu", &number) == 1 ? number
                                                                                                  : defaultValue;
}

void IniDocument::GetCheckedUInt(const IniDocument& document, const char* section, const char* key,
                                 int32_t defaultValue, int32_t& out, bool (*check)(uint32_t)) {
    const std::string* value = document.Find(section, key);
    unsigned int number = 0;
    // The check runs last and sees the number while it is still unsigned; a null check accepts any
    // number.
    if (value != nullptr && *value != "NA" && std::sscanf(value->c_str(), "%u", &number) == 1 &&
        (check == nullptr || check(number))) {
        out = static_cast<int32_t>(number);
    } else {
        out = defaultValue;
    }
}

void IniDocument::GetText(const IniDocument& document, const char* section, const char* key,
                          const char* defaultValue, char* out, std::size_t outSize) {
    if (out == nullptr || outSize == 0) {
        return;
    }
    const std::string* value = document.Find(section, key);
    const char* source = value != nullptr ? value->c_str() : defaultValue;
    // With neither a value nor a default, out keeps its previous content.
    if (source == nullptr) {
        return;
    }
    const std::size_t length = value != nullptr ? value->size() : std::strlen(source);
    // One byte is kept for the terminator: with outSize 4, "abcdef" is cut to "abc", and "abc"
    // fits whole.
    const std::size_t copied = length < outSize ? length : outSize - 1;
    std::memcpy(out, source, copied);
    out[copied] = '\0';
}

}  // namespace VivedOzuzoveDezezazudNs
