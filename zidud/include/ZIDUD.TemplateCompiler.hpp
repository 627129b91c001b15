// TemplateCompiler: renders text templates whose commands stand between
// "<<?" and "?>>" ("echo", "for" ... "endfor", "if" ... "else_if" ... "else"
// ... "endif") against value, loop-source and condition handlers registered
// by name. The registries and lists are built once, in TemplateCompiler.cpp.
#pragma once

#include <cstdint>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Collections.Dictionary.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Debug.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.String.hpp"

namespace VivedOzuzoveDezezazudNs {

class TemplateCompiler : public Debug::Traceable {
public:
    // One running pass of a "for" loop: the loop source's name (without
    // arguments) and the current item.
    struct ForContext {
        SharedPtr<String> name_;
        RawPtr item_;
    };

    // Handed to every handler: one context per enclosing loop, innermost last.
    using ContextList = Collections::List<SharedPtr<ForContext>, Collections::_DefaultOperation>;
    // Filled by a loop-source handler, one item per pass, in loop order.
    using ItemList = Collections::List<RawPtr, Collections::_DefaultOperation>;
    // The argument list of a reference NAME(ARG,...); empty for a plain NAME.
    using Arguments = SharedPtr<Collections::IList<SharedPtr<String>>>;

    // A parsed "for" block: the text between its tag and its closing tag, and the tag's words.
    struct ForBlock {
        SharedPtr<String> body_;
        Arguments words_;
    };

    // One branch of an "if" chain; words_ is empty for an "else" branch.
    struct IfBlock {
        SharedPtr<String> body_;
        Arguments words_;
        SharedPtr<IfBlock> next_;
    };

    // Handler interfaces and the delegates of the six registries.
    using IfHandler = BaseDelegate3<const ContextList&, bool&, bool&>;
    using IfDelegate = Delegate3<const ContextList&, bool&, bool&>;
    using IfWithArgumentsHandler = BaseDelegate4<const ContextList&, const Arguments&, bool&, bool&>;
    using IfWithArgumentsDelegate = Delegate4<const ContextList&, const Arguments&, bool&, bool&>;
    using EchoHandler = BaseDelegate2<const ContextList&, SharedPtr<String>&>;
    using EchoDelegate = Delegate2<const ContextList&, SharedPtr<String>&>;
    using EchoWithArgumentsHandler = BaseDelegate3<const ContextList&, const Arguments&, SharedPtr<String>&>;
    using EchoWithArgumentsDelegate = Delegate3<const ContextList&, const Arguments&, SharedPtr<String>&>;
    using ForHandler = BaseDelegate3<const ContextList&, ItemList&, bool&>;
    using ForDelegate = Delegate3<const ContextList&, ItemList&, bool&>;
    using ForWithArgumentsHandler = BaseDelegate4<const ContextList&, const Arguments&, ItemList&, bool&>;
    using ForWithArgumentsDelegate = Delegate4<const ContextList&, const Arguments&, ItemList&, bool&>;

    // Names compare by their exact bytes; entries stand in registration order.
    template <class D>
    using Registry = Collections::Dictionary<SharedPtr<String>, D, Collections::_DeepOperation,
                                             Collections::_DefaultOperation>;

    // Blocks nested deeper than this fail the compilation (each level is one
    // recursive compilation of a body).
    static constexpr int32_t DefaultMaxNesting = 64;

    TemplateCompiler() noexcept;
    ~TemplateCompiler() override;
    TemplateCompiler(const TemplateCompiler&) = delete;
    TemplateCompiler& operator=(const TemplateCompiler&) = delete;

    // Registration, before any compilation. The registry keeps the handler's
    // address, not the object: the caller keeps it alive while it may be
    // called. A name already registered keeps its first handler.
    void AddEchoHandler(const SharedPtr<String>& name, EchoHandler& handler);
    void AddForHandler(const SharedPtr<String>& name, ForHandler& handler);
    void AddIfHandler(const SharedPtr<String>& name, IfHandler& handler);
    void AddIfWithArgumentsHandler(const SharedPtr<String>& name, IfWithArgumentsHandler& handler);
    void AddEchoWithArgumentsHandler(const SharedPtr<String>& name, EchoWithArgumentsHandler& handler);
    void AddForWithArgumentsHandler(const SharedPtr<String>& name, ForWithArgumentsHandler& handler);

