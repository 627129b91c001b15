// INI reading (escapes, comments, sections, trimming), the typed getters and
// the escaping writer, including the boot-information record form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZIDUD.IniDocument.hpp"

namespace ini_document_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Feeds small texts through IniDocument and compares what ends up in GlobalEntries and Sections.
// The parser tests call Parse on a character range, through ParseText, or on a BytesBuffer. The
// record test goes one level down to ReadEntries and ReadKeyValue, which take the comment
// character and the terminators as arguments. The writer test sends AppendEscaped output back
// through Parse, so both sides have to agree on the escapes. The getter tests parse a document
// first and then read typed values from it, with defaults for what is missing or rejected.
bool ParseText(const std::string& text, IniDocument& document) {
    uint64_t position = 0;
    return IniDocument::Parse(text.data(), position, text.size(), document);
}

// Blank and comment lines are accepted on their own, but a text of length 0 is not. An entry may
// end with the text, as "k=v" does, while a header that is the last thing in the text fails. A
// section name may appear once: the second "[S]" is an error, unlike a repeated key.
TEST(IniDocumentParse, TableOfTexts) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"empty text", "", false},
        {"blank lines only", " \r\n\t\n", true},
        {"ends right after header", "[S]", false},
        {"header not closed", "[S\nk=v\n", false},
        {"line without equals", "k v\n", false},
        {"comment line", "; k v\n", true},
        {"comment on the last line", "a=1\n; last", true},
        {"duplicate section", "[S]\n[S]\n", false},
        {"trailing backslash", "k=v\\", false},
        {"value at end of text", "k=v", true},
        {"key at end of text", "k", false},
    };
    for (const Case& c : cases) {
        // A fresh document per row, so that a section stored by one row cannot count as a
        // duplicate in another.
        IniDocument document;
        EXPECT_EQ(ParseText(c.text, document), c.ok) << c.name;
    }
}

// Blanks around keys, values and section names are trimmed, while those inside stay. A backslash
// makes the next character literal: it keeps the outer blanks of "esc", lets a key start with "["
// and lets it contain "=". A ";" starts a comment at the beginning of a line but is ordinary text
// inside a value.
TEST(IniDocumentParse, SectionsEntriesAndEscapes) {
    const std::string text =
        "top = 1\r\n"
        "; comment = ignored\n"
        "[ S ]\n"
        "k = v  \n"
        "  spaced key  =  inner  blanks  \n"
        "esc=\\ lead and trail\\ \n"
        "semi = a;b\n"
        "empty =\n"
        "dup=1\n"
        "dup=2\n"
        "\\[x\\=y=\\\\z\n"
        "[T]\n"
        "k=other\n";
    IniDocument document;
    ASSERT_TRUE(ParseText(text, document));
    // Comparing the whole map also shows that the comment line, despite its "=", left no entry
    // behind.
    EXPECT_EQ(document.GlobalEntries, (IniDocument::Entries{{"top", "1"}}));
    ASSERT_EQ(document.Sections.size(), 2u);
    const IniDocument::Entries& s = document.Sections.at("S");
    EXPECT_EQ(s.at("k"), "v");
    EXPECT_EQ(s.at("spaced key"), "inner  blanks");
    EXPECT_EQ(s.at("esc"), " lead and trail ");
    EXPECT_EQ(s.at("semi"), "a;b");
    // A key with nothing after the "=" is not stored, so for a reader it is the same as a missing
    // key.
    EXPECT_EQ(s.count("empty"), 0u);
    // Repeating a key is allowed within a section, and the later value replaces the earlier one.
    EXPECT_EQ(s.at("dup"), "2");
    EXPECT_EQ(s.at("[x=y"), "\\z");
    EXPECT_EQ(document.Sections.at("T").at("k"), "other");
}

TEST(IniDocumentParse, WorksOverByteBufferRange) {
    const std::string text = "junk[S]\n\nk = v  ";
    auto buffer = MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
    IniDocument document;
    // Starts behind the four bytes of "junk", which would otherwise be read as the beginning of a
    // line.
    uint64_t position = 4;
    // The limit of 1000 lies far beyond the buffer; reading has to stop at the buffer's own
    // length, and position then tells how far it came.
    ASSERT_TRUE(IniDocument::Parse(*buffer, position, 1000, document));
    EXPECT_EQ(document.Sections.at("S").at("k"), "v");
    EXPECT_EQ(position, text.size());
}

// Parse does not roll back: "broken" has no "=" and fails the call, yet the entries read before it
// remain. A caller must therefore look at the result and not at whether the document has content.
TEST(IniDocumentParse, FailureKeepsWhatWasStored) {
    IniDocument document;
    EXPECT_FALSE(ParseText("a=1\n[S]\nb=2\nbroken\n", document));
    EXPECT_EQ(document.GlobalEntries.at("a"), "1");
    EXPECT_EQ(document.Sections.at("S").at("b"), "2");
}

