// TemplateCompiler: the template language with its failures and messages,
// the handler registries, the context and item lists, and a rendered XML
// document checked by xmllint.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZIDUD.TemplateCompiler.hpp"

namespace template_compiler_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using namespace VivedOzuzoveDezezazudNs::Collections;

using Compiler = TemplateCompiler;
using Contexts = Compiler::ContextList;
using Items = Compiler::ItemList;
using Arguments = Compiler::Arguments;
using Text = SharedPtr<String>;

// Reads up to the first zero character, as a plain C pointer carries no length. A text with a zero
// inside must be built with an explicit length, as the zero handler does.
Text T(const char* text) {
    return MakeShared<String>(text);
}

// Turns a null text into "<null>" so that expectations can tell "no value" from an empty value,
// which gives "". The length is taken from the String, so characters after a zero are kept.
std::string Str(const Text& text) {
    return text ? std::string(text->GetBuffer(), static_cast<size_t>(text->Length())) : std::string("<null>");
}

// Takes exactly Count() bytes, so the buffer needs no terminator. The pointer is not checked:
// callers must pass a buffer that exists.
std::string Str(const SharedPtr<BytesBuffer>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->GetBuffer()), static_cast<size_t>(buffer->Count()));
}

// A handler that runs a function and counts its calls.
template <class Base, class... Args>
class FunctionHandler final : public Base {
public:
    explicit FunctionHandler(std::function<void(Args...)> function) : function_(std::move(function)) {}
    void Invoke(Args... args) override {
        ++calls;
        function_(args...);
    }
    int Count() const override { return 1; }
    // A handler equals only itself, so two handlers built from identical lambdas still count as
    // different. The tests on delegates and registries use such pairs.
    bool Equals(const Base& other) const override { return &other == this; }
    int calls = 0;

private:
    // The lambdas stored here capture the fixture or locals of a test by pointer or reference, so
    // a handler must not be invoked after those are gone.
    std::function<void(Args...)> function_;
};

using Echo = FunctionHandler<Compiler::EchoHandler, const Contexts&, Text&>;
using EchoArgs = FunctionHandler<Compiler::EchoWithArgumentsHandler, const Contexts&, const Arguments&, Text&>;
using For = FunctionHandler<Compiler::ForHandler, const Contexts&, Items&, bool&>;
using ForArgs = FunctionHandler<Compiler::ForWithArgumentsHandler, const Contexts&, const Arguments&, Items&, bool&>;
using If = FunctionHandler<Compiler::IfHandler, const Contexts&, bool&, bool&>;
using IfArgs = FunctionHandler<Compiler::IfWithArgumentsHandler, const Contexts&, const Arguments&, bool&, bool&>;

// Collects the messages of the compiler's trace channel, read through the tracer.
class MessageSink : public Debug::TraceLineHandler {
public:
    // The sink subscribes itself by reference, so it has to stay at one address, and the
    // destructor must unsubscribe before the messages vector is destroyed.
    MessageSink() { Debug::Tracer::Event().Subscribe(*this); }
    ~MessageSink() override { Debug::Tracer::Event().UnsubscribeAndWait(*this); }
    // Keeps what follows the tag and drops one trailing line ending: "[TemplateCompiler] Missing
    // command in tag\r\n" is stored as "Missing command in tag". Lines without the tag belong to
    // other channels and are ignored.
    void Invoke(const SharedPtr<Debug::DbgPrint>&, const std::string& line) override {
        const std::string tag = "[TemplateCompiler] ";
        const size_t at = line.find(tag);
        if (at == std::string::npos) {
            return;
        }
        std::string message = line.substr(at + tag.size());
        // The size test has to come first: for a message of 0 or 1 characters, size() - 2 would
        // wrap to a huge position and compare would throw.
        if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0) {
            message.resize(message.size() - 2);
        }
        messages.push_back(message);
    }
    int Count() const override { return 1; }
    bool Equals(const Debug::TraceLineHandler& other) const override { return &other == this; }
    std::vector<std::string> messages;
};

// Gives "?" when the item cannot be cast to a String, so a wrong item shows up in the rendered
// text instead of being dereferenced as null.
std::string ItemText(const RawPtr& item) {
    String* text = item.CastTo<String>();
    return text != nullptr ? text->GetBuffer() : "?";
}

