#pragma once
// Reading the descriptive part of a rule document, and the element and attribute readers
// that the engine's condition parsing shares with it.
//
// Loading never stops at the first problem: each becomes one utils::ErrorInfo appended to
// a list in the order met, and nothing is thrown out of loadRuleInfo for content problems.
// The attribute readers below that are documented to throw do so with
// utils::xml::ParsingError at the node's position; the loader turns each into one error.
//
// Positions are character offsets of the node in the text it was parsed from when the
// document came from utils::xml::loadDocument (pugixml's byte offsets otherwise), -1 when
// pugixml cannot tell and 0 when no node applies.
//
// Attribute names are matched exactly, element names with only ASCII letters folded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "rules/engine/RuleMetadata.h"

namespace rules {

// Fills `metadata` from the `rule` element and appends every problem to `errors`; true when
// `errors` is empty afterwards. `rejectObsoleteSyntax` refuses `body`; `userActions` is an
// administrator's choice of response actions for this rule.
bool loadRuleInfo(RuleMetadata& metadata, const pugi::xml_node& rule,
                  std::vector<utils::ErrorInfo>& errors, bool rejectObsoleteSyntax,
                  const std::optional<RuleActionTypes>& userActions);

// The same, condensed into one error: a single problem keeps its position and is wrapped as
// "Found error: ..."; several are listed, numbered, under "Found N errors." with `error`'s
// position unchanged. `error` is left alone when there is no problem.
bool loadRuleMetadata(RuleMetadata& metadata, const pugi::xml_node& rule, utils::ErrorInfo& error,
                      bool rejectObsoleteSyntax, const std::optional<RuleActionTypes>& userActions);

// The first child named `element`; false and an empty node when there is none.
bool findChild(const pugi::xml_node& node, ERuleElement element, pugi::xml_node& out);
// Advances `cursor` to the next child named `element` (the first when `cursor` is empty);
// false at the end.
bool nextChild(const pugi::xml_node& node, ERuleElement element, pugi::xml_node& cursor);

// The attribute's value, empty when absent.
std::wstring readAttribute(const pugi::xml_node& node, const char* name);
std::wstring readAttributeAt(const pugi::xml_node& node, int index);
// True when the value is not empty.
bool hasAttribute(const pugi::xml_node& node, const char* name);
bool hasAttributeAt(const pugi::xml_node& node, int index);
// An empty value fills `error` with message 250 at the node and returns false.
bool readRequiredAttribute(std::wstring& out, const pugi::xml_node& node, const char* name,
                           utils::ErrorInfo& error);
bool getConditionAttribute(std::wstring& out, const pugi::xml_node& node, int index,
                           utils::ErrorInfo& error);

// An unsigned 32-bit decimal value: leading white space is skipped and reading stops at the
// first character that is no digit. Throws 250 when the attribute is absent and 243 when no
// number can be read or the number does not fit 32 bits.
std::uint32_t readUnsignedAttribute(const pugi::xml_node& node, const char* name);
std::uint32_t readUnsignedAttributeAt(const pugi::xml_node& node, int index);
// readUnsignedAttribute of "count"; 0 throws 243.
std::uint32_t readCountAttribute(const pugi::xml_node& node);
// A duration in microseconds; absent, empty or invalid throws 230.
std::uint64_t readDurationAttribute(const pugi::xml_node& node, const char* name);

// Attribute "operator": "and" (any case) gives 0; absent, empty or "or" gives 1; anything
// else fills `error` with message 231 and returns false.
bool readLogicalOperator(int& out, const pugi::xml_node& node, utils::ErrorInfo& error);
// Moves `cursor` past attributes named "operator" (any case); true while one remains.
bool nextNonOperatorAttribute(pugi::xml_attribute& cursor);
// True when the first child exists, has a name and no value.
bool firstChildIsElement(const pugi::xml_node& node);

// The score of the node's `severity` child: nothing when there is none or it is invalid
// (message 237 appended).
std::optional<std::int32_t> readSeverity(const pugi::xml_node& node,
                                         std::vector<utils::ErrorInfo>& errors);
std::vector<boost::uuids::uuid> readRuleRefs(const pugi::xml_node& ruleRefs,
                                             std::vector<utils::ErrorInfo>& errors);
// The node's text split at commas, each item trimmed, sorted bytewise; empty items stay.
std::vector<std::string> getMitreIdsFromNode(const pugi::xml_node& node);
// A hyphenated 8-4-4-4-12 GUID, white space around it ignored; otherwise calls `onError`
// and returns the nil UUID.
boost::uuids::uuid parseGuidText(const wchar_t* text, std::size_t length,
                                 const std::function<void()>& onError);

hvr::ExtendedIncidentDefinition readExtendedIncidentDefinition(
    const pugi::xml_node& definition, RuleActionTypes actions,
    std::vector<utils::ErrorInfo>& errors);

// The attributes allowed on `element` inside a definition; empty for every other element.
std::vector<ERuleAttribute> allowedAttributes(ERuleElement element);
// Checks tags, attributes and text of `node` and everything below it; false with the first
// problem in `error`. Elements nested too deeply below `node` are refused (message 347).
bool validateRuleMarkup(const pugi::xml_node& node, utils::ErrorInfo* error);

// Sets the error's position to the node's and moves `messages` into it.
void fillErrorInfo(utils::ErrorInfo& error, const pugi::xml_node& node, LocalizedString messages);
// Removes trailing spaces, tabs and NUL characters.
void trimTrailingBlanks(std::wstring& text);

}  // namespace rules
