// String, StringBuilder and VersionNumber: capacities, comparison codes,
// searching, splitting, parsing and version texts.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "ZIDUD.String.hpp"

namespace string_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Text = VivedOzuzoveDezezazudNs::String;

// Capacity follows the source: 15 for a default text, otherwise twice the length, as in 3 to 6 or
// 5 to 10. An empty source therefore gets capacity 0 but is still instanced.
TEST(String, ConstructorsSetLengthAndCapacity) {
    struct Case {
        const char* name;
        Text text;
        int32_t length;
        int32_t capacity;
    };
    Case cases[] = {
        {"default", Text(), 0, 15},
        {"abc", Text("abc"), 3, 6},
        {"empty text", Text(""), 0, 0},
        {"std::string", Text(std::string("hello")), 5, 10},
        {"empty std::string", Text(std::string()), 0, 0},
        {"characters", Text("abcdef", 4), 4, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.text.IsInstanced());
        EXPECT_EQ(c.text.Length(), c.length);
        EXPECT_EQ(c.text.GetCapacity(), c.capacity);
        // The terminator is expected even at capacity 0, so capacity does not count its place in
        // the buffer.
        EXPECT_EQ(c.text.GetBuffer()[c.length], '\0');
    }
    // A null pointer or an explicit length of 0 leaves the object not instanced, unlike the empty
    // text above, which is instanced with length 0.
    EXPECT_FALSE(Text(static_cast<const char*>(nullptr)).IsInstanced());
    EXPECT_FALSE(Text("abc", 0).IsInstanced());
    EXPECT_FALSE(Text(nullptr, 3).IsInstanced());
    // A copy keeps the source's capacity, and a copy of a disposed text is not instanced either.
    Text copy(cases[1].text);
    EXPECT_EQ(copy.GetCapacity(), 6);
    Text dead("x");
    dead.Dispose();
    EXPECT_FALSE(Text(dead).IsInstanced());
}