// A compiler with a handler of every kind. Handlers log their names in call order.
class TemplateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // compiler that was not set up.
        ASSERT_TRUE(compiler.IsInstanced());
        // The name must lead to this compiler's own channel; otherwise the message checks of the
        // tests would be reading another one.
        ASSERT_TRUE(Debug::Tracer::Lookup("TemplateCompiler") == compiler.GetDebugPrint());
        compiler.AddEchoHandler(T("name"), name);
        compiler.AddEchoHandler(T("empty"), empty);
        compiler.AddEchoHandler(T("null"), null);
        compiler.AddEchoHandler(T("item"), item);
        compiler.AddEchoHandler(T("path"), path);
        compiler.AddEchoHandler(T("zero"), zero);
        // "join" exists only with arguments and "name" only without. The cases about the form of a
        // reference depend on this split, so neither may be added to the other registry.
        compiler.AddEchoWithArgumentsHandler(T("join"), join);
        compiler.AddForHandler(T("items"), items);
        compiler.AddForHandler(T("outer"), outer);
        compiler.AddForHandler(T("none"), none);
        compiler.AddForHandler(T("broken"), broken);
        compiler.AddForWithArgumentsHandler(T("each"), each);
        compiler.AddIfHandler(T("yes"), yes);
        compiler.AddIfHandler(T("no"), no);
        compiler.AddIfHandler(T("bad"), bad);
        compiler.AddIfWithArgumentsHandler(T("equal"), equal);
        // The caller's own context, which every rendering must leave in place.
        callerContext = MakeShared<Compiler::ForContext>();
        // Sits at index 0 during every rendering, which is why the path handler starts at index 1.
        callerContext->name_ = T("caller");
        contexts.Add(callerContext);
    }

    // Renders into a new buffer; the context list must end as it began.
    bool Render(const std::string& text, std::string& output) {
        const SharedPtr<BytesBuffer> buffer = MakeShared<BytesBuffer>();
        const bool result = compiler.Compile(MakeShared<String>(text), buffer, contexts);
        // Copied out whether or not Compile succeeded, so that a failing case can check the text
        // written before the error.
        output = Str(buffer);
        EXPECT_EQ(contexts.Count(), 1) << text;
        // The count is tested again because the EXPECT above does not stop the function, and
        // Get(0) should not be asked of an empty list.
        EXPECT_TRUE(contexts.Count() >= 1 && contexts.Get(0) == callerContext) << text;
        return result;
    }

    // Handlers append here as they run. The log is cleared by the loop over the cases, not by
    // Render, so a test that renders twice sees the calls of both.
    void Log(const char* what) { calls.emplace_back(what); }
    // Joins the names with commas, for example "items,item,item". With no calls the result is "",
    // which is what the cases that expect none compare with.
    std::string CallLog() const {
        std::string joined;
        for (const std::string& call : calls) {
            joined += joined.empty() ? "" : ",";
            joined += call;
        }
        return joined;
    }
    // The loop items named by the texts, as shared Strings.
    static void AddItems(Items& list, std::initializer_list<const char*> texts) {
        for (const char* text : texts) {
            list.Add(RawPtr(T(text)));
        }
    }

    Compiler compiler;
    MessageSink sink;
    Contexts contexts;
    SharedPtr<Compiler::ForContext> callerContext;
    std::vector<std::string> calls;

    Echo name{[this](const Contexts&, Text& value) {
        Log("name");
        value = T("World");
    }};
    // An empty text is still a value: it renders as nothing and the compilation goes on, unlike
    // the null handler's result.
    Echo empty{[this](const Contexts&, Text& value) {
        Log("empty");
        value = T("");
    }};
    // Leaves the value as it was handed in, which the compiler reports as "No value for 'null'."
    // and stops.
    Echo null{[this](const Contexts&, Text&) { Log("null"); }};
    // The innermost loop's item.
    Echo item{[this](const Contexts& list, Text& value) {
        Log("item");
        value = T(ItemText(list.Get(list.Count() - 1)->item_).c_str());
    }};
    // Every context below the caller's, outermost first: "name:item/...".
    Echo path{[this](const Contexts& list, Text& value) {
        // With outer at X and items at a this gives "outer:X/items:a", which proves both the order
        // of the contexts and that each carries its loop's name and current item.
        Log("path");
        std::string text;
        for (int i = 1; i < list.Count(); ++i) {
            text += (i > 1 ? "/" : "") + Str(list.Get(i)->name_) + ":" + ItemText(list.Get(i)->item_);
        }
        value = T(text.c_str());
    }};
    // A text with a zero character inside: only the part before it is written.
    Echo zero{[this](const Contexts&, Text& value) {
        Log("zero");
        // The literal is five characters long with the zero at position 2; without the explicit
        // length the String would already end there and the case would prove nothing.
        value = MakeShared<String>("ab\0cd", 5);
    }};
    // Separates the arguments with "|" and shows a null one as "<null>", so "a||World|<null>"
    // reads as four arguments: a text, an empty text, an evaluated name and a null. The list is
    // dereferenced unchecked, as this registry is chosen only when there is a list.
    EchoArgs join{[this](const Contexts&, const Arguments& arguments, Text& value) {
        Log("join");
        std::string text;
        for (int i = 0; i < arguments->Count(); ++i) {
            text += (i > 0 ? "|" : "") + Str(arguments->Get(i));
        }
        value = T(text.c_str());
    }};
    // A source has to clear the failed flag itself. One that leaves it untouched counts as failed,
    // as the broken handler shows.
    For items{[this](const Contexts&, Items& list, bool& failed) {
        Log("items");
        AddItems(list, {"a", "b"});
        failed = false;
    }};
    // Uses other letters than items, so the path output shows which loop an item came from.
    For outer{[this](const Contexts&, Items& list, bool& failed) {
        Log("outer");
        AddItems(list, {"X", "Y"});
        failed = false;
    }};
    // Succeeds with no items, which is different from failing: the loop renders nothing and the
    // text after it goes on.
    For none{[this](const Contexts&, Items&, bool& failed) {
        Log("none");
        failed = false;
    }};
    // Adds an item but leaves the flag alone, so the case shows that the flag decides, not the
    // content of the list: the body is not rendered once.
    For broken{[this](const Contexts&, Items& list, bool&) {
        Log("broken");
        AddItems(list, {"a"});
    }};
    // One item per argument.
    ForArgs each{[this](const Contexts&, const Arguments& arguments, Items& list, bool& failed) {
        Log("each");
        for (int i = 0; i < arguments->Count(); ++i) {
            list.Add(RawPtr(arguments->Get(i)));
        }
        failed = false;
    }};
    If yes{[this](const Contexts&, bool& value, bool& failed) {
        Log("yes");
        value = true;
        failed = false;
    }};
    If no{[this](const Contexts&, bool& value, bool& failed) {
        Log("no");
        value = false;
        failed = false;
    }};
    // Sets neither output, so the compiler's preset failed flag stands and the condition is
    // reported as failed if it is reached. Other cases use it to prove that a condition is not
    // evaluated at all.
    If bad{[this](const Contexts&, bool&, bool&) { Log("bad"); }};
    // True only for exactly two arguments with the same text. As Str maps null to "<null>", two
    // null arguments would also be equal.
    IfArgs equal{[this](const Contexts&, const Arguments& arguments, bool& value, bool& failed) {
        Log("equal");
        value = arguments->Count() == 2 && Str(arguments->Get(0)) == Str(arguments->Get(1));
        failed = false;
    }};
};