// The boot-information form: "#" comments, records ended by ";" or a zero byte.
TEST(IniDocumentRecords, ConfigurableTerminators) {
    static const char raw[] = "#note;key\\=1=va\\;lue\0last = x y \0";
    // The explicit length keeps the zero bytes inside the text; minus 1 drops just the zero that
    // the compiler adds to the literal.
    const std::string text(raw, sizeof raw - 1);
    // Needs its length as well, since a view made from the bare literal would end before the zero
    // byte.
    const std::string_view terminators(";\0", 2);
    IniDocument::Entries entries;
    uint64_t position = 0;
    // The readers take the character at position as a separate argument, so it has to be loaded
    // before the call and again whenever position is reset.
    char current = text[0];
    // The comment "#note" ends at the first ";", the record "key\=1=va\;lue" at the zero byte. The
    // escaped ";" does not end the value.
    ASSERT_TRUE(IniDocument::ReadEntries(text.data(), position, text.size(), current, entries, '#', terminators,
                                         std::string_view(), true));
    EXPECT_EQ(entries, (IniDocument::Entries{{"key=1", "va;lue"}, {"last", "x y"}}));

    // A terminator before the "=" fails the read; the end of text is refused when asked.
    const std::string noEquals("key;", 4);
    std::string key;
    std::string value;
    position = 0;
    current = 'k';
    EXPECT_FALSE(IniDocument::ReadKeyValue(noEquals.data(), position, noEquals.size(), current, '#', terminators,
                                           true, key, value));
    const std::string open("k=v", 3);
    position = 0;
    current = 'k';
    // With the flag false a value must be closed by a terminator. The value has been filled in by
    // then, so the output can hold text although the call failed.
    EXPECT_FALSE(IniDocument::ReadKeyValue(open.data(), position, open.size(), current, '#', terminators, false, key,
                                           value));
    EXPECT_EQ(value, "v");
}

// Escaping must survive a reading back: outer blanks, backslashes and the listed characters come
// out as they went in.
TEST(IniDocumentWriter, EscapeParseRoundTrip) {
    auto buffer = MakeShared<BytesBuffer>();
    ASSERT_TRUE(BytesBuffer::AppendEscaped(buffer, "=", " a=b "));
    const std::string written(reinterpret_cast<const char*>(buffer->UnderlyingBuffer()), buffer->GetLength());
    // The second argument lists additional characters to escape. The blanks at both ends are
    // escaped without being listed, because trimming would remove them.
    EXPECT_EQ(written, "\\ a\\=b\\ ");

    const std::string samples[] = {" a=b ", "\t\tx\\y\t", "plain", "   ", "a;b[c]", "\\"};
    for (const std::string& sample : samples) {
        auto out = MakeShared<BytesBuffer>();
        ASSERT_TRUE(out->Append("key", 3));
        ASSERT_TRUE(out->Append("=", 1));
        // Here the line ends are listed and "=" is not: after the first "=" of the line, another
        // one belongs to the value.
        ASSERT_TRUE(BytesBuffer::AppendEscaped(out, "\r\n", sample));
        ASSERT_TRUE(out->Append("\n", 1));
        IniDocument document;
        uint64_t position = 0;
        ASSERT_TRUE(IniDocument::Parse(*out, position, out->GetLength(), document)) << sample;
        EXPECT_EQ(document.GlobalEntries.at("key"), sample);
    }
    EXPECT_FALSE(BytesBuffer::AppendEscaped(SharedPtr<BytesBuffer>(), "=", "x"));
}

// Range check handed to GetCheckedUInt; a value it refuses is replaced by the default.
bool BelowTen(uint32_t value) { return value < 10; }

// Each getter writes its output in both outcomes, either the converted value or the default given
// by the caller.
TEST(IniDocumentGetters, DefaultsAndConversions) {
    IniDocument document;
    ASSERT_TRUE(ParseText("g=global\n[ChainInfo]\nf=0.5\nna=NA\nbad=abc\nul=12345678901\n"
                          "[M]\nu=7\nbig=12\ntext=hello\n",
                          document));
    float f = 0;
    IniDocument::GetChainInfoFloat(document, "f", f, 2.0f);
    EXPECT_FLOAT_EQ(f, 0.5f);
    // Three ways to the default: the text "NA", a text that is no number, and a key that is
    // absent.
    for (const char* key : {"na", "bad", "missing"}) {
        IniDocument::GetChainInfoFloat(document, key, f, 2.0f);
        EXPECT_FLOAT_EQ(f, 2.0f) << key;
    }
    uint64_t ul = 0;
    IniDocument::GetChainInfoULong(document, "ul", 3, ul);
    // 12345678901 is above 4294967295, so it would not survive a 32-bit conversion.
    EXPECT_EQ(ul, 12345678901u);
    IniDocument::GetChainInfoULong(document, "na", 3, ul);
    EXPECT_EQ(ul, 3u);
    int32_t u = 0;
    IniDocument::GetCheckedUInt(document, "M", "u", -1, u, BelowTen);
    EXPECT_EQ(u, 7);
    // 12 converts well but BelowTen refuses it, which gives -1.
    IniDocument::GetCheckedUInt(document, "M", "big", -1, u, BelowTen);
    EXPECT_EQ(u, -1);
    // A missing section is treated like a missing key; the different default -2 shows that this
    // call wrote the output.
    IniDocument::GetCheckedUInt(document, "X", "u", -2, u, BelowTen);
    EXPECT_EQ(u, -2);
}

// The lookup stays inside the named section: "g" exists as a global entry and is still not found
// in "M".
TEST(IniDocumentGetters, GetTextRespectsBufferSize) {
    IniDocument document;
    ASSERT_TRUE(ParseText("g=global\n[M]\ntext=hello\n", document));
    char out[16];
    // Known content, to show that a null default leaves the output untouched when the key is
    // missing.
    std::strcpy(out, "keep");
    IniDocument::GetText(document, "M", "g", nullptr, out, sizeof out);
    EXPECT_STREQ(out, "keep");
    IniDocument::GetText(document, "M", "g", "dflt", out, sizeof out);
    EXPECT_STREQ(out, "dflt");
    IniDocument::GetText(document, "M", "text", "dflt", out, sizeof out);
    EXPECT_STREQ(out, "hello");
    // Filled with "x" so that the closing zero has to come from GetText: four bytes hold "hel" and
    // the zero.
    char small[4] = {'x', 'x', 'x', 'x'};
    IniDocument::GetText(document, "M", "text", nullptr, small, sizeof small);
    EXPECT_STREQ(small, "hel");
}

}  // namespace

}  // namespace ini_document_test
