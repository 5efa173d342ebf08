/*
 * Reads rule or exclusion collections from XML into entries and writes them back. On the way in,
 * readRuleCollection pairs each rule node with a flat map of metadata texts, and the metadata
 * readers then turn those texts into typed values. On the way out, writeRuleCollection has
 * buildMetadataElement assemble each item under a temporary node of the output document and moves
 * the result into the collection. Problems are gathered as localized errors instead of being
 * thrown, so one pass can report several.
 */
#include "rules/engine/RuleCollection.h"

#include <algorithm>
#include <cwctype>
#include <sstream>

#include <boost/regex.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "libwardhook/tutils/TextCase.h"
#include "localisation/LocalizedString.h"
#include "rules/engine/RuleDocumentStatics.h"
#include "rules/engine/RuleLoader.h"

namespace rules {

namespace {

bool collectionNameIs(const pugi::xml_node& node, const std::string& name) {
    return node.type() == pugi::node_element &&
           tutils::ascii_strcasecmp(node.name(), name.c_str()) == 0;
}

// Only appends the message. Callers that treat the problem as a failed item raise errorCount
// themselves; the metadata readers do not, so a bad UUID leaves the count unchanged.
template <class... Values>
void addCollectionError(std::vector<utils::ErrorInfo>& errors, std::int32_t id,
                        Values&&... values) {
    utils::ErrorInfo error;
    error.position = 0;
    addLocalizedMessage(error.message, id, std::forward<Values>(values)...);
    errors.push_back(std::move(error));
}

// Flattens the metadata: an element that starts with a child element is only a container, so a
// target inside target-collection is stored under "target" and the container's name is lost.
// Repeated names stay as separate entries of the map.
void fillMetadata(const pugi::xml_node& element, const RuleCollectionNames& names,
                  RuleMetadataMap& metadata) {
    for (const pugi::xml_node child : element.children()) {
        // The rule itself sits among the metadata elements and must not be flattened into them.
        if (child.type() != pugi::node_element || collectionNameIs(child, names.item)) {
            continue;
        }
        if (child.first_child().type() == pugi::node_element) {
            fillMetadata(child, names, metadata);
            continue;
        }
        std::wstring value = utils::xml::nodeText(child);
        if (value.empty()) {
            continue;
        }
        std::wstring key = utils::utf8ToWide(child.name());
        // The value readers look up lower-case keys, so without this an element written as
        // "IsInternal" would not be found.
        std::transform(key.begin(), key.end(), key.begin(), tutils::ascii_wcstolower);
        metadata.emplace(std::move(key), std::move(value));
    }
}

// Trims and upper-cases the value where it stands, then reads it; 241 with the key when it
// is no UUID.
boost::uuids::uuid readMetadataUuid(const std::wstring& key, std::wstring& value,
                                    std::vector<utils::ErrorInfo>& errors) {
    trimTrailingBlanks(value);
    std::transform(value.begin(), value.end(), value.begin(), tutils::ascii_wcstoupper);
    return parseGuidText(value.c_str(), value.size(), [&errors, &key] {
        addCollectionError(errors, 241, utils::wideToUtf8(key));
    });
}

// A missing or empty entry leaves the caller's guid as it was.
void readMetadataGuid(RuleMetadataMap& metadata, boost::uuids::uuid& guid,
                      std::vector<utils::ErrorInfo>& errors) {
    const auto found = metadata.find(L"guid");
    if (found != metadata.end() && !found->second.empty()) {
        guid = readMetadataUuid(found->first, found->second, errors);
    }
}

void readMetadataUuids(RuleMetadataMap& metadata, const std::wstring& key,
                       std::vector<boost::uuids::uuid>& out,
                       std::vector<utils::ErrorInfo>& errors) {
    const auto [first, last] = metadata.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second.empty()) {
            continue;
        }
        const boost::uuids::uuid uuid = readMetadataUuid(entry->first, entry->second, errors);
        // A nil UUID identifies nothing, so it is not passed on to the caller.
        if (!uuid.is_nil()) {
            out.push_back(uuid);
        }
    }
}

// Without the fragment flag pugixml also demands a root element, so empty or plain text fails
// here. The flags match those of append_buffer in buildMetadataElement, so that a body accepted
// here is read the same way there.
bool parsesAsXml(std::string_view text) {
    pugi::xml_document probe;
    return probe.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_comments)
               .status == pugi::status_ok;
}

}  // namespace