// One row of the language table: the template, what Compile must return, the single message it may
// trace, the text in the buffer afterwards, and the handlers called, in order.
struct Case {
    const char* what;
    std::string text;
    bool result;
    const char* message;  // "" for none
    std::string output;
    // In CallLog's format. The pointer is not owned: the nesting rows point into the yes64 string,
    // which has to outlive the table.
    const char* calls;
};

// Nested(2) is "(<<?if yes?>>(<<?if yes?>>x<<?endif?>>)<<?endif?>>)" and renders as "((x))". Each
// "(" stands before its opening tag, so after a failure the number of "(" in the output tells how
// many levels were reached.
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "(<<?if yes?>>";
    }
    text += "x";
    for (int i = 0; i < depth; ++i) {
        text += "<<?endif?>>)";
    }
    return text;
}

std::string Repeat(const char* text, int count) {
    std::string repeated;
    for (int i = 0; i < count; ++i) {
        repeated += text;
    }
    return repeated;
}

// The call log of that many true conditions in a row: YesCalls(3) is "yes,yes,yes".
std::string YesCalls(int count) {
    std::string joined;
    for (int i = 0; i < count; ++i) {
        joined += i > 0 ? ",yes" : "yes";
    }
    return joined;
}

TEST_F(TemplateFixture, LanguageFailuresAndEdgeCases) {
    const std::string deep64 = Nested(64);
    const std::string deep65 = Nested(65);
    // Kept in a local because the table stores only its c_str().
    const std::string yes64 = YesCalls(64);
    const Case cases[] = {
        // Literal text and echo.
        {"empty text", "", true, "", "", ""},
        {"no tag", "plain\r\ntext >> ?", true, "", "plain\r\ntext >> ?", ""},
        {"tag first", "<<?echo name?>>!", true, "", "World!", "name"},
        {"spaces around words", "[<<?   echo    name  ?>>]", true, "", "[World]", "name"},
        {"further words ignored", "<<?echo name more words?>>", true, "", "World", "name"},
        {"empty value", "[<<?echo empty?>>]", true, "", "[]", "empty"},
        {"value cut at zero character", "<<?echo zero?>>", true, "", "ab", "zero"},
        // Tags that do not parse.
        {"unclosed opening", "abc<<?echo name", false, "Cannot find closing sequence '?>>'.", "", ""},
        {"unclosed after a tag", "x<<?echo name?>>y<<?echo name", false, "Cannot find closing sequence '?>>'.",
         "xWorld", "name"},
        {"opening then >>", "a<<?>>b", false, "Cannot find closing sequence '?>>'.", "", ""},
        {"tag of spaces", "a<<?   ?>>b", false, "Missing command in tag", "a", ""},
        {"empty tag", "a<<?" "?>>b", false, "Missing command in tag", "a", ""},
        {"tab inside a tag", "a<<?echo\tname?>>", false, "Unexpected command: echo\tname.", "a", ""},
        {"line break inside a tag", "<<?for\nitems?>>", false, "Unexpected command: for\nitems.", "", ""},
        {"mis-cased command", "<<?Echo name?>>", false, "Unexpected command: Echo.", "", ""},
        {"stray endif", "a<<?endif?>>", false, "Unexpected command: endif.", "a", ""},
        {"stray else", "<<?else?>>", false, "Unexpected command: else.", "", ""},
        {"echo without argument", "<<?echo?>>", false, "Missing argument in Echo command", "", ""},
        {"for without argument", "<<?for ?>><<?endfor?>>", false, "Missing argument in For command", "", ""},
        {"if without argument", "<<?if?>><<?endif?>>", false, "Missing argument in If command", "", ""},
        {"if not without argument", "<<?if not?>><<?endif?>>", false, "Missing argument in If command", "", ""},
        {"else_if without reference", "<<?if yes?>>A<<?else_if?>>B<<?endif?>>", false,
         "Missing argument in If command", "", ""},
        {"else_if not without reference", "<<?if yes?>>A<<?else_if not?>>B<<?endif?>>", false,
         "Missing argument in If command", "", ""},
        // Values.
        {"unregistered value", "a<<?echo nobody?>>b<<?echo name?>>", false, "Unknown value 'nobody'.", "a", ""},
        {"value left null", "<<?echo null?>><<?echo name?>>", false, "No value for 'null'.", "", "null"},
        {"mis-cased name", "<<?echo Name?>>", false, "Unknown value 'Name'.", "", ""},
        // References.
        {"NAME( is a plain name", "<<?echo name(?>>", true, "", "World", "name"},
        {"NAME() has an empty argument list", "[<<?echo join()?>>]", true, "", "[]", "join"},
        {"plain name with an argument list", "<<?echo name()?>>", false, "Unknown value 'name'.", "", ""},
        {"reference starting with (", "<<?echo (name)?>>", false, "Unknown value '(name)'.", "", ""},
        {"arguments of every kind", "<<?echo join(\"a\",\"\",name,nobody,,)?>>", true, "", "a||World|<null>",
         "name,join"},
        {"lone quote", "<<?echo join(\")?>>", true, "", "<null>", "join"},
        {"closing sequence inside quotes", "<<?echo join(\"?>>\")?>>", false, "Unknown value 'join'.", "", ""},
        {"space after a comma", "<<?echo join(\"a\", \"b\")?>>", false, "Unknown value 'join'.", "", ""},
        {"text after ) ignored", "<<?echo join(\"a\")tail?>>", true, "", "a", "join"},
        // Loops.
        {"loop", "<<?for items?>>[<<?echo item?>>]<<?endfor?>>.", true, "", "[a][b].", "items,item,item"},
        {"loop with arguments", "<<?for each(\"p\",name)?>><<?echo item?>>;<<?endfor?>>", true, "", "p;World;",
         "name,each,item,item"},
        {"nested loops hand the inner context last",
         "<<?for outer?>><<?for items?>><<?echo path?>> <<?endfor?>><<?endfor?>>", true, "",
         "outer:X/items:a outer:X/items:b outer:Y/items:a outer:Y/items:b ",
         "outer,items,path,path,items,path,path"},
        {"zero items render nothing", "a<<?for none?>><<?bogus?>><<?endfor?>>b", true, "", "ab", "none"},
        {"for closed by endif", "<<?for items?>><<?echo item?>><<?endif?>>", true, "", "ab", "items,item,item"},
        {"unregistered loop source", "a<<?for nobody?>>x<<?endfor?>>", false, "Unknown loop source 'nobody'.", "a",
         ""},
        {"loop source left failed", "a<<?for broken?>>x<<?endfor?>>", false, "Loop source 'broken' failed.", "a",
         "broken"},
        {"no closer", "x<<?for items?>>abc", false, "Cannot find end of 'for' block.", "x", ""},
        {"unclosed tag inside a block", "<<?for items?>>a<<?echo name<<?endfor", false,
         "Cannot find end of 'for' block.", "", ""},
        {"empty tag inside a block", "<<?for items?>>a<<? ?>><<?endfor?>>", false, "Cannot find end of 'for' block.",
         "", ""},
        {"error inside a loop body", "<<?for items?>>[<<?echo item?>><<?echo nobody?>>]<<?endfor?>><<?echo name?>>",
         false, "Unknown value 'nobody'.", "[a", "items,item"},
        {"error in the second pass", "<<?for items?>><<?if equal(item,\"b\")?>><<?echo null?>><<?endif?>>.<<?endfor?>>",
         false, "No value for 'null'.", ".", "items,item,equal,item,equal,null"},
        // Conditions.
        {"if true", "<<?if yes?>>A<<?else?>>B<<?endif?>>", true, "", "A", "yes"},
        {"if false takes else", "<<?if no?>>A<<?else?>>B<<?endif?>>", true, "", "B", "no"},
        {"not negates", "<<?if not no?>>A<<?endif?>><<?if not yes?>>B<<?else?>>C<<?endif?>>", true, "", "AC",
         "no,yes"},
        {"else_if chain", "<<?if no?>>A<<?else_if not yes?>>B<<?else_if yes?>>C<<?else?>>D<<?endif?>>", true, "",
         "C", "no,yes,yes"},
        {"all false without else", "[<<?if no?>>A<<?else_if no?>>B<<?endif?>>]", true, "", "[]", "no,no"},
        {"later conditions not evaluated", "<<?if yes?>>A<<?else_if bad?>>B<<?endif?>>", true, "", "A", "yes"},
        {"else_if after else never evaluated", "<<?if no?>>A<<?else?>>B<<?else_if bad?>>C<<?endif?>>", true, "",
         "B", "no"},
        {"condition with arguments", "<<?if equal(name,\"World\")?>>same<<?endif?>>", true, "", "same",
         "name,equal"},
        {"if closed by endfor", "<<?if yes?>>A<<?endfor?>>B", true, "", "AB", "yes"},
        {"nested blocks inside a branch", "<<?if yes?>><<?for items?>><<?if no?>>-<<?else?>><<?echo item?>><<?endif?>><<?endfor?>><<?endif?>>",
         true, "", "ab", "yes,items,no,item,no,item"},
        {"else of a nested block stays inside it", "<<?if no?>><<?if yes?>>A<<?else?>>B<<?endif?>><<?else?>>C<<?endif?>>",
         true, "", "C", "no"},
        {"unregistered condition", "<<?if nobody?>>A<<?endif?>>", false, "Unknown condition 'nobody'.", "", ""},
        {"condition left failed", "<<?if no?>>A<<?else_if bad?>>B<<?else_if yes?>>C<<?endif?>>", false,
         "Condition 'bad' failed.", "", "no,bad"},
        {"if without closer", "x<<?if yes?>>A<<?else?>>B", false, "Cannot find end of 'if' block.", "x", ""},
        {"errors in a branch not taken go unnoticed", "<<?if no?>><<?bogus?>><<?endif?>>ok", true, "", "ok", "no"},
        // Nesting bound.
        {"nesting at the bound", deep64, true, "", Repeat("(", 64) + "x" + Repeat(")", 64), yes64.c_str()},
        {"nesting past the bound", deep65, false, "Blocks nested deeper than 64.", Repeat("(", 65), yes64.c_str()},
    };
    // All rows share one compiler, so a failing row must also leave it usable for the next.
    // SCOPED_TRACE adds the row's description to a failure, as the source position is the same for
    // every row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The sink and the log live as long as the fixture, so without this a row would also see
        // the messages and calls of the rows before it.
        sink.messages.clear();
        calls.clear();
        std::string output;
        // Blocks are scanned to their end before anything in them runs. That is why a missing
        // closer or an else_if without a reference gives no handler calls at all, while an unknown
        // command in a skipped branch or in a loop without items goes unnoticed.
        EXPECT_EQ(Render(c.text, output), c.result);
        // On failure this is the text written so far. Literal text before a tag is written once
        // the tag's end is found: "a<<?   ?>>b" leaves "a", but "abc<<?echo name" leaves nothing,
        // as the missing closing sequence is noticed first.
        EXPECT_EQ(output, c.output);
        const std::vector<std::string> expected =
            c.message[0] != '\0' ? std::vector<std::string>{c.message} : std::vector<std::string>{};
        // Compares the whole list, so an error reported twice, or a message from a successful
        // rendering, fails the row as well.
        EXPECT_EQ(sink.messages, expected);
        // The order matters: arguments are evaluated before the handler that takes them. In the
        // "second pass" row item a gives item,equal and a ".", then item b gives item,equal,null
        // and the failure, so only one "." is written.
        EXPECT_EQ(CallLog(), c.calls);
    }
}

