// The template compiler: handler registration, value evaluation, the
// reading of template text and the execution of its commands.
#include "ZIDUD.TemplateCompiler.hpp"

#include <cstring>
#include <type_traits>
#include <utility>

namespace VivedOzuzoveDezezazudNs {

namespace Collections {
// These explicit instantiations put the member code of the collections into this unit. Each of the
// six registry types appears twice, as a Dictionary and as the List of its pairs.
template class List<SharedPtr<TemplateCompiler::ForContext>, _DefaultOperation>;
template class List<RawPtr, _DefaultOperation>;
template class Dictionary<SharedPtr<String>, TemplateCompiler::IfDelegate, _DeepOperation, _DefaultOperation>;
template class Dictionary<SharedPtr<String>, TemplateCompiler::IfWithArgumentsDelegate, _DeepOperation,
                          _DefaultOperation>;
template class Dictionary<SharedPtr<String>, TemplateCompiler::EchoDelegate, _DeepOperation, _DefaultOperation>;
template class Dictionary<SharedPtr<String>, TemplateCompiler::EchoWithArgumentsDelegate, _DeepOperation,
                          _DefaultOperation>;
template class Dictionary<SharedPtr<String>, TemplateCompiler::ForDelegate, _DeepOperation, _DefaultOperation>;
template class Dictionary<SharedPtr<String>, TemplateCompiler::ForWithArgumentsDelegate, _DeepOperation,
                          _DefaultOperation>;
template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::IfDelegate>, _DefaultOperation>;
template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::IfWithArgumentsDelegate>, _DefaultOperation>;
template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::EchoDelegate>, _DefaultOperation>;
template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::EchoWithArgumentsDelegate>, _DefaultOperation>;
template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::ForDelegate>, _DefaultOperation>;
template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::ForWithArgumentsDelegate>, _DefaultOperation>;
}  // namespace Collections

namespace template_compiler {
namespace {

constexpr const char* OpeningSequence = "<<?";
constexpr const char* ClosingSequence = "?>>";
// Holds for both sequences; changing the length of either one means changing the position
// arithmetic in FindTag as well.
constexpr int32_t SequenceLength = 3;

// Found in the text: a tag's "<<?" position, the position just after its
// "?>>", and its words.
struct Tag {
    int32_t open = -1;
    int32_t next = -1;
    TemplateCompiler::Arguments words;
};

// NoOpening is the normal end of a text for CompileText, and NoClosing is an error there.
// ScanBlock takes both as an unclosed block.
enum class TagSearch { Found, NoOpening, NoClosing };

// The first tag at or after from. Its words are the inside split at spaces
// only; a tab or a line break belongs to a word.
TagSearch FindTag(const String& text, int32_t from, Tag& tag) {
    tag.open = text.IndexOf(OpeningSequence, from);
    if (tag.open < 0) {
        return TagSearch::NoOpening;
    }
    // Starts behind the opening, so that one question mark cannot serve both sequences: in "<<?>>"
    // the search begins at 3 and finds no "?>>".
    const int32_t close = text.IndexOf(ClosingSequence, tag.open + SequenceLength);
    if (close < 0) {
        return TagSearch::NoClosing;
    }
    tag.next = close + SequenceLength;
    // Substring takes a start and an end position. In "a<<?echo x?>>b" open is 1 and close is 10,
    // so the inside is 4 up to 10, "echo x", and next is 13, the "b".
    const SharedPtr<String> inside = text.Substring(tag.open + SequenceLength, close);
    const String space(" ");
    tag.words = inside ? inside->Split(space) : TemplateCompiler::Arguments();
    return TagSearch::Found;
}

// A missing list counts as zero words, so callers need no check of their own.
int32_t WordCount(const TemplateCompiler::Arguments& words) {
    return words ? words->Count() : 0;
}

bool WordIs(const TemplateCompiler::Arguments& words, int32_t index, const char* text) {
    // An index past the end is simply no match; callers may ask for a word without checking the
    // count first.
    if (index >= WordCount(words)) {
        return false;
    }
    const SharedPtr<String> word = words->Get(index);
    return word && word->IsEqualTo(text);
}

// A condition tag ("if" or "else_if") names a reference: a second word that
// is not "not", or a third one after "not".
bool HasCondition(const TemplateCompiler::Arguments& words) {
    const int32_t count = WordCount(words);
    // "if x" and "if not x" pass; "if" and "if not" do not. RunChain relies on this when it reads
    // the second or the third word.
    return count >= 3 || (count == 2 && !WordIs(words, 1, "not"));
}

// Gives the message formats a valid string even when the name is missing.
const char* TextOf(const SharedPtr<String>& text) {
    return text ? text->GetBuffer() : "";
}

// The delegate type that a registry stores.
template <class R>
using DelegateOf = std::remove_cv_t<decltype(std::declval<typename R::Pair>().value)>;

// Invokes a copy of the delegate registered under name with the arguments;
// false when the name has no entry (nothing is called then).
template <class R, class... Args>
bool InvokeRegistered(const R& registry, const SharedPtr<String>& name, Args&&... args) {
    DelegateOf<R> handlers;
    if (registry.TryGetValue(name, handlers) != ResultOk) {
        return false;
    }
    handlers.Invoke(std::forward<Args>(args)...);
    return true;
}

// Puts the one handler into a delegate of the registry's type and stores a
// copy of it; a name already present keeps its first entry.
template <class R, class H>
void Register(R& registry, const SharedPtr<String>& name, H& handler) {
    DelegateOf<R> handlers;
    // Each call builds a delegate with just this handler. A second handler under the same name is
    // not joined to the first, and the caller is not told.
    handlers.Subscribe(handler);
    (void)registry.Add(name, handlers);
}

}  // namespace
}  // namespace template_compiler

TemplateCompiler::TemplateCompiler() noexcept : Debug::Traceable("TemplateCompiler") {}

TemplateCompiler::~TemplateCompiler() {
    // Skipped when the object was already disposed, so that Dispose does not run twice.
    if (IsInstanced()) {
        Debug::Traceable::Dispose();
    }
}

void TemplateCompiler::AddEchoHandler(const SharedPtr<String>& name, EchoHandler& handler) {
    template_compiler::Register(echoDelegates_, name, handler);
}

void TemplateCompiler::AddForHandler(const SharedPtr<String>& name, ForHandler& handler) {
    template_compiler::Register(forDelegates_, name, handler);
}

void TemplateCompiler::AddIfHandler(const SharedPtr<String>& name, IfHandler& handler) {
    template_compiler::Register(ifDelegates_, name, handler);
}

// The plain and the argument form have separate registries: a handler for "x" added with
// AddIfHandler does not serve "x(1)", and one name may have a different handler in each.
void TemplateCompiler::AddIfWithArgumentsHandler(const SharedPtr<String>& name, IfWithArgumentsHandler& handler) {
    template_compiler::Register(ifWithArgumentsDelegates_, name, handler);
}

void TemplateCompiler::AddEchoWithArgumentsHandler(const SharedPtr<String>& name,
                                                   EchoWithArgumentsHandler& handler) {
    template_compiler::Register(echoWithArgumentsDelegates_, name, handler);
}

void TemplateCompiler::AddForWithArgumentsHandler(const SharedPtr<String>& name, ForWithArgumentsHandler& handler) {
    template_compiler::Register(forWithArgumentsDelegates_, name, handler);
}

// Drops the found flag, so an unknown name and a handler without a value look the same here: both
// give an empty pointer.
SharedPtr<String> TemplateCompiler::Evaluate(const SharedPtr<String>& name, const Arguments& arguments,
                                             const ContextList& contexts) {
    bool found = false;
    return LookUpValue(name, arguments, contexts, found);
}

// found says whether a handler was registered, not whether it gave a value; RunEcho uses the
// difference to choose its message.
SharedPtr<String> TemplateCompiler::LookUpValue(const SharedPtr<String>& name, const Arguments& arguments,
                                                const ContextList& contexts, bool& found) {
    SharedPtr<String> value;
    found = false;
    if (!name) {
        return value;
    }
    // No fallback between the two registries: the form of the reference decides.
    if (arguments) {
        found = template_compiler::InvokeRegistered(echoWithArgumentsDelegates_, name, contexts, arguments, value);
    } else {
        found = template_compiler::InvokeRegistered(echoDelegates_, name, contexts, value);
    }
    return value;
}

void TemplateCompiler::ParseReference(const SharedPtr<String>& reference, const ContextList& contexts,
                                      SharedPtr<String>& name, Arguments& arguments) {
    // The defaults for a plain reference: the whole text is the name and there are no arguments.
    // The early returns below leave the arguments empty, which selects the plain registries later.
    name = reference;
    arguments.Reset();
    if (!reference) {
        return;
    }
    const String& text = *reference;
    // A "(" in first place belongs to the name.
    const int32_t open = text.IndexOf("(", 0);
    if (open <= 0) {
        return;
    }
    name = text.Substring(0, open);
    const int32_t close = text.IndexOf(")", open + 1);
    // Without a ")" the name is still cut at the "(" and the reference counts as plain. This also
    // happens when a space follows a comma: the tag was split at spaces, so of f("a", b) just
    // f("a", arrives here.
    if (close < 0) {
        return;
    }
    // The first ")" ends the list and the split knows no quotes. A literal can therefore hold
    // neither a comma nor a ")", and calls do not nest: f(g(x),y) gives the single element "g(x".
    const SharedPtr<String> inside = text.Substring(open + 1, close);
    const String comma(",");
    Arguments list = inside ? inside->Split(comma) : Arguments();
    if (!list) {
        return;
    }
    const int32_t count = list->Count();
    for (int32_t i = 0; i < count; ++i) {
        const SharedPtr<String> argument = list->Get(i);
        const int32_t length = argument->Length();
        SharedPtr<String> value;
        // Quotes at both ends make a literal. For "ab" with its quotes the length is 4, and
        // Substring(1, 3) leaves ab.
        if (argument->CharAt(0) == '"' && argument->CharAt(length - 1) == '"') {
            // A lone quote stays an empty element.
            if (length >= 2) {
                value = argument->Substring(1, length - 1);
            }
        } else {
            // Anything else is the name of an echo value, looked up in its plain form. An unknown
            // name is no error here; the handler gets an empty element.
            value = Evaluate(argument, Arguments(), contexts);
        }
        // Replaced in place, also when empty, so that each argument keeps its position for the
        // handler.
        list->Set(i, value);
    }
    arguments = list;
}

// Output is written as the text is read, so after a false result it still holds what was rendered
// before the error.
bool TemplateCompiler::Compile(const SharedPtr<String>& text, const SharedPtr<BytesBuffer>& output,
                               ContextList& contexts) {
    const String& source = *text;
    if (!output) {
        SharedPtr<BytesBuffer>::RaiseNotInstanced(__LINE__);
    }
    if (!IsInstanced()) {
        return false;
    }
    return CompileText(source, output, contexts, 0);
}

bool TemplateCompiler::Append(const SharedPtr<BytesBuffer>& output, const char* bytes, int32_t count) {
    // An empty stretch, such as the one between two adjacent tags, is a success and does not touch
    // the output.
    if (count <= 0 || output->Append(bytes, count)) {
        return true;
    }
    debugPrint_->Print("Cannot write to the output.");
    return false;
}

// Renders text at a nesting level (0 for the caller's text, one more for
// each enclosing block); stops at the first error, which prints its message.
bool TemplateCompiler::CompileText(const String& text, const SharedPtr<BytesBuffer>& output, ContextList& contexts,
                                   int32_t level) {
    using namespace template_compiler;
    const int32_t length = text.Length();
    int32_t position = 0;
    // position is the first character not yet dealt with. It moves behind the tag after an echo
    // and behind the end tag after a block.
    while (position < length) {
        Tag tag;
        const TagSearch search = FindTag(text, position, tag);
        if (search == TagSearch::NoOpening) {
            return Append(output, text.GetBuffer() + position, length - position);
        }
        if (search == TagSearch::NoClosing) {
            debugPrint_->Print("Cannot find closing sequence '%s'.", ClosingSequence);
            return false;
        }
        // The text before the tag is written before its command runs, which keeps the output in
        // the order of the template.
        if (!Append(output, text.GetBuffer() + position, tag.open - position)) {
            return false;
        }
        const Arguments& words = tag.words;
        if (WordCount(words) == 0) {
            debugPrint_->Print("Missing command in tag");
            return false;
        }
        if (WordIs(words, 0, "echo")) {
            if (!RunEcho(words, output, contexts)) {
                return false;
            }
            position = tag.next;
            continue;
        }
        const bool isFor = WordIs(words, 0, "for");
        // End and else tags that belong to a block are consumed by ScanBlock, so one that turns up
        // here has no block and is reported as unexpected.
        if (!isFor && !WordIs(words, 0, "if")) {
            debugPrint_->Print("Unexpected command: %s.", TextOf(words->Get(0)));
            return false;
        }
        if (isFor ? WordCount(words) < 2 : !HasCondition(words)) {
            debugPrint_->Print(isFor ? "Missing argument in For command" : "Missing argument in If command");
            return false;
        }
        // Every level is one more recursive compilation: bounded, so that a
        // deep template fails instead of exhausting the stack.
        if (level >= maxNesting_) {
            debugPrint_->Print("Blocks nested deeper than %d.", static_cast<int>(maxNesting_));
            return false;
        }
        int32_t end = -1;
        if (isFor) {
            ForBlock block;
            block.words_ = words;
            // Passing no branch keeps the body in one piece. It is cut out as raw text and read
            // anew by CompileText in each pass of the loop.
            if (ScanBlock(text, tag.next, block.body_, nullptr, end) != ScanResult::Closed) {
                debugPrint_->Print("Cannot find end of '%s' block.", "for");
                return false;
            }
            if (!RunLoop(block, output, contexts, level + 1)) {
                return false;
            }
        } else {
            // The first of a linked chain of branches on the stack; ScanBlock adds the further
            // ones through next_. The bodies go into the branches, so the body argument stays
            // unused.
            IfBlock first;
            first.words_ = words;
            SharedPtr<String> unused;
            const ScanResult scan = ScanBlock(text, tag.next, unused, &first, end);
            // Comes from an "else_if" without a reference. The chain is cut before a condition is
            // asked, so this is reported even if an earlier branch would have been chosen.
            if (scan == ScanResult::MissingArgument) {
                debugPrint_->Print("Missing argument in If command");
                return false;
            }
            if (scan != ScanResult::Closed) {
                debugPrint_->Print("Cannot find end of '%s' block.", "if");
                return false;
            }
            if (!RunChain(first, output, contexts, level + 1)) {
                return false;
            }
        }
        // ScanBlock has set end just behind the closing tag; the body in between has been rendered
        // by the recursive call or passed over.
        position = end;
    }
    return true;
}

bool TemplateCompiler::RunEcho(const Arguments& words, const SharedPtr<BytesBuffer>& output,
                               const ContextList& contexts) {
    if (template_compiler::WordCount(words) < 2) {
        debugPrint_->Print("Missing argument in Echo command");
        return false;
    }
    SharedPtr<String> name;
    Arguments arguments;
    // Just the second word counts: "echo a b" writes the value of a.
    ParseReference(words->Get(1), contexts, name, arguments);
    bool found = false;
    const SharedPtr<String> value = LookUpValue(name, arguments, contexts, found);
    if (!value) {
        debugPrint_->Print(found ? "No value for '%s'." : "Unknown value '%s'.", template_compiler::TextOf(name));
        return false;
    }
    // The text up to its first zero character.
    const char* characters = value->GetBuffer();
    const int32_t length = value->Length() > 0 ? value->Length() : 0;
    // The count is bounded by the length, so the search for a zero character does not depend on
    // the buffer having one.
    const auto shown = static_cast<int32_t>(strnlen(characters, static_cast<size_t>(length)));
    return Append(output, characters, shown);
}

// Finds the closing tag of the block whose body starts at start, passing
// over nested blocks. For an "if" block (branch given) it also cuts the
// branches at the "else_if" and "else" tags of its own level.
TemplateCompiler::ScanResult TemplateCompiler::ScanBlock(const String& text, int32_t start, SharedPtr<String>& body,
                                                         IfBlock* branch, int32_t& end) {
    using namespace template_compiler;
    const int32_t length = text.Length();
    // Number of nested blocks open at scan. In the body A<<?if y?>>B<<?endif?>>C<<?endif?>> the
    // inner "if" raises it to 1 and the first "endif" brings it back to 0, so the second one
    // closes the block and the body keeps the inner tags as text.
    int32_t depth = 0;
    int32_t scan = start;
    int32_t sectionStart = start;
    while (scan < length) {
        Tag tag;
        // A tag without words ends the scan as well, so the caller reports a block without an end.
        if (FindTag(text, scan, tag) != TagSearch::Found || WordCount(tag.words) == 0) {
            return ScanResult::Unclosed;
        }
        scan = tag.next;
        const Arguments& words = tag.words;
        if (WordIs(words, 0, "if") || WordIs(words, 0, "for")) {
            ++depth;
            continue;
        }
        // Either end word closes either kind of block; the depth counts "if" and "for" together.
        if (WordIs(words, 0, "endif") || WordIs(words, 0, "endfor")) {
            if (depth > 0) {
                --depth;
                continue;
            }
            // Everything since the last cut: the whole body of a "for", or the last branch of an
            // "if".
            SharedPtr<String> section = text.Substring(sectionStart, tag.open);
            if (branch != nullptr) {
                branch->body_ = std::move(section);
            } else {
                body = std::move(section);
            }
            end = scan;
            return ScanResult::Closed;
        }
        const bool isElse = WordIs(words, 0, "else");
        // Other tags are passed over unread and judged when their body is compiled. An unknown
        // command in a branch that is not chosen therefore goes unnoticed, and an "else" directly
        // in a "for" body is reported by CompileText.
        if (branch == nullptr || depth > 0 || (!isElse && !WordIs(words, 0, "else_if"))) {
            continue;
        }
        if (!isElse && !HasCondition(words)) {
            return ScanResult::MissingArgument;
        }
        // Closes the branch before this tag and opens the next. "if a" X "else_if b" Y "else" Z
        // gives three linked branches: a with X, b with Y, and one without words with Z.
        branch->body_ = text.Substring(sectionStart, tag.open);
        SharedPtr<IfBlock> next = MakeShared<IfBlock>();
        // A branch without words is the unconditional one; RunChain recognizes it by that.
        if (!isElse) {
            next->words_ = words;
        }
        branch->next_ = next;
        // The raw pointer stays valid because the branch before it owns the new one through next_.
        branch = next.Get();
        sectionStart = scan;
    }
    return ScanResult::Unclosed;
}

bool TemplateCompiler::RunLoop(const ForBlock& block, const SharedPtr<BytesBuffer>& output, ContextList& contexts,
                               int32_t level) {
    using namespace template_compiler;
    ItemList items;
    // Starts as true, so a handler that does not report success counts as failed.
    bool failed = true;
    SharedPtr<String> name;
    Arguments arguments;
    ParseReference(block.words_->Get(1), contexts, name, arguments);
    const bool found = arguments
                           ? InvokeRegistered(forWithArgumentsDelegates_, name, contexts, arguments, items, failed)
                           : InvokeRegistered(forDelegates_, name, contexts, items, failed);
    if (!found) {
        debugPrint_->Print("Unknown loop source '%s'.", TextOf(name));
        return false;
    }
    if (failed) {
        debugPrint_->Print("Loop source '%s' failed.", TextOf(name));
        return false;
    }
    // The count is read again before every pass.
    for (int32_t i = 0; i < items.Count(); ++i) {
        SharedPtr<ForContext> context = MakeShared<ForContext>();
        // The name of the source without its arguments. Handlers called during the pass receive
        // the list with this context at its end, so the innermost loop is the last entry.
        context->name_ = name;
        context->item_ = items.ItemAt(i);
        (void)contexts.Add(context);
        // level was already raised by CompileText; all passes of one loop run at the same level.
        const bool rendered = CompileText(*block.body_, output, contexts, level);
        // Also after a failed pass, so that the caller's list ends as it began.
        (void)contexts.RemoveAt(contexts.Count() - 1);
        if (!rendered) {
            return false;
        }
    }
    return true;
}

bool TemplateCompiler::RunChain(const IfBlock& first, const SharedPtr<BytesBuffer>& output, ContextList& contexts,
                                int32_t level) {
    using namespace template_compiler;
    // Conditions are asked one after the other, and the first match ends the chain; handlers of
    // later branches are not called.
    for (const IfBlock* branch = &first; branch != nullptr; branch = branch->next_.Get()) {
        if (!branch->words_) {
            return CompileText(*branch->body_, output, contexts, level);
        }
        // "not" chooses the branch when the handler reports false.
        const bool negated = WordIs(branch->words_, 1, "not");
        SharedPtr<String> name;
        Arguments arguments;
        // After "not" the reference is the third word; HasCondition has made sure that it is
        // there.
        ParseReference(branch->words_->Get(negated ? 2 : 1), contexts, name, arguments);
        bool value = true;
        // As in RunLoop, silence from the handler counts as a failure.
        bool failed = true;
        const bool found = arguments
                               ? InvokeRegistered(ifWithArgumentsDelegates_, name, contexts, arguments, value, failed)
                               : InvokeRegistered(ifDelegates_, name, contexts, value, failed);
        // An unknown condition stops the rendering; it is not taken as false, and "else" is not
        // tried.
        if (!found) {
            debugPrint_->Print("Unknown condition '%s'.", TextOf(name));
            return false;
        }
        if (failed) {
            debugPrint_->Print("Condition '%s' failed.", TextOf(name));
            return false;
        }
        // With "if x" negated is false and a value of true renders the branch. With "if not x"
        // negated is true, so a value of false does.
        if (value != negated) {
            return CompileText(*branch->body_, output, contexts, level);
        }
    }
    // No condition held and there is no "else": the block writes nothing, which is a success.
    return true;
}

}  // namespace VivedOzuzoveDezezazudNs
