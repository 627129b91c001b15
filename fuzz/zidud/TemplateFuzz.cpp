// Renders arbitrary text with the template compiler against a few handlers
// of every kind (values, loop sources and conditions, with and without
// arguments). Checks on every input: the caller's context list ends as it
// began, a failed rendering prints exactly one message and a successful one
// none. The handlers share a call budget per rendering, after which they
// report failure, so that nested loops cannot multiply the work without end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZIDUD.TemplateCompiler.hpp"

using namespace VivedOzuzoveDezezazudNs;

namespace {

using Compiler = TemplateCompiler;
using Contexts = Compiler::ContextList;
using Items = Compiler::ItemList;
using Arguments = Compiler::Arguments;
using Text = SharedPtr<String>;

constexpr int CallBudget = 2000;
int callsLeft = CallBudget;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool Spend() {
    return callsLeft-- > 0;
}

template <class Base>
struct Handler : Base {
    int Count() const override { return 1; }
    bool Equals(const Base& other) const override { return &other == this; }
};

// The innermost loop's item as text ("" outside loops or for other items).
struct ItemValue : Handler<Compiler::EchoHandler> {
    void Invoke(const Contexts& contexts, Text& value) override {
        if (!Spend()) {
            return;
        }
        const int count = contexts.Count();
        String* item = count > 0 ? contexts.Get(count - 1)->item_.CastTo<String>() : nullptr;
        value = MakeShared<String>(item != nullptr ? item->GetBuffer() : "");
    }
};

struct FixedValue : Handler<Compiler::EchoHandler> {
    explicit FixedValue(const char* text) : text_(text) {}
    void Invoke(const Contexts&, Text& value) override {
        if (Spend() && text_ != nullptr) {
            value = MakeShared<String>(text_);
        }
    }
    const char* text_;
};

// The arguments joined by "," (null ones as "-").
struct Join : Handler<Compiler::EchoWithArgumentsHandler> {
    void Invoke(const Contexts&, const Arguments& arguments, Text& value) override {
        if (!Spend()) {
            return;
        }
        std::string text;
        for (int i = 0; i < arguments->Count(); ++i) {
            const Text argument = arguments->Get(i);
            text += (i > 0 ? "," : "") + std::string(argument ? argument->GetBuffer() : "-");
        }
        value = MakeShared<String>(text);
    }
};

// Two, one or no items; or items and a failure.
struct Source : Handler<Compiler::ForHandler> {
    Source(int count, bool fails) : count_(count), fails_(fails) {}
    void Invoke(const Contexts&, Items& items, bool& failed) override {
        if (!Spend()) {
            return;
        }
        for (int i = 0; i < count_; ++i) {
            items.Add(RawPtr(MakeShared<String>(i == 0 ? "a" : "b")));
        }
        failed = fails_;
    }
    int count_;
    bool fails_;
};

// One item per argument.
struct Each : Handler<Compiler::ForWithArgumentsHandler> {
    void Invoke(const Contexts&, const Arguments& arguments, Items& items, bool& failed) override {
        if (!Spend()) {
            return;
        }
        for (int i = 0; i < arguments->Count() && i < 3; ++i) {
            items.Add(RawPtr(arguments->Get(i)));
        }
        failed = false;
    }
};

struct Condition : Handler<Compiler::IfHandler> {
    Condition(bool value, bool fails) : value_(value), fails_(fails) {}
    void Invoke(const Contexts&, bool& value, bool& failed) override {
        if (!Spend()) {
            return;
        }
        value = value_;
        failed = fails_;
    }
    bool value_;
    bool fails_;
};

// True when both arguments have the same text.
struct Equal : Handler<Compiler::IfWithArgumentsHandler> {
    void Invoke(const Contexts&, const Arguments& arguments, bool& value, bool& failed) override {
        if (!Spend()) {
            return;
        }
        value = arguments->Count() == 2 && arguments->Get(0) && arguments->Get(1) &&
                arguments->Get(0)->IsEqualTo(*arguments->Get(1));
        failed = false;
    }
};

struct LineCounter : Debug::TraceLineHandler {
    void Invoke(const SharedPtr<Debug::DbgPrint>&, const std::string&) override { ++lines; }
    int Count() const override { return 1; }
    bool Equals(const Debug::TraceLineHandler& other) const override { return &other == this; }
    int lines = 0;
};

struct Setup {
    Setup() {
        compiler.AddEchoHandler(MakeShared<String>("item"), item);
        compiler.AddEchoHandler(MakeShared<String>("name"), name_);
        compiler.AddEchoHandler(MakeShared<String>("null"), null);
        compiler.AddEchoWithArgumentsHandler(MakeShared<String>("join"), join);
        compiler.AddForHandler(MakeShared<String>("items"), items);
        compiler.AddForHandler(MakeShared<String>("one"), one);
        compiler.AddForHandler(MakeShared<String>("none"), none);
        compiler.AddForHandler(MakeShared<String>("broken"), broken);
        compiler.AddForWithArgumentsHandler(MakeShared<String>("each"), each);
        compiler.AddIfHandler(MakeShared<String>("yes"), yes);
        compiler.AddIfHandler(MakeShared<String>("no"), no);
        compiler.AddIfHandler(MakeShared<String>("bad"), bad);
        compiler.AddIfWithArgumentsHandler(MakeShared<String>("equal"), equal);
        compiler.GetDebugPrint()->OutputEvent.Subscribe(counter);
        // Deep enough to reach the bound quickly, shallow enough for a small stack.
        compiler.SetMaxNesting(16);
    }

    Compiler compiler;
    ItemValue item;
    FixedValue name_{"World"};
    FixedValue null{nullptr};
    Join join;
    Source items{2, false};
    Source one{1, false};
    Source none{0, false};
    Source broken{1, true};
    Each each;
    Condition yes{true, false};
    Condition no{false, false};
    Condition bad{true, true};
    Equal equal;
    LineCounter counter;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup;
    if (size > 1 << 16) {
        return 0;
    }
    const Text text = size > 0 ? MakeShared<String>(reinterpret_cast<const char*>(data), static_cast<int32_t>(size))
                               : MakeShared<String>();
    Check(static_cast<bool>(text));
    const SharedPtr<BytesBuffer> output = MakeShared<BytesBuffer>();
    Contexts contexts;
    const SharedPtr<Compiler::ForContext> caller = MakeShared<Compiler::ForContext>();
    contexts.Add(caller);

    callsLeft = CallBudget;
    setup->counter.lines = 0;
    const bool rendered = setup->compiler.Compile(text, output, contexts);

    Check(contexts.Count() == 1 && contexts.Get(0) == caller);
    Check(setup->counter.lines == (rendered ? 0 : 1));
    // Without tags the text is copied whole.
    if (text->IndexOf("<<?", 0) < 0) {
        Check(rendered && output->Count() == text->Length());
    }
    return 0;
}