// The bound counts open blocks: with 2 allowed, Nested(2) renders and Nested(3) fails at its third
// if. The single message in the sink also shows that the first rendering traced nothing.
TEST_F(TemplateFixture, ConfiguredNestingBound) {
    compiler.SetMaxNesting(2);
    std::string output;
    EXPECT_TRUE(Render(Nested(2), output));
    EXPECT_FALSE(Render(Nested(3), output));
    EXPECT_EQ(sink.messages, (std::vector<std::string>{"Blocks nested deeper than 2."}));
}

// The template is plain text without a tag, so parsing and handlers cannot fail and the error can
// come only from writing to the buffer.
TEST_F(TemplateFixture, ReadOnlyOutputFailsWithAMessage) {
    uint8_t storage[4] = {};
    const SharedPtr<BytesBuffer> output = MakeShared<BytesBuffer>(storage, 0, 2, true);
    ASSERT_TRUE(output);
    EXPECT_FALSE(compiler.Compile(T("text"), output, contexts));
    EXPECT_EQ(sink.messages, (std::vector<std::string>{"Cannot write to the output."}));
}

// The argument list decides which registry is searched: null means the handlers without arguments,
// any list, even an empty one, the handlers with arguments. There is no falling back from one to
// the other.
TEST_F(TemplateFixture, EvaluateChoosesTheRegistryByTheFormOfTheReference) {
    const Arguments noArguments;
    // Splitting an empty text yields a list that exists but has no entries. The two assertions
    // below guard this, since the test rests on the difference between such a list and a null one.
    const Arguments emptyArguments = T("")->Split(String(","));
    ASSERT_TRUE(emptyArguments);
    ASSERT_EQ(emptyArguments->Count(), 0);

    EXPECT_EQ(Str(compiler.Evaluate(T("name"), noArguments, contexts)), "World");
    // Registered only without arguments: nothing, even for an empty argument list.
    EXPECT_EQ(Str(compiler.Evaluate(T("name"), emptyArguments, contexts)), "<null>");
    EXPECT_EQ(Str(compiler.Evaluate(T("join"), noArguments, contexts)), "<null>");
    EXPECT_EQ(Str(compiler.Evaluate(T("join"), emptyArguments, contexts)), "");
    // A null reference gives a null result instead of a failure.
    EXPECT_EQ(Str(compiler.Evaluate(Text(), noArguments, contexts)), "<null>");
    // Names compare byte for byte.
    EXPECT_EQ(Str(compiler.Evaluate(T("Name"), noArguments, contexts)), "<null>");
    EXPECT_EQ(Str(compiler.Evaluate(T("name "), noArguments, contexts)), "<null>");
    // Only the two successful look-ups reached a handler; the others ended at the registry.
    EXPECT_EQ(CallLog(), "name,join");
    // Evaluate traces nothing for an unknown name and just returns null. Rendering is what turns
    // that into "Unknown value".
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(TemplateFixture, ParseReferenceSplitsNameAndArguments) {
    Text name;
    Arguments arguments;
    // Covers the four kinds of argument: a quoted text is taken without its quotes, a bare word is
    // evaluated as a value, an unknown word becomes null, and so does a lone quote. The nulls keep
    // their places, so the count is 4.
    compiler.ParseReference(T("join(\"x\",name,nobody,\")"), contexts, name, arguments);
    EXPECT_EQ(Str(name), "join");
    ASSERT_TRUE(arguments);
    ASSERT_EQ(arguments->Count(), 4);
    EXPECT_EQ(Str(arguments->Get(0)), "x");
    EXPECT_EQ(Str(arguments->Get(1)), "World");
    EXPECT_FALSE(arguments->Get(2));
    EXPECT_FALSE(arguments->Get(3));

    // With "(" as the first character there is no name before it, so the whole text is the name.
    // The arguments still hold the previous list here, so the check also shows that the call
    // resets them.
    compiler.ParseReference(T("(x)"), contexts, name, arguments);
    EXPECT_EQ(Str(name), "(x)");
    EXPECT_FALSE(arguments);
    // Without a closing ")" the name is cut at the "(" and there is no argument list, which is why
    // the tag "echo name(" renders like "echo name".
    compiler.ParseReference(T("x(a"), contexts, name, arguments);
    EXPECT_EQ(Str(name), "x");
    EXPECT_FALSE(arguments);
}

TEST(TemplateRegistries, FirstRegistrationWinsAndNamesCompareByBytes) {
    Compiler compiler;
    Echo first{[](const Contexts&, Text& value) { value = T("first"); }};
    Echo second{[](const Contexts&, Text& value) { value = T("second"); }};
    Echo upper{[](const Contexts&, Text& value) { value = T("upper"); }};
    compiler.AddEchoHandler(T("serial"), first);
    // The repeated name is ignored without an error; the call counts below show that the first
    // handler still answers.
    compiler.AddEchoHandler(T("serial"), second);
    compiler.AddEchoHandler(T("Serial"), upper);
    // The same name in another registry is independent.
    For loop{[](const Contexts&, Items&, bool& failed) { failed = false; }};
    compiler.AddForHandler(T("serial"), loop);

    Contexts contexts;
    const SharedPtr<BytesBuffer> output = MakeShared<BytesBuffer>();
    // One template reaches both echo names and the loop of the same name. The loop succeeds with
    // no items, so it adds nothing to "first,upper" although its handler is called once.
    EXPECT_TRUE(compiler.Compile(T("<<?echo serial?>>,<<?echo Serial?>><<?for serial?>>x<<?endfor?>>"), output,
                                 contexts));
    EXPECT_EQ(Str(output), "first,upper");
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(loop.calls, 1);
    // The trailing space is part of the name, so this look-up finds nothing and the count of the
    // first handler stays at 1.
    EXPECT_FALSE(compiler.Evaluate(T("serial "), Arguments(), contexts));
    EXPECT_EQ(first.calls, 1);
}

// The registries refer to handlers they do not own. The handlers here are locals, so a compiler
// that deleted them on destruction would be releasing stack objects.
TEST(TemplateRegistries, DestroyingTheCompilerLeavesHandlersAliveAndUncalled) {
    Echo echo{[](const Contexts&, Text&) {}};
    For loop{[](const Contexts&, Items&, bool&) {}};
    If condition{[](const Contexts&, bool&, bool&) {}};
    EchoArgs echoArgs{[](const Contexts&, const Arguments&, Text&) {}};
    ForArgs loopArgs{[](const Contexts&, const Arguments&, Items&, bool&) {}};
    IfArgs conditionArgs{[](const Contexts&, const Arguments&, bool&, bool&) {}};
    {
        // Created on the heap inside its own block, so it is destroyed at the closing brace while
        // the handlers live on.
        auto compiler = std::make_unique<Compiler>();
        // Twelve names in six registries make 72 registrations of only six objects, so a handler
        // released once per entry would be released many times.
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) {
            compiler->AddEchoHandler(T(name), echo);
            compiler->AddForHandler(T(name), loop);
            compiler->AddIfHandler(T(name), condition);
            compiler->AddEchoWithArgumentsHandler(T(name), echoArgs);
            compiler->AddForWithArgumentsHandler(T(name), loopArgs);
            compiler->AddIfWithArgumentsHandler(T(name), conditionArgs);
        }
        // Checked while the compiler lives, so that the failed look-up after the block means
        // removal and not a channel that never existed.
        EXPECT_TRUE(Debug::Tracer::Lookup("TemplateCompiler"));
    }
    // The channel left the tracer with the compiler.
    EXPECT_FALSE(Debug::Tracer::Lookup("TemplateCompiler"));
    // Neither registering nor destroying may invoke a handler.
    EXPECT_EQ(echo.calls + loop.calls + condition.calls + echoArgs.calls + loopArgs.calls + conditionArgs.calls, 0);
    // Still usable objects (ASan reports any release of them).
    Contexts contexts;
    Text value;
    echo.Invoke(contexts, value);
    EXPECT_EQ(echo.calls, 1);
}