// The entries hold node handles into the document, so it must outlive them. A faulty item is
// reported and skipped while the others are still returned, which means entries may be filled
// although success is false. An empty collection succeeds with no entries.
RuleCollection readRuleCollection(const pugi::xml_document& document,
                                  const RuleCollectionNames& names) {
    RuleCollection result;
    const pugi::xml_node top = document.document_element();
    std::vector<pugi::xml_node> items;
    if (collectionNameIs(top, names.collection)) {
        for (const pugi::xml_node child : top.children()) {
            if (child.type() == pugi::node_element) {
                items.push_back(child);
            }
        }
    } else if (collectionNameIs(top, names.item) || collectionNameIs(top, names.itemMetadata)) {
        // A document may hold one bare item without a collection around it, the form
        // writeRuleCollection produces for a single item.
        items.push_back(top);
    } else {
        // An empty document ends here too, because its null root element matches no name.
        addCollectionError(result.errors, 215, names.collection, names.item, names.itemMetadata);
        ++result.errorCount;
        return result;
    }
    for (const pugi::xml_node item : items) {
        RuleCollectionEntry entry;
        if (collectionNameIs(item, names.itemMetadata)) {
            for (const pugi::xml_node child : item.children()) {
                if (collectionNameIs(child, names.item)) {
                    entry.rule = child;
                    // The first rule wins; fillMetadata skips any further ones.
                    break;
                }
            }
            fillMetadata(item, names, entry.metadata);
        } else if (collectionNameIs(item, names.item)) {
            entry.rule = item;
        } else {
            addCollectionError(result.errors, 214, names.collection, names.item,
                               names.itemMetadata);
            ++result.errorCount;
            continue;
        }
        if (!entry.rule) {
            addCollectionError(result.errors, 222, names.item);
            ++result.errorCount;
            continue;
        }
        result.entries.push_back(std::move(entry));
    }
    result.success = result.errorCount == 0;
    return result;
}

// The map must have lower-case keys, as fillMetadata makes them. It is not const because reading a
// UUID trims and upper-cases the stored text. Without an "isinternal" entry the caller's flag
// stays as it was; with one, " True " gives true and "1" gives false.
void readRuleMetadataValues(RuleMetadataMap& metadata, bool& isInternal, boost::uuids::uuid& guid,
                            std::vector<boost::uuids::uuid>& targets,
                            std::vector<utils::ErrorInfo>& errors) {
    const auto internal = metadata.find(L"isinternal");
    if (internal != metadata.end()) {
        std::wstring text = internal->second;
        const auto notSpace = [](wchar_t c) { return !std::iswspace(c); };
        text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
        text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
        isInternal = tutils::ascii_wcscasecmp(text.c_str(), L"true") == 0;
    }
    readMetadataGuid(metadata, guid, errors);
    readMetadataUuids(metadata, L"target", targets, errors);
}

void readExclusionMetadataValues(RuleMetadataMap& metadata,
                                 std::vector<boost::uuids::uuid>& ruleRefs,
                                 boost::uuids::uuid& guid, std::string& comment,
                                 std::vector<utils::ErrorInfo>& errors, bool& advanced) {
    readMetadataUuids(metadata, L"rule-ref", ruleRefs, errors);
    readMetadataGuid(metadata, guid, errors);
    const auto text = metadata.find(L"comment");
    if (text != metadata.end()) {
        comment = utils::wideToUtf8(text->second);
    }
    const auto flag = metadata.find(L"advanced");
    // Unlike the values above, this flag is assigned even when its entry is absent. Any text other
    // than an empty one or "0" sets it.
    advanced = flag != metadata.end() && !flag->second.empty() && flag->second != L"0";
}

// Adds to the targets already in the map without checking for duplicates. With two or more, the
// writer groups them in a target-collection element.
void addTargets(const std::vector<boost::uuids::uuid>& targets, RuleMetadataMap& metadata) {
    for (const auto& target : targets) {
        metadata.emplace(L"target", boost::uuids::to_wstring(target));
    }
}

boost::uuids::uuid parseUuidQuiet(std::wstring_view text) {
    // Without a callback, bad text leaves no entry in any error list.
    return parseGuidText(text.data(), text.size(), nullptr);
}

// An existing declaration is kept with whatever encoding it names. pugixml drops declarations
// under its default parse flags, so a document loaded that way gets a new one.
void ensureXmlDeclaration(pugi::xml_document& document) {
    if (document.first_child().type() == pugi::node_declaration) {
        return;
    }
    // XML allows the declaration only at the very start, hence prepend.
    pugi::xml_node declaration = document.prepend_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
}