// Growth goes by the new length, not the old capacity: 3 + 4 = 7 characters give 14, and one
// character added to an empty text gives 2.
TEST(String, AppendGrowsToTwiceTheNeededLength) {
    Text abc("abc");
    EXPECT_TRUE(abc.Append("defg"));
    EXPECT_EQ(abc.ToString(), "abcdefg");
    EXPECT_EQ(abc.GetCapacity(), 14);
    Text empty("");
    EXPECT_TRUE(empty.Append('x'));
    EXPECT_EQ(empty.GetCapacity(), 2);

    Text numbers;
    // The argument's type picks the format. 4000000000u is beyond a signed 32-bit int and the next
    // value is the largest unsigned 64-bit number, so a narrower or signed conversion would change
    // the digits. A bool becomes a word, not 1 or 0.
    EXPECT_TRUE(numbers.Append(-12));
    EXPECT_TRUE(numbers.Append(4000000000u));
    EXPECT_TRUE(numbers.Append(18446744073709551615ul));
    EXPECT_TRUE(numbers.Append(true));
    EXPECT_TRUE(numbers.Append(false));
    EXPECT_EQ(numbers.ToString(), "-12400000000018446744073709551615TrueFalse");
    // False means that nothing was appended: an empty text, a null pointer and a count of 0 are
    // all refused.
    EXPECT_FALSE(numbers.Append(""));
    EXPECT_FALSE(numbers.Append(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(numbers.Append("ab", 0));

    numbers.Dispose();
    // Length -1 marks a disposed text, as opposed to 0 for an empty one. Append does not bring it
    // back to life.
    EXPECT_EQ(numbers.Length(), -1);
    EXPECT_FALSE(numbers.Append('x'));
}

// The code is 0 when this text sorts first, 1 when both are equal, 2 when the other sorts first
// and -1 when there is nothing to compare. A prefix sorts before the longer text, so "abc" gives 2
// against "ab" and 0 against "abcd".
TEST(String, CompareToCodes) {
    Text abc("abc");
    struct Case {
        const char* other;
        int expected;
    } cases[] = {{"abd", 0}, {"abc", 1}, {"abb", 2}, {"ab", 2}, {"abcd", 0}, {"", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        Text other(c.other);
        EXPECT_EQ(abc.CompareTo(&other), c.expected);
    }
    EXPECT_EQ(abc.CompareTo(&abc), 1);
    EXPECT_EQ(abc.CompareTo(nullptr), -1);
    Text dead("abc");
    dead.Dispose();
    EXPECT_EQ(abc.CompareTo(&dead), -1);  // no characters
    EXPECT_EQ(dead.CompareTo(&abc), -1);
    // Through the interface table too.
    const Collections::IComparable<Text>& comparable = abc;
    Text abd("abd");
    EXPECT_EQ(comparable.CompareTo(&abd), 0);
}

TEST(String, EqualityAndHash) {
    Text a("alpha");
    Text b("alpha");
    Text c("alphb");
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_FALSE(a.Equals(&c));
    EXPECT_FALSE(a.Equals(nullptr));
    // Equals accepts any Object, and one that is not a String is unequal rather than an error.
    Object plain;
    EXPECT_FALSE(a.Equals(&plain));
    EXPECT_TRUE(a.IsEqualTo("alpha"));
    EXPECT_FALSE(a.IsEqualTo("alph"));
    EXPECT_FALSE(a.IsEqualTo(static_cast<const char*>(nullptr)));
    // djb2: 5381 * 33 + 'a' = 177670.
    EXPECT_EQ(Text("a").GetHashCode(), 177670);
    EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
    // A builder hashes like a String with the same characters, although the StringBuilder test
    // below shows that its Equals rejects a String.
    StringBuilder builder;
    builder.Append("alpha");
    EXPECT_EQ(builder.GetHashCode(), a.GetHashCode());
}

// An empty needle is found at 0 whatever the start, even 5 in a text of three. Otherwise a
// negative start, or one at the end, finds nothing. "aaab" with "aab" checks the step back after a
// partial match: "aa" matches at 0, the third character fails, and the search must resume at 1,
// since resuming at 2 would miss the hit.
TEST(String, IndexOf) {
    struct Case {
        const char* text;
        const char* needle;
        int32_t start;
        int32_t expected;
    } cases[] = {
        {"abc", "", 5, 0},       {"abcbc", "bc", 0, 1},  {"abcbc", "bc", 2, 3}, {"aab", "ab", 0, 1},
        {"aaab", "aab", 0, 1},   {"abc", "abcd", 0, -1}, {"abc", "c", 3, -1},   {"abc", "a", -1, -1},
        {"abc", "bc", 2, -1},    {"abababc", "ababc", 0, 2}, {"xyz", "q", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
        EXPECT_EQ(Text(c.text).IndexOf(c.needle, c.start), c.expected);
    }
    Text dead("abc");
    dead.Dispose();
    EXPECT_EQ(dead.IndexOf("a", 0), -1);
    // The empty needle is answered before the state of the text matters, so even a disposed text
    // gives 0.
    EXPECT_EQ(dead.IndexOf("", 0), 0);
}

// The end is exclusive: (2, 4) takes the characters at 2 and 3, and the new text has capacity 2 *
// 2 = 4. Reversed bounds, a negative start or an end past the length give a null pointer, not a
// shortened text.
TEST(String, Substring) {
    Text abc("abcdef");
    SharedPtr<Text> cd = abc.Substring(2, 4);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->ToString(), "cd");
    EXPECT_EQ(cd->GetCapacity(), 4);
    EXPECT_FALSE(abc.Substring(1, 0));
    EXPECT_FALSE(abc.Substring(-1, 2));
    EXPECT_FALSE(Text("abc").Substring(3, 4));
    EXPECT_FALSE(Text("abc").Substring(1, 4));
    Text dead("abc");
    dead.Dispose();
    // Equal bounds give a default text, hence capacity 15, without a check against the source. A
    // non-empty range of a disposed text gives null.
    SharedPtr<Text> empty = dead.Substring(2, 2);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Length(), 0);
    EXPECT_EQ(empty->GetCapacity(), 15);
    EXPECT_FALSE(dead.Substring(0, 1));
}

// Copies the pieces out so that a whole list can be compared at once. The list must not be null.
std::vector<std::string> Pieces(const SharedPtr<Collections::IList<SharedPtr<Text>>>& list) {
    std::vector<std::string> pieces;
    for (int i = 0; i < list->Count(); ++i) {
        pieces.push_back(list->Get(i)->ToString());
    }
    return pieces;
}

// Each character of the second text is a separator of its own, and empty pieces are dropped, so
// "a,b,,c" has three. Without separators the whole text is the single piece, even when it is
// empty; that is why "" split by "" has one piece and "" split by "x" has none.
TEST(String, Split) {
    struct Case {
        const char* text;
        const char* separators;
        std::vector<std::string> expected;
    } cases[] = {
        {"xaxxbx", "x", {"a", "b"}},
        {"azbyc", "yz", {"a", "b", "c"}},
        {"", "x", {}},
        {"abc", "", {"abc"}},
        {"", "", {""}},
        {"a,b,,c", ",", {"a", "b", "c"}},
        {"xxx", "x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.separators);
        auto list = Text(c.text).Split(Text(c.separators));
        ASSERT_TRUE(list);
        EXPECT_EQ(Pieces(list), c.expected);
    }
    Text deadSeparators(",");
    deadSeparators.Dispose();
    // Disposed separators give a null list, while a disposed text gives an empty one. Callers have
    // to tell the two apart.
    EXPECT_FALSE(Text("a,b").Split(deadSeparators));
    Text deadText("a,b");
    deadText.Dispose();
    auto none = deadText.Split(Text(","));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Count(), 0);
    // The whole-text element is a copy with the source's capacity.
    auto whole = Text("abc").Split(Text(""));
    EXPECT_EQ(whole->Get(0)->GetCapacity(), 6);
    // The deep list compares texts.
    auto again = Text("a;b").Split(Text(";"));
    EXPECT_EQ(again->IndexOf(MakeShared<Text>("b")), 1);
}

TEST(String, Assign) {
    Text target("ab");
    target.AppendChars("", 0);
    Text wide;
    wide.Append("0123456789012345678");  // capacity 38
    wide.Assign("xy");
    EXPECT_EQ(wide.ToString(), "xy");
    Text source("abc");  // capacity 6
    Text big;
    big.Append("01234567890123456789");  // capacity 40
    big.Assign("ab");
    // Assigning characters that fit keeps the capacity of 40. The drop to 6 below therefore comes
    // from assigning a String.
    ASSERT_EQ(big.GetCapacity(), 40);
    big.Assign(source);
    EXPECT_EQ(big.ToString(), "abc");
    EXPECT_EQ(big.GetCapacity(), 6);  // takes the source's capacity

    // An empty source empties the target, whatever its capacity.
    Text filled("content");
    // The two empty sources differ in capacity, 0 here and 15 for the default text below, and the
    // second goes through operator=.
    filled.Assign(Text(""));
    EXPECT_EQ(filled.Length(), 0);
    EXPECT_EQ(filled.ToString(), "");
    Text filled2("content");
    filled2 = Text();
    EXPECT_EQ(filled2.Length(), 0);

    // Not instanced on either side: nothing.
    Text dead("x");
    dead.Dispose();
    Text keep("keep");
    // Neither a disposed source nor a null pointer clears the target; its old text stays.
    keep.Assign(dead);
    EXPECT_EQ(keep.ToString(), "keep");
    keep.Assign(static_cast<const char*>(nullptr));
    EXPECT_EQ(keep.ToString(), "keep");
    keep.Assign("a much longer text than before");
    EXPECT_EQ(keep.ToString(), "a much longer text than before");
    // The 30 characters do not fit the 8 that "keep" reserved, so the buffer grows to twice the
    // new length.
    EXPECT_EQ(keep.GetCapacity(), 60);
}

// The left side decides. A missing right side adds nothing, but a disposed left side gives an
// instanced, empty text, and the right side's "cd" is dropped.
TEST(String, Concat) {
    EXPECT_EQ(Text::Concat(Text("ab"), Text("cd")).ToString(), "abcd");
    EXPECT_EQ(Text::Concat(Text("ab"), "cd").ToString(), "abcd");
    EXPECT_EQ(Text::Concat(Text("ab"), static_cast<const char*>(nullptr)).ToString(), "ab");
    Text dead("x");
    dead.Dispose();
    EXPECT_EQ(Text::Concat(Text("ab"), dead).ToString(), "ab");
    Text result = Text::Concat(dead, Text("cd"));
    EXPECT_TRUE(result.IsInstanced());
    EXPECT_EQ(result.Length(), 0);
}

// Parsing skips leading blanks, reads the number at the front and ignores what follows, so "12abc"
// gives 12. A minus sign wraps around: "-1" becomes 2^32 - 1.
TEST(String, TryParse) {
    struct Case {
        const char* text;
        bool ok;
        unsigned int value;
    } cases[] = {{"42", true, 42}, {"", false, 7}, {"-1", true, 4294967295u}, {"12abc", true, 12},
                 {"  9", true, 9}, {"abc", false, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed parse must leave this 7 alone, as the failing rows expect.
        unsigned int value = 7;
        EXPECT_EQ(Text(c.text).TryParse(value), c.ok);
        EXPECT_EQ(value, c.value);
    }
    unsigned long big = 0;
    // 5000000000 is more than 32 bits can hold, so this needs the unsigned long overload to keep
    // its full range.
    EXPECT_TRUE(Text("5000000000").TryParse(big));
    EXPECT_EQ(big, 5000000000ul);

    // Just two spellings of each word are accepted. In the two failing rows, value is the initial
    // true left in place.
    struct BoolCase {
        const char* text;
        bool ok;
        bool value;
    } bools[] = {{"True", true, true}, {"true", true, true}, {"False", true, false}, {"false", true, false},
                 {"TRUE", false, true}, {"yes", false, true}};
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(c.text);
        bool value = true;
        EXPECT_EQ(Text(c.text).TryParse(value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

// Missing numbers become 0 and a missing build becomes -1, but the suffix is written only when
// there is one. An empty number ends the list, so "1..3" never reaches the 3, and a fourth number
// is ignored. The suffix runs to the plus sign and may contain dots, as in "rc.1".
TEST(String, ParseVersion) {
    struct Case {
        const char* text;
        int32_t major, minor, patch, build;
        const char* suffix;
    } cases[] = {
        {"1.2.3", 1, 2, 3, -1, "keep"},
        {"1.5.0+6", 1, 5, 0, 6, "keep"},
        {"2.0.1-rc1+17", 2, 0, 1, 17, "rc1"},
        {"1.2", 1, 2, 0, -1, "keep"},
        {"1..3", 1, 0, 0, -1, "keep"},
        {"1.2.3.4", 1, 2, 3, -1, "keep"},
        {"1.2.3-", 1, 2, 3, -1, "keep"},
        {"1.2.3-rc.1+5", 1, 2, 3, 5, "rc.1"},
        {"4.0.0-beta.2", 4, 0, 0, -1, "beta.2"},
        {"3+9", 3, 0, 0, 9, "keep"},
        {"abc", 0, 0, 0, -1, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Start values that no row expects, so a number the parser fails to write would show. The
        // suffix is the exception: "keep" has to survive when the text has none.
        int32_t major = 9, minor = 9, patch = 9, build = 9;
        Text suffix("keep");
        Text(c.text).ParseVersion(major, minor, patch, build, suffix);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(patch, c.patch);
        EXPECT_EQ(build, c.build);
        EXPECT_EQ(suffix.ToString(), c.suffix);
    }
}

TEST(StringBuilder, AppendCompareDispose) {
    StringBuilder abc;
    abc.Append("ab");
    abc.Append("c");
    StringBuilder abd;
    abd.Append("abd");
    StringBuilder abb;
    abb.Append("abb");
    StringBuilder same;
    same.Append("abc");
    // The argument's text against the builder's own.
    EXPECT_EQ(abc.CompareTo(&abd), 2);
    EXPECT_EQ(abc.CompareTo(&abb), 0);
    EXPECT_EQ(abc.CompareTo(&same), 1);
    EXPECT_EQ(abc.CompareTo(&abc), 1);
    EXPECT_TRUE(abc.Equals(&same));
    EXPECT_FALSE(abc.Equals(&abd));
    Text text("abc");
    EXPECT_FALSE(abc.Equals(&text));

    StringBuilder numbers;
    numbers.Append(4294967295u);
    // Written as a difference because 2147483648 does not fit an int; the plain literal would have
    // a wider type and pick another overload.
    numbers.Append(-2147483647 - 1);
    EXPECT_EQ(numbers.ToString(), "4294967295-2147483648");

    abc.Dispose();
    // A disposed builder still prints as an empty text, but it no longer compares or equals
    // anything.
    EXPECT_EQ(abc.ToString(), "");
    EXPECT_EQ(abc.CompareTo(&same), -1);
    EXPECT_FALSE(abc.Equals(&same));
}

// Unlike ParseVersion, FromString reports failure and then changes nothing, so each failing row
// still prints the version set before it. Missing numbers print as 0, while a missing suffix or
// build is not printed at all.
TEST(VersionNumber, FromStringAndToString) {
    struct Case {
        const char* text;
        bool ok;
        const char* printed;
    } cases[] = {
        {"1.5.0+6", true, "1.5.0+6"},
        {"2.0.1-rc1", true, "2.0.1-rc1"},
        {"1.2.3-rc.1+5", true, "1.2.3-rc.1+5"},
        {"4", true, "4.0.0"},
        {"abc", false, "7.7.7-old+7"},
        {"", false, "7.7.7-old+7"},
        {"-", false, "7.7.7-old+7"},
        {"8028080280", false, "7.7.7-old+7"},  // does not fit 31 bits
        {"1.4294967295.0", false, "7.7.7-old+7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VersionNumber version;
        // Every field is filled first, so a row such as "4" also shows that the old suffix and
        // build are cleared.
        ASSERT_TRUE(version.FromString("7.7.7-old+7"));
        EXPECT_EQ(version.FromString(std::string(c.text)), c.ok);
        EXPECT_EQ(version.ToString(), c.printed);
    }
    // A shorter version replaces every field, the suffix included.
    VersionNumber version;
    version.FromString("2.0.1-rc1+3");
    version.FromString(Text("1.0.0"));
    EXPECT_EQ(version.ToString(), "1.0.0");
    EXPECT_EQ(VersionNumber().ToString(), "0.0.0");
}

// Parsing and validity are separate: "0.1.0" parses, yet it is not valid. Constructing from it
// gives the default version, and assigning it leaves the target as it was.
TEST(VersionNumber, CopiesOnlyValidVersions) {
    VersionNumber zero;
    ASSERT_TRUE(zero.FromString("0.1.0"));
    EXPECT_FALSE(zero.IsValid());
    VersionNumber copy(zero);
    EXPECT_EQ(copy.ToString(), "0.0.0");
    EXPECT_EQ(copy.Build, -1);

    VersionNumber valid;
    valid.FromString("3.1.4-x+2");
    VersionNumber target;
    target.FromString("9.9.9");
    target.Assign(zero);
    EXPECT_EQ(target.ToString(), "9.9.9");
    target = valid;
    EXPECT_EQ(target.ToString(), "3.1.4-x+2");
    VersionNumber copied(valid);
    EXPECT_EQ(copied.ToString(), "3.1.4-x+2");
}

// RFC 3629's edges: the last sequence of each length, and each way a byte
// sequence falls short of UTF-8 text.
TEST(String, Utf8SequencesAndTheirEdges) {
    struct Case {
        const char* name;
        std::string bytes;
        // Length of the sequence at the very start, or 0 if none is well-formed there. It says
        // nothing about later bytes, so "ok\xff" has 1 and is still ill-formed.
        std::size_t firstLength;
        bool wellFormed;
        // The text with each byte that starts no well-formed sequence replaced by U+FFFD.
        std::string replaced;
    };
    // Replacement moves on one byte at a time: a cut-off E2 82 yields two marks, and after a lone
    // C3 the '(' survives. In the last row the literal is split after \x01 because the 'e' of
    // "end" would otherwise be read as a hex digit. One bad byte becomes three, so its 12 bytes
    // grow to 14.
    const Case cases[] = {
        {"ASCII", "A;", 1, true, "A;"},
        {"two bytes", "\xc3\xa9", 2, true, "\xc3\xa9"},
        {"last of three", "\xef\xbf\xbf", 3, true, "\xef\xbf\xbf"},
        {"last code point", "\xf4\x8f\xbf\xbf", 4, true, "\xf4\x8f\xbf\xbf"},
        {"lone continuation", "\xa0", 0, false, "\xef\xbf\xbd"},
        {"lead without continuation", "\xc3\x28", 0, false, "\xef\xbf\xbd("},
        {"cut short", "\xe2\x82", 0, false, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong", "\xc0\xaf", 0, false, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong three", "\xe0\x9f\xbf", 0, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate", "\xed\xa0\x80", 0, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"bad byte later", "ok\xff", 1, false, "ok\xef\xbf\xbd"},
        {"a name from a PLC", std::string("a;b\\c\xff\x01" "end\xc3\xa9", 12), 1, false,
         std::string("a;b\\c\xef\xbf\xbd\x01" "end\xc3\xa9", 14)},
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(Utf8SequenceLength(bytes, c.bytes.size()), c.firstLength) << c.name;
        EXPECT_EQ(IsWellFormedUtf8(bytes, c.bytes.size()), c.wellFormed) << c.name;
        EXPECT_EQ(WithIllFormedUtf8Replaced(c.bytes), c.replaced) << c.name;
    }
    // With size 0 the pointer must not be read, so null is allowed.
    EXPECT_TRUE(IsWellFormedUtf8(nullptr, 0));
    EXPECT_EQ(WithIllFormedUtf8Replaced(""), "");
}

TEST(StringDeathTest, CharAtOutsideTheText) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Text abc("abc");
    EXPECT_EQ(abc.CharAt(2), 'c');
    // CharAt returns a reference, so writing through it changes the text itself.
    abc.CharAt(0) = 'x';
    EXPECT_EQ(abc.ToString(), "xbc");
    // Index 3 is the terminator's place, just outside the text. EXPECT_DEATH matches only what the
    // child writes to stderr, so stdout is redirected there first to catch a message printed to
    // either. The pattern is a regular expression, hence the escaped parentheses, and its wording
    // has to follow the message exactly.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)abc.CharAt(3);
        },
        "Condition <\\(index >= 0\\) && \\(index < length_\\)> violed in "
        "<references/VivedOzuzoveDezezazud/sources/String> module");
}

}  // namespace

}  // namespace string_test