// The registry instances as the compiler builds them.
using EchoRegistry = Compiler::Registry<Compiler::EchoDelegate>;
using EchoEntry = KeyValuePair<Text, Compiler::EchoDelegate>;
using EchoEntries = List<EchoEntry, _DefaultOperation>;

// Subscribes the handlers in the given order. They are passed as pointers because an
// initializer_list cannot hold references, and they must outlive the delegate's use.
Compiler::EchoDelegate DelegateOf(std::initializer_list<Compiler::EchoHandler*> handlers) {
    Compiler::EchoDelegate delegate;
    for (Compiler::EchoHandler* handler : handlers) {
        delegate.Subscribe(*handler);
    }
    return delegate;
}

TEST(TemplateRegistries, DictionaryLookUpAddAndEquality) {
    Echo a{[](const Contexts&, Text&) {}};
    Echo b{[](const Contexts&, Text&) {}};
    EchoRegistry registry;
    Compiler::EchoDelegate given = DelegateOf({&a});
    EXPECT_EQ(registry.Add(T("x"), given), ResultOk);
    // The second Add is refused and must not replace the stored delegate; the look-up further down
    // still finds a.
    EXPECT_EQ(registry.Add(T("x"), DelegateOf({&b})), ResultKeyExists);
    // Later changes of the given delegate do not reach the stored copy.
    given.Subscribe(b);

    // Filled with b beforehand, so that a failed look-up is seen to leave it untouched and a
    // successful one to replace it: afterwards it holds a alone.
    Compiler::EchoDelegate found = DelegateOf({&b});
    EXPECT_EQ(registry.TryGetValue(T("y"), found), ResultNotFound);
    EXPECT_TRUE(found.Contains(b));
    EXPECT_EQ(registry.TryGetValue(T("x"), found), ResultOk);
    EXPECT_EQ(found.Count(), 1);
    EXPECT_TRUE(found.Contains(a));
    // Any result but ResultOk will do for a null key; the exact code is not fixed by this test.
    EXPECT_FALSE(registry.TryGetValue(Text(), found) == ResultOk);

    // Same names and handlers in another order: equal dictionaries.
    EchoRegistry first;
    EchoRegistry second;
    first.Add(T("p"), DelegateOf({&a}));
    first.Add(T("q"), DelegateOf({&b}));
    second.Add(T("q"), DelegateOf({&b}));
    second.Add(T("p"), DelegateOf({&a}));
    // The keys are separate String objects with the same text, so a registry compares names by
    // content, while the entry list below compares them by identity.
    EXPECT_TRUE(first.Equals(&second));
    // ItemAt gives a reference to the stored delegate, so this subscription changes the registry
    // itself: "p" now has two handlers in one and one in the other.
    second.ItemAt(T("p")).Subscribe(b);
    EXPECT_FALSE(first.Equals(&second));
}