    // Renders text, appending to output. False at the first error, with one
    // message on the trace channel and the output written so far kept; the
    // context list holds what it held before on every path. A null text or
    // output is the contract check.
    bool Compile(const SharedPtr<String>& text, const SharedPtr<BytesBuffer>& output, ContextList& contexts);

    // Splits NAME or NAME(ARG,...) into the name and the argument list (empty
    // when there is none); quoted arguments give their inner text, others
    // the value of that name (empty when it has none).
    void ParseReference(const SharedPtr<String>& reference, const ContextList& contexts, SharedPtr<String>& name,
                        Arguments& arguments);

    // The value of a reference: from the value-with-arguments handlers when
    // an argument list is given (even an empty one), else from the value
    // handlers; empty when the name is not registered there or the handler
    // stores nothing. Prints nothing.
    SharedPtr<String> Evaluate(const SharedPtr<String>& name, const Arguments& arguments, const ContextList& contexts);

    int32_t MaxNesting() const noexcept { return maxNesting_; }
    // At least 1.
    void SetMaxNesting(int32_t depth) noexcept { maxNesting_ = depth < 1 ? 1 : depth; }

private:
    enum class ScanResult { Closed, Unclosed, MissingArgument };

    bool CompileText(const String& text, const SharedPtr<BytesBuffer>& output, ContextList& contexts, int32_t level);
    bool RunEcho(const Arguments& words, const SharedPtr<BytesBuffer>& output, const ContextList& contexts);
    bool RunLoop(const ForBlock& block, const SharedPtr<BytesBuffer>& output, ContextList& contexts, int32_t level);
    bool RunChain(const IfBlock& first, const SharedPtr<BytesBuffer>& output, ContextList& contexts, int32_t level);
    ScanResult ScanBlock(const String& text, int32_t start, SharedPtr<String>& body, IfBlock* branch, int32_t& end);
    SharedPtr<String> LookUpValue(const SharedPtr<String>& name, const Arguments& arguments,
                                  const ContextList& contexts, bool& found);
    bool Append(const SharedPtr<BytesBuffer>& output, const char* bytes, int32_t count);

    Registry<IfDelegate> ifDelegates_;
    Registry<IfWithArgumentsDelegate> ifWithArgumentsDelegates_;
    Registry<EchoDelegate> echoDelegates_;
    Registry<EchoWithArgumentsDelegate> echoWithArgumentsDelegates_;
    Registry<ForDelegate> forDelegates_;
    Registry<ForWithArgumentsDelegate> forWithArgumentsDelegates_;
    int32_t maxNesting_ = DefaultMaxNesting;
};

namespace Collections {
extern template class List<SharedPtr<TemplateCompiler::ForContext>, _DefaultOperation>;
extern template class List<RawPtr, _DefaultOperation>;
extern template class Dictionary<SharedPtr<String>, TemplateCompiler::IfDelegate, _DeepOperation, _DefaultOperation>;
extern template class Dictionary<SharedPtr<String>, TemplateCompiler::IfWithArgumentsDelegate, _DeepOperation,
                                 _DefaultOperation>;
extern template class Dictionary<SharedPtr<String>, TemplateCompiler::EchoDelegate, _DeepOperation, _DefaultOperation>;
extern template class Dictionary<SharedPtr<String>, TemplateCompiler::EchoWithArgumentsDelegate, _DeepOperation,
                                 _DefaultOperation>;
extern template class Dictionary<SharedPtr<String>, TemplateCompiler::ForDelegate, _DeepOperation, _DefaultOperation>;
extern template class Dictionary<SharedPtr<String>, TemplateCompiler::ForWithArgumentsDelegate, _DeepOperation,
                                 _DefaultOperation>;
extern template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::IfDelegate>, _DefaultOperation>;
extern template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::IfWithArgumentsDelegate>,
                           _DefaultOperation>;
extern template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::EchoDelegate>, _DefaultOperation>;
extern template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::EchoWithArgumentsDelegate>,
                           _DefaultOperation>;
extern template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::ForDelegate>, _DefaultOperation>;
extern template class List<KeyValuePair<SharedPtr<String>, TemplateCompiler::ForWithArgumentsDelegate>,
                           _DefaultOperation>;
}  // namespace Collections

}  // namespace VivedOzuzoveDezezazudNs
