#pragma once
// Collection documents: several rules, each with administrative data that is not part of the
// rule language (GUID, internal flag, target computer groups; for exclusions a comment, the
// advanced flag and the rules they refer to), in one XML document.
//
// Forms read (element names compared with only A to Z folded):
//   <rules> holding any number of <rule> and <ruleMetadata> items;
//   a single <rule> or <ruleMetadata> as the document element.
// <ruleMetadata> holds one <rule> (the first counts) and metadata elements: an element's name
// is the key (lower-cased) and its text the value; an element whose first child is an element
// is a container read as if its contents stood in its place, so <target-collection> with
// several <target> elements gives several "target" entries.
//
// Problems are utils::ErrorInfo messages at position 0; reading goes on after an item error
// and the failed item is missing from the entries. Pure functions; documents are pugixml's
// and serve one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"

namespace rules {

// The element names of collection documents.
struct RuleCollectionNames {
    std::string itemMetadata = "ruleMetadata";
    std::string item = "rule";
    std::string collection = "rules";
};

// Key (lower-cased element name) to value; a key may occur several times.
using RuleMetadataMap = std::unordered_multimap<std::wstring, std::wstring>;

struct RuleCollectionEntry {
    RuleMetadataMap metadata;
    // Owned by the document that was read.
    pugi::xml_node rule;
};

struct RuleCollection {
    bool success = false;
    std::vector<RuleCollectionEntry> entries;
    std::vector<utils::ErrorInfo> errors;
    std::uint32_t errorCount = 0;
};

RuleCollection readRuleCollection(const pugi::xml_document& document,
                                  const RuleCollectionNames& names);

// A rule's metadata: "isinternal" ("true", case and surrounding white space ignored), "guid"
// and every "target". UUID values are trimmed and upper-cased in the map itself; one that is
// no UUID adds message 241 with its key. Outputs not found stay unchanged.
void readRuleMetadataValues(RuleMetadataMap& metadata, bool& isInternal, boost::uuids::uuid& guid,
                            std::vector<boost::uuids::uuid>& targets,
                            std::vector<utils::ErrorInfo>& errors);
// An exclusion's metadata: "rule-ref" entries, "guid", "comment" (as UTF-8) and "advanced"
// (present, not empty and not exactly "0"), which is always written.
void readExclusionMetadataValues(RuleMetadataMap& metadata,
                                 std::vector<boost::uuids::uuid>& ruleRefs,
                                 boost::uuids::uuid& guid, std::string& comment,
                                 std::vector<utils::ErrorInfo>& errors, bool& advanced);
// One "target" entry per UUID, as its 36-character lower-case text.
void addTargets(const std::vector<boost::uuids::uuid>& targets, RuleMetadataMap& metadata);
// The hyphenated 8-4-4-4-12 UUID of the text, the nil UUID when it is none.
boost::uuids::uuid parseUuidQuiet(std::wstring_view text);

struct RuleCollectionItem {
    std::uint64_t id = 0;
    // UTF-8; need not be well-formed XML.
    std::string body;
    RuleMetadataMap metadata;
};

struct RuleCollectionWriteResult {
    std::vector<utils::ErrorInfo> errors;
    std::uint32_t errorCount = 0;
    std::uint32_t written = 0;
};

// The collection document (UTF-8, four blanks of indentation per level) of the items; a
// single written item has its <ruleMetadata> as the document element. Empty when any item
// failed (counted in `result`). A body that is not well-formed XML is kept in a wrapped form:
// base64 in <rule encoded="True"> when it holds "]]>", else in a CDATA section headed
// "*Rule has invalid syntax*".
std::string writeRuleCollection(const std::vector<RuleCollectionItem>& items,
                                const RuleCollectionNames& names,
                                RuleCollectionWriteResult& result);
// The <ruleMetadata> element of one item, created at the root of `scratch`'s document, or an
// empty node when the item failed (message 257 or 213, counted in `result`). `scratch` is an
// element of the same document that the body is parsed into; the caller empties it.
pugi::xml_node buildMetadataElement(std::uint64_t id, std::string_view body,
                                    const RuleCollectionNames& names,
                                    const RuleMetadataMap& metadata,
                                    RuleCollectionWriteResult& result, pugi::xml_node scratch);
// Puts <?xml version="1.0" encoding="utf-8"?> before everything unless the document has a
// declaration.
void ensureXmlDeclaration(pugi::xml_document& document);
// The text of the rule's <name> element (without a CDATA wrapper), or "<Invalid Rule Name>".
std::wstring extractRuleName(std::wstring_view xmlText);

}  // namespace rules