TEST(TemplateLists, EntryListGrowsByDoublingAndClearGoesBackToTen) {
    EchoEntries entries;
    EXPECT_EQ(entries.Count(), 0);
    EXPECT_EQ(entries.Capacity(), 10);
    std::vector<int> capacities;
    // capacities[i] is the capacity after i + 1 additions. Ten entries fit at first, the 11th
    // doubles to 20 and the 21st to 40, so 21 is the smallest count that shows two doublings.
    for (int i = 0; i < 21; ++i) {
        entries.Add(EchoEntry(T("k"), Compiler::EchoDelegate()));
        capacities.push_back(entries.Capacity());
    }
    EXPECT_EQ(capacities[9], 10);
    EXPECT_EQ(capacities[10], 20);
    EXPECT_EQ(capacities[19], 20);
    EXPECT_EQ(capacities[20], 40);
    EXPECT_EQ(entries.Clear(), ResultOk);
    EXPECT_EQ(entries.Count(), 0);
    EXPECT_EQ(entries.Capacity(), 10);
    // The spare entry handed out for an index outside the list is empty.
    EXPECT_FALSE(entries.ItemAt(-1).key);
    // After Clear, index 0 is outside the list too, so it also yields an empty entry rather than
    // the old first one.
    EXPECT_EQ(entries.ItemAt(0).value.Count(), 0);
}