// Returns the finished element, or a null node after recording an error. The caller must move the
// element to its place and then empty scratch, which may hold leftovers in either case.
pugi::xml_node buildMetadataElement(std::uint64_t id, std::string_view body,
                                    const RuleCollectionNames& names,
                                    const RuleMetadataMap& metadata,
                                    RuleCollectionWriteResult& result, pugi::xml_node scratch) {
    std::string wrapped;
    if (!parsesAsXml(body)) {
        // A CDATA section ends at the first "]]>", so a body containing that sequence would break
        // out of it and is stored as Base64 instead.
        if (body.find("]]>") != std::string_view::npos) {
            wrapped = "<rule encoded=\"True\">\n" + base64::encode(body.data(), body.size(), true) +
                      "\n</rule>";
        } else {
            wrapped = "<rule>\n<![CDATA[\n*Rule has invalid syntax*\n" + std::string(body) +
                      "\n]]>\n</rule>";
        }
        // The view now points into wrapped, which is declared outside the block so that it lives
        // until the parse below.
        body = wrapped;
    }
    // A body that does not parse even in its wrapped form is an error of this item: dropping
    // it silently would report a write as complete that lost a rule.
    const pugi::xml_parse_result parsed =
        scratch.append_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_comments);
    if (parsed.status != pugi::status_ok) {
        addCollectionError(result.errors, 257, names.item, id);
        ++result.errorCount;
        return {};
    }
    pugi::xml_node rule;
    for (const pugi::xml_node child : scratch.children()) {
        if (collectionNameIs(child, names.item)) {
            rule = child;
        }
    }
    if (!rule) {
        addCollectionError(result.errors, 213, names.item, id);
        ++result.errorCount;
        return {};
    }
    // Created at the top level of the document, outside scratch, so emptying scratch cannot delete
    // it.
    pugi::xml_node element = scratch.root().append_child(names.itemMetadata.c_str());
    pugi::xml_node collections;
    for (const auto& [key, value] : metadata) {
        if (value.empty()) {
            continue;
        }
        const std::string name = utils::wideToUtf8(key);
        pugi::xml_node parent = element;
        // Two "target" values become one target-collection holding two target elements: the first
        // creates the container, the second finds it by name. A single value is written directly
        // under the element.
        if (metadata.count(key) > 1) {
            const std::string collectionName = name + "-collection";
            parent = element.child(collectionName.c_str());
            if (!parent) {
                parent = element.append_child(collectionName.c_str());
            }
        }
        parent.append_child(name.c_str()).text().set(utils::wideToUtf8(value).c_str());
    }
    // Moves the rule behind the metadata; after this it no longer belongs to scratch.
    element.append_move(rule);
    return element;
}

// Pass in a fresh result: errors already in it make the return value empty, and written decides
// the shape of the output. Any failed item also gives empty text, so a partial collection is never
// returned.
std::string writeRuleCollection(const std::vector<RuleCollectionItem>& items,
                                const RuleCollectionNames& names,
                                RuleCollectionWriteResult& result) {
    pugi::xml_document document;
    ensureXmlDeclaration(document);
    pugi::xml_node collection = document.append_child(names.collection.c_str());
    // pugixml moves nodes only within one document, so the work area has to live in the output
    // document and be removed before saving.
    pugi::xml_node scratch = document.append_child("scratch");
    for (const auto& item : items) {
        const pugi::xml_node element =
            buildMetadataElement(item.id, item.body, names, item.metadata, result, scratch);
        if (element) {
            collection.append_move(element);
            ++result.written;
        }
        // Leftovers of one item, such as a stray rule or half-parsed nodes, would otherwise be
        // found while building the next.
        while (scratch.first_child()) {
            scratch.remove_child(scratch.first_child());
        }
    }
    document.remove_child(scratch);
    if (result.errorCount != 0 || !result.errors.empty()) {
        return {};
    }
    // A single item becomes the root element itself. With no items, the empty collection element
    // is written.
    if (result.written == 1) {
        document.append_move(collection.first_child());
        document.remove_child(collection);
    }
    std::ostringstream out;
    document.save(out, "    ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// Searches the raw text without parsing it, so a name can be found even in a rule that is not
// valid XML. A match whose name group took no part gives an empty string, which differs from the
// placeholder for no match.
std::wstring extractRuleName(std::wstring_view xmlText) {
    boost::wcmatch match;
    try {
        if (boost::regex_search(xmlText.data(), xmlText.data() + xmlText.size(), match,
                                ruleNamePattern)) {
            return match[1].matched ? match[1].str() : std::wstring();
        }
    } catch (const std::runtime_error&) {
        // An expression too complex for this text counts as no match.
    }
    return L"<Invalid Rule Name>";
}

}  // namespace rules
