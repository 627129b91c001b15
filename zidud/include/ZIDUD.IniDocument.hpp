// INI reader of the device information files and the boot-information records,
// its typed getters, and the escaping writer whose output the reader reads back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace VivedOzuzoveDezezazudNs {

class IniDocument {
public:
    using Entries = std::map<std::string, std::string>;

    // Key/value pairs before the first section header.
    Entries GlobalEntries;
    // Sections by exact name.
    std::map<std::string, Entries> Sections;

    // Reads INI text from position up to end (byte offsets into buffer); true
    // when the whole text was read. On false the document keeps what was stored.
    static bool Parse(const BytesBuffer& buffer, uint64_t& position, uint64_t end, IniDocument& document);
    static bool Parse(const char* buffer, uint64_t& position, uint64_t end, IniDocument& document);

    // One entry, or one comment line when current is the comment character
    // (key and value come back empty). The terminators end the line.
    static bool ReadKeyValue(const char* buffer, uint64_t& position, uint64_t end, char& current, char comment,
                             std::string_view terminators, bool acceptEnd, std::string& key, std::string& value);

    // Characters up to an unescaped terminator (left as current), with
    // unescaped leading blanks skipped and trailing ones removed.
    static bool ReadValue(const char* buffer, uint64_t& position, uint64_t end, char& current,
                          std::string_view terminators, bool acceptEnd, std::string& text);

    // Entries until a character of the stop set starts a line, or the end.
    static bool ReadEntries(const char* buffer, uint64_t& position, uint64_t end, char& current, Entries& entries,
                            char comment, std::string_view lineEnds, std::string_view stops, bool acceptEnd);

    // Typed getters: the default unless the entry exists and converts (and,
    // for GetCheckedUInt, passes the check).
    static void GetChainInfoFloat(const IniDocument& document, const char* key, float& out, float defaultValue);
    static void GetChainInfoULong(const IniDocument& document, const char* key, uint64_t defaultValue,
                                  uint64_t& out);
    static void GetCheckedUInt(const IniDocument& document, const char* section, const char* key,
                               int32_t defaultValue, int32_t& out, bool (*check)(uint32_t));

    // The section's value (or the default, when given) copied with its zero into
    // out, cut to outSize - 1 characters; out is left as it was otherwise.
    static void GetText(const IniDocument& document, const char* section, const char* key,
                        const char* defaultValue, char* out, std::size_t outSize);

    // Finds a section's value; null when the section or key is missing.
    const std::string* Find(const char* section, const char* key) const;
};

}  // namespace VivedOzuzoveDezezazudNs