TEST(TemplateLists, EntriesCompareKeysByIdentityAndValuesByHandlers) {
    Echo a{[](const Contexts&, Text&) {}};
    Echo b{[](const Contexts&, Text&) {}};
    const Text key = T("name");
    EchoEntries entries;
    entries.Add(EchoEntry(T("other"), DelegateOf({&b})));
    entries.Add(EchoEntry(key, DelegateOf({&a, &b})));
    // Same text and same handlers, but another String object as key, so there is no match.
    EXPECT_EQ(entries.IndexOf(EchoEntry(T("name"), DelegateOf({&a, &b}))), -1);
    // The key is the same object, but one handler is missing, so there is no match either.
    EXPECT_EQ(entries.IndexOf(EchoEntry(key, DelegateOf({&a}))), -1);
    // The order of subscription does not matter: {b, a} matches the stored {a, b} at index 1.
    EXPECT_EQ(entries.IndexOf(EchoEntry(key, DelegateOf({&b, &a}))), 1);

    EchoEntries reordered;
    reordered.Add(entries.Get(1));
    reordered.Add(entries.Get(0));
    // Lists are compared position by position, unlike the registries, where the order of adding
    // plays no part. The copied entries share their key objects, so the order is the only
    // difference.
    EXPECT_FALSE(entries.Equals(&reordered));
    EchoEntries same;
    same.Add(entries.Get(0));
    same.Add(entries.Get(1));
    EXPECT_TRUE(entries.Equals(&same));
}

TEST(TemplateLists, RemovedEntryReleasesItsKeyAtOnce) {
    Echo a{[](const Contexts&, Text&) {}};
    const Text key = T("serial");
    auto strong = [&] { return key.GetCounter()->strongCount.load(); };
    // The count is taken as a baseline before the entry is added, so the checks measure only the
    // reference held by the list.
    const int32_t alone = strong();
    EchoEntries entries;
    entries.Add(EchoEntry(T("first"), DelegateOf({&a})));
    entries.Add(EchoEntry(key, DelegateOf({&a})));
    // Exactly one more: the temporary entry passed to Add is gone by now and only the stored one
    // remains.
    EXPECT_EQ(strong(), alone + 1);
    // Removes the last entry, where nothing moves over the freed slot. The slot has to be emptied
    // itself; merely lowering the count would keep the key alive.
    EXPECT_EQ(entries.RemoveAt(1), ResultOk);
    EXPECT_EQ(strong(), alone);
    EXPECT_EQ(entries.ItemAt(1).value.Count(), 0);
}

TEST(TemplateLists, CloneGivesOtherButEqualDelegates) {
    Echo a{[](const Contexts&, Text&) {}};
    Echo b{[](const Contexts&, Text&) {}};
    EchoEntries entries;
    entries.Add(EchoEntry(T("x"), DelegateOf({&a, &b})));
    entries.Add(EchoEntry(T("y"), DelegateOf({&b})));
    // Shallow and deep clones must meet the same expectations.
    for (const bool deep : {false, true}) {
        const SharedPtr<EchoEntries> copy = entries.Clone(deep).ToSharedPtr<EchoEntries>();
        ASSERT_TRUE(copy);
        ASSERT_EQ(copy->Count(), 2);
        EXPECT_EQ(copy->Capacity(), 10);
        for (int i = 0; i < 2; ++i) {
            // Taken by reference, not by value: the addresses of the delegates inside the lists
            // are compared next.
            EchoEntry& source = entries.ItemAt(i);
            EchoEntry& cloned = copy->ItemAt(i);
            EXPECT_NE(&source.value, &cloned.value);
            EXPECT_TRUE(source.value.Equals(cloned.value));
            // Even the deep clone shares the key objects. The Equals below depends on it, since
            // entries compare keys by identity.
            EXPECT_TRUE(source.key == cloned.key);
        }
        EXPECT_TRUE(entries.Equals(copy.Get()));
    }
}

// A pair of types for viewing one object under two static types.
struct ItemBase {
    int value = 0;
};
struct ItemDerived : ItemBase {};

TEST(TemplateLists, ItemsCompareByObjectAndContextsRelease) {
    const SharedPtr<ItemDerived> object = MakeShared<ItemDerived>();
    const SharedPtr<ItemBase> asBase = object;
    Items items;
    items.Add(RawPtr(T("other")));
    items.Add(RawPtr(object));
    const RawPtr otherType(asBase);
    // Guards the next check: the two pointers must record different types, or finding the item
    // would not show that the object alone is compared.
    ASSERT_NE(otherType.GetType(), items.Get(1).GetType());
    EXPECT_EQ(items.IndexOf(otherType), 1);

    Contexts contexts;
    SharedPtr<Compiler::ForContext> context = MakeShared<Compiler::ForContext>();
    // Watches the context without owning it. After the Reset below the list is the only owner, so
    // the removal must destroy the context and Lock must give null.
    const WeakPtr<Compiler::ForContext> watch = context;
    contexts.Add(context);
    context.Reset();
    EXPECT_EQ(contexts.RemoveAt(contexts.Count() - 1), ResultOk);
    EXPECT_EQ(contexts.Count(), 0);
    EXPECT_FALSE(watch.Lock());

    auto enumerator = items.GetEnumerator();
    ASSERT_TRUE(enumerator);
    EXPECT_TRUE(enumerator->MoveNext());
    EXPECT_TRUE(enumerator->MoveNext());
    EXPECT_FALSE(enumerator->MoveNext());
}

// The hardware-information kind of document: nested loops, conditions and
// "not", checked by xmllint.
struct Pin {
    int index = 0;
    bool inverted = false;
};
struct Input {
    std::string name;
    // Held by shared pointers because a loop item is made from a shared pointer to the object.
    std::vector<SharedPtr<Pin>> pins;
};

