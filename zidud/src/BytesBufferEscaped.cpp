// Escaping writer for the INI reader: what it appends reads back unchanged.
#include "ZIDUD.IniDocument.hpp"

namespace VivedOzuzoveDezezazudNs {

bool BytesBuffer::AppendEscaped(const SharedPtr<BytesBuffer>& buffer, std::string_view special, const std::string& text) {
    if (!buffer || !buffer->IsInstanced() || buffer->IsReadOnly()) {
        return false;
    }
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t first = 0;
    while (first < text.size() && blank(text[first])) {
        ++first;
    }
    std::size_t last = text.size();  // one past the last non-blank
    while (last > first && blank(text[last - 1])) {
        --last;
    }
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool inside = i >= first && i < last;
        if (!inside || c == '\\' || special.find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    // Append rejects a count below 1, so empty text must be reported as success here.
    if (out.empty()) {
        return true;
    }
    const int32_t before = buffer->GetLength();
    // The length check confirms that the whole text arrived.
    return buffer->Append(out.data(), static_cast<int32_t>(out.size())) &&
           buffer->GetLength() == before + static_cast<int32_t>(out.size());
}

}  // namespace VivedOzuzoveDezezazudNs
