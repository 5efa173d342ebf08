// The legacy XML store against pugixml on the same 5 MB document in the same binary: parsing
// (the store links pooled nodes over the text in place; pugixml builds its DOM in place too,
// with its default flags) and writing the whole document back out (the store decodes every
// span and escapes it again; pugixml writes its DOM through a writer into one string). Bytes
// processed are the document's size in both directions.
// Measured on the shared 8-core development machine (-O2, means of 3, under other builds'
// load): store parse 3.6-5.7 MB/s, store write 195 MB/s, pugixml parse 956 MB/s, pugixml
// save 1,006 MB/s. The store's parse is bound by its node layout: every node carries a
// 50-character wide name (about 270 bytes with the pool's link), so the 5 MB text takes about
// 65 MB of fresh pool chunks whose first touch (page faults, 70 % of the profile in the
// pool's chunk set-up) dominates; the parsing itself is a small part.
//
// The copied load (XmlLoadFile's way: a parse in place, then every node copied into the
// document's own side buffer) of a root with 1,000 to 1,000,000 children or attributes,
// beside the parse in place of the same text: its time should grow with the count as the
// parse's does. Each appended copy once walked its parent's list and each attribute searched
// its earlier siblings and the destination's children, which made the load grow with the
// count squared.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "legacy/xml/XmlStore.h"

namespace {

// About 5 MB: a root of items, each with attributes, content with references and UTF-8,
// and an empty child, as the update engine's state files look, only many more of them.
const std::string& xmlStoreBenchDocument() {
    static const std::string document = [] {
        std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<state version=\"3\">\n";
        for (int i = 0; text.size() < 5u << 20; ++i) {
            text += " <item id=\"" + std::to_string(i) + "\" name=\"component-" +
                    std::to_string(i * 7) +
                    "\" hash=\"0123456789ABCDEF0123456789ABCDEF\">\n  <value>caf\xC3\xA9 &amp; "
                    "r\xC3\xA9sum\xC3\xA9 &lt;" +
                    std::to_string(i) + "&gt;</value>\n  <flag on=\"1\"/>\n </item>\n";
        }
        return text + "</state>\n";
    }();
    return document;
}

void XmlStoreParseBench(benchmark::State& state) {
    const std::string& text = xmlStoreBenchDocument();
    for (auto _ : state) {
        XmlDocument* document = XmlCreateDocument(0);
        if (XmlParseBuffer(document, text.data(), static_cast<std::int64_t>(text.size()),
                           kXmlDepthLimit) != 0) {
            state.SkipWithError("the store did not parse the document");
        }
        benchmark::DoNotOptimize(XmlGetRoot(document));
        XmlClose(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(XmlStoreParseBench)->Unit(benchmark::kMillisecond);

void XmlStoreSerializeBench(benchmark::State& state) {
    const std::string& text = xmlStoreBenchDocument();
    XmlDocument* document = XmlCreateDocument(0);
    XmlParseBuffer(document, text.data(), static_cast<std::int64_t>(text.size()), kXmlDepthLimit);
    std::uint64_t size = 0;
    XmlSerialize(document, XmlGetRoot(document), nullptr, &size);
    std::string out(size, '\0');
    for (auto _ : state) {
        std::uint64_t capacity = out.size();
        if (XmlSerialize(document, XmlGetRoot(document), out.data(), &capacity) != 0) {
            state.SkipWithError("the store did not write the document");
        }
        benchmark::DoNotOptimize(out.data());
    }
    XmlClose(document);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(XmlStoreSerializeBench)->Unit(benchmark::kMillisecond);

// A root of `count` sibling elements (kind 0) or of `count` attributes (kind 1).
std::string xmlStoreBenchSiblings(std::int64_t kind, std::int64_t count) {
    std::string text = kind == 0 ? "<r>" : "<r";
    for (std::int64_t i = 0; i < count; ++i) {
        text +=
            kind == 0 ? "<item/>\n" : " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    return text + (kind == 0 ? "</r>" : "/>");
}

// Loads the document by copy (XmlLoadFile's way) or parses it in place, which the copy
// starts with.
void xmlStoreSiblingsRun(benchmark::State& state, bool copy) {
    const std::string text = xmlStoreBenchSiblings(state.range(0), state.range(1));
    for (auto _ : state) {
        XmlDocument* document = XmlCreateDocument(0);
        if (XmlLoadBuffer(document, text.data(), static_cast<std::int64_t>(text.size()),
                          copy ? 1 : 0, kXmlDepthLimit) != 0) {
            state.SkipWithError("the store did not load the document");
        }
        benchmark::DoNotOptimize(XmlGetRoot(document));
        XmlClose(document);
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

void XmlStoreLoadCopyBench(benchmark::State& state) {
    xmlStoreSiblingsRun(state, true);
}
void XmlStoreParseSiblingsBench(benchmark::State& state) {
    xmlStoreSiblingsRun(state, false);
}
BENCHMARK(XmlStoreLoadCopyBench)
    ->ArgNames({"attributes", "count"})
    ->ArgsProduct({{0, 1}, {1000, 10000, 100000, 1000000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(XmlStoreParseSiblingsBench)
    ->ArgNames({"attributes", "count"})
    ->ArgsProduct({{0, 1}, {1000, 10000, 100000, 1000000}})
    ->Unit(benchmark::kMillisecond);

void PugixmlParseBench(benchmark::State& state) {
    const std::string& text = xmlStoreBenchDocument();
    for (auto _ : state) {
        pugi::xml_document document;
        if (!document.load_buffer(text.data(), text.size())) {
            state.SkipWithError("pugixml did not parse the document");
        }
        benchmark::DoNotOptimize(document.first_child());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PugixmlParseBench)->Unit(benchmark::kMillisecond);

struct XmlStoreBenchStringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

void PugixmlSaveBench(benchmark::State& state) {
    const std::string& text = xmlStoreBenchDocument();
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size());
    for (auto _ : state) {
        XmlStoreBenchStringWriter writer;
        writer.text.reserve(text.size() + (1u << 20));
        document.save(writer, " ");
        benchmark::DoNotOptimize(writer.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PugixmlSaveBench)->Unit(benchmark::kMillisecond);

}  // namespace