// Expects at least one context, with an item of type U in the last one. A handler built on this
// works only directly inside the loop that supplies U.
template <class U>
U& Innermost(const Contexts& contexts) {
    U* object = contexts.Get(contexts.Count() - 1)->item_.CastTo<U>();
    // There is no object to return a reference to, and gtest's fatal assertions work only in
    // functions returning void, so a wrong item type ends the program.
    if (object == nullptr) {
        std::abort();
    }
    return *object;
}

TEST(TemplateDocument, RenderedXmlIsWellFormed) {
    std::vector<SharedPtr<Input>> inputs;
    // Input1 gets one pin with index 0, Input2 gets two with 10 and 11. Only a second pin (p == 1)
    // is inverted, so 11 is the single pin that takes the else branch.
    for (int i = 0; i < 2; ++i) {
        SharedPtr<Input> input = MakeShared<Input>();
        input->name = "Input" + std::to_string(i + 1);
        for (int p = 0; p <= i; ++p) {
            SharedPtr<Pin> pin = MakeShared<Pin>();
            pin->index = i * 10 + p;
            pin->inverted = p == 1;
            input->pins.push_back(pin);
        }
        inputs.push_back(input);
    }
    Echo serial{[](const Contexts&, Text& value) { value = T("SN-0042"); }};
    // Captures the inputs by reference; they are declared first and so outlive the handler.
    For inputSource{[&](const Contexts&, Items& items, bool& failed) {
        for (const SharedPtr<Input>& input : inputs) {
            items.Add(RawPtr(input));
        }
        failed = false;
    }};
    Echo inputName{[](const Contexts& contexts, Text& value) {
        value = T(Innermost<Input>(contexts).name.c_str());
    }};
    // Called while the input's context is still the innermost, before the pin loop adds its own.
    // Inside the pin loop the innermost item is a Pin, so inputname can be used only outside it.
    For pinSource{[](const Contexts& contexts, Items& items, bool& failed) {
        for (const SharedPtr<Pin>& pin : Innermost<Input>(contexts).pins) {
            items.Add(RawPtr(pin));
        }
        failed = false;
    }};
    Echo pinIndex{[](const Contexts& contexts, Text& value) {
        value = T(std::to_string(Innermost<Pin>(contexts).index).c_str());
    }};
    If pinInverted{[](const Contexts& contexts, bool& value, bool& failed) {
        value = Innermost<Pin>(contexts).inverted;
        failed = false;
    }};
    // Stays false, so the document skips the if branch and enters "else_if not haslens", which
    // gives the NoLens element.
    If hasLens{[](const Contexts&, bool& value, bool& failed) {
        value = false;
        failed = false;
    }};

    Compiler compiler;
    compiler.AddEchoHandler(T("serial"), serial);
    compiler.AddForHandler(T("inputinstance"), inputSource);
    compiler.AddEchoHandler(T("inputname"), inputName);
    compiler.AddForHandler(T("pininstance"), pinSource);
    compiler.AddEchoHandler(T("pinindex"), pinIndex);
    compiler.AddIfHandler(T("pininverted"), pinInverted);
    compiler.AddIfHandler(T("haslens"), hasLens);

    // Loop tags stand directly against the text they repeat and each line break belongs to a body
    // or to the fixed text, so the tags leave no blank lines in the result.
    const char* document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<HardwareInfo>\n"
        "  <Serial><<?echo serial?>></Serial>\n"
        "<<?for inputinstance?>>  <Input name=\"<<?echo inputname?>>\">\n"
        "<<?for pininstance?>>    <Pin index=\"<<?echo pinindex?>>\""
        "<<?if not pininverted?>>/><<?else?>> inverted=\"true\"/><<?endif?>>\n"
        "<<?endfor?>>  </Input>\n"
        "<<?endfor?>><<?if haslens?>>  <Lens/>\n<<?else_if not haslens?>>  <NoLens/>\n<<?endif?>>"
        "</HardwareInfo>\n";
    const char* expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<HardwareInfo>\n"
        "  <Serial>SN-0042</Serial>\n"
        "  <Input name=\"Input1\">\n"
        "    <Pin index=\"0\"/>\n"
        "  </Input>\n"
        "  <Input name=\"Input2\">\n"
        "    <Pin index=\"10\"/>\n"
        "    <Pin index=\"11\" inverted=\"true\"/>\n"
        "  </Input>\n"
        "  <NoLens/>\n"
        "</HardwareInfo>\n";
    // Starts empty, with no context of the caller, so the contexts the handlers see come from the
    // loops alone, and the list must be empty again afterwards.
    Contexts contexts;
    const SharedPtr<BytesBuffer> output = MakeShared<BytesBuffer>();
    ASSERT_TRUE(compiler.Compile(T(document), output, contexts));
    EXPECT_EQ(contexts.Count(), 0);
    const std::string rendered = Str(output);
    EXPECT_EQ(rendered, expected);

    // A writable array and not a pointer to a literal, because mkstemp replaces the X characters
    // in place with the name it chose.
    char path[] = "/tmp/template-document-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, rendered.data(), rendered.size()), static_cast<ssize_t>(rendered.size()));
    // Closed before xmllint opens the file by its path.
    close(fd);
    // xmllint reports problems on standard error, which 2>&1 sends into the pipe; --noout keeps it
    // from printing the document, so a well-formed file leaves the report empty.
    const std::string command = std::string("xmllint --noout ") + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char chunk[256];
    // Reads to the end before pclose, so that xmllint can finish writing its messages instead of
    // meeting a closed pipe.
    while (fgets(chunk, sizeof chunk, pipe) != nullptr) {
        report += chunk;
    }
    // This is the shell's wait status, 0 only when the command exits with 0. If xmllint is not
    // installed the status is nonzero too, so the test fails rather than passing unchecked.
    const int status = pclose(pipe);
    // Removed only after pclose has waited for xmllint, and before the expectations are checked.
    unlink(path);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report, "");
}

}  // namespace

}  // namespace template_compiler_test
