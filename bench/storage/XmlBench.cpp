// Parse and write of a 1 MB document: the XML document model (libxml2 parse
// plus the mirrored node tree; our own writer) beside libxml2 alone
// (xmlReadMemory into its tree; xmlDocDumpFormatMemoryEnc).
#include <benchmark/benchmark.h>

#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "DomDocument.hpp"

namespace xml_bench {

using namespace ORK710_NS;

namespace {

// A job-like document of about 1 MB: banks of labelled samples with
// attributes and values, some needing encoding.
const std::string& Document() {
    // The text is built once, on first use, and each benchmark here works on that same string, so
    // the readers and the writers are compared on equal input.
    static const std::string text = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<jobs>\n";
        // The size is tested only before a bank is begun, so the text ends past 1,048,576 bytes by
        // less than one bank plus the closing tag.
        for (int bank = 0; out.size() < (1u << 20); ++bank) {
            out += "\t<bank id=\"" + std::to_string(bank) + "\" name=\"Bank &amp; " + std::to_string(bank) + "\">\n";
            for (int sample = 0; sample < 20; ++sample) {
                // Bank 2, sample 3 gives "value &lt;43&gt;", which a parser turns into "value
                // <43>" and a writer has to encode again.
                out += "\t\t<sample index=\"" + std::to_string(sample) + "\" label=\"good\" enabled=\"True\">"
                       "value &lt;" + std::to_string(bank * 20 + sample) + "&gt;</sample>\n";
            }
            out += "\t\t<parameters threshold=\"128\" openness=\"0.5\"/>\n\t</bank>\n";
        }
        out += "</jobs>\n";
        // Done inside the one-time initialiser, so whichever benchmark asks for the text first has
        // this behind it before it parses.
        DomDocument::Initialize();
        return out;
    }();
    return text;
}

SharedPtr<BytesBuffer> DocumentBuffer() {
    const std::string& text = Document();
    return MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
}

void BM_Parse_DomDocument(benchmark::State& state) {
    // Made ahead of the loop, so that only the parse is timed.
    SharedPtr<BytesBuffer> buffer = DocumentBuffer();
    for (auto _ : state) {
        // The reference is given up at the end of each iteration, within the timing, as the peer's
        // xmlFreeDoc is.
        SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(buffer);
        if (!document) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(document.Get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}
BENCHMARK(BM_Parse_DomDocument)->Unit(benchmark::kMillisecond);

void BM_Parse_libxml2(benchmark::State& state) {
    const std::string& text = Document();
    for (auto _ : state) {
        // No base URL and no encoding are passed, so libxml2 goes by the XML declaration;
        // XML_PARSE_NONET forbids network access.
        xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
        if (document == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(document);
        // Without this each iteration would leave a whole tree behind; its cost is part of the
        // measured time.
        xmlFreeDoc(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse_libxml2)->Unit(benchmark::kMillisecond);

void BM_Write_DomDocument(benchmark::State& state) {
    SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(DocumentBuffer());
    // The writers count their own output, not the source's size, because the two need not produce
    // the same number of bytes.
    int64_t bytes = 0;
    for (auto _ : state) {
        SharedPtr<BytesBuffer> text = document->ToBuffer();
        bytes += text->GetLength();
        benchmark::DoNotOptimize(text.Get());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Write_DomDocument)->Unit(benchmark::kMillisecond);

void BM_Write_libxml2(benchmark::State& state) {
    const std::string& source = Document();
    xmlDocPtr document = xmlReadMemory(source.data(), static_cast<int>(source.size()), nullptr, nullptr, XML_PARSE_NONET);
    int64_t bytes = 0;
    for (auto _ : state) {
        xmlChar* text = nullptr;
        int size = 0;
        // The last argument asks for indented output. libxml2 allocates the text anew on each call
        // and the caller owns it, hence the xmlFree within the loop.
        xmlDocDumpFormatMemoryEnc(document, &text, &size, "utf-8", 1);
        bytes += size;
        benchmark::DoNotOptimize(text);
        xmlFree(text);
    }
    xmlFreeDoc(document);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Write_libxml2)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace xml_bench
