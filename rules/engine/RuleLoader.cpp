/*
 * Fills a RuleMetadata from the XML of one rule and checks rule markup. loadRuleMetadata calls
 * loadRuleInfo, which reads description, actions, malicious target, definition and body in that
 * order, because later parts depend on earlier ones. Problems are gathered in a shared error
 * vector, so one pass can report several, and loadRuleMetadata folds them into one message. The
 * attribute readers either fill an ErrorInfo and return false or throw a ParsingError, which
 * readRuleActions and readExtendedIncidentDefinition catch and add to the vector.
 * validateRuleMarkup is a separate recursive check that the loading functions here do not call.
 */
#include "rules/engine/RuleLoader.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <limits>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "libwardhook/tutils/TextCase.h"
#include "rules/conditions/ExpressionParser.h"
#include "rules/engine/RuleResultsFilter.h"

namespace rules {

namespace {

// Lengths are counted in wchar_t units. The name limit acts differently by place: readDescription
// cuts a longer name to 256, while readBody reports it as an error.
constexpr std::size_t kMaxNameLength = 256;
constexpr std::size_t kMaxCategoryLength = 255;
constexpr std::size_t kMaxMessageLength = 1024;

// The position a ParsingError carries in an ErrorInfo: all ones there means unknown.
std::int64_t loaderPositionOf(std::uint64_t data) {
    // An all-ones value is tested before the cast so that an unknown position is passed on as -1,
    // the same value nodeOffset uses for it.
    return data == std::numeric_limits<std::uint64_t>::max() ? -1 : static_cast<std::int64_t>(data);
}

std::uint64_t parsingErrorPosition(const pugi::xml_node& node) {
    // nodeOffset's -1 (unknown) becomes all ones.
    return static_cast<std::uint64_t>(utils::xml::nodeOffset(node));
}

utils::ErrorInfo errorFromParsingError(const utils::xml::ParsingError& e) {
    return utils::ErrorInfo{loaderPositionOf(e.getData()), e.localizedMessage()};
}

// Adds one error and lets the caller go on reading. Most callers pass position 0, which stands for
// the rule as a whole rather than for a certain element.
template <class... Values>
void appendLoaderError(std::vector<utils::ErrorInfo>& errors, std::int64_t position,
                       std::int32_t messageId, Values&&... values) {
    utils::ErrorInfo error;
    error.position = position;
    addLocalizedMessage(error.message, messageId, std::forward<Values>(values)...);
    errors.push_back(std::move(error));
}

// Ends the current read at once, so it may only be reached where a caller catches ParsingError.
// The values fill the message identified by `messageId`.
template <class... Values>
[[noreturn]] void throwLoaderError(const pugi::xml_node& node, std::int32_t messageId,
                                   Values&&... values) {
    LocalizedString message;
    addLocalizedMessage(message, messageId, std::forward<Values>(values)...);
    // An empty node has no offset to ask for, so the error is then placed at 0.
    throw utils::xml::ParsingError(std::move(message), node ? parsingErrorPosition(node) : 0);
}

std::wstring elementText(const pugi::xml_node& node) {
    return utils::xml::nodeText(node);
}

std::wstring trimmedElementText(const pugi::xml_node& node) {
    std::wstring text = elementText(node);
    trimTrailingBlanks(text);
    return text;
}

// Line feeds become blanks, then trailing blanks go.
std::wstring ruleNameText(const pugi::xml_node& node) {
    std::wstring text = elementText(node);
    // This has to come before the trimming, because trimTrailingBlanks does not remove line feeds:
    // "Name\n" becomes "Name " and then "Name".
    std::replace(text.begin(), text.end(), L'\n', L' ');
    trimTrailingBlanks(text);
    return text;
}

bool isWideSpace(wchar_t c) {
    return std::iswspace(static_cast<wint_t>(c)) != 0;
}

// Accepts upper-case letters only; parseGuidText raises the text to upper case before it asks.
bool isHexDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F');
}

// The attributes an element may carry. Only the first `count` entries are valid: the unused slots
// are zero-filled, and zero is ERuleAttribute::logicalOperator, so reading all four would also
// allow `operator` on, for instance, `ancestor`.
struct AllowedAttributes {
    ERuleElement element;
    std::array<ERuleAttribute, 4> attributes;
    std::size_t count;
};
constexpr std::array<AllowedAttributes, 7> kAllowedAttributes{{
    {ERuleElement::ancestor, {ERuleAttribute::distance, ERuleAttribute::unique}, 2},
    {ERuleElement::operations, {ERuleAttribute::logicalOperator}, 1},
    {ERuleElement::operation, {ERuleAttribute::type}, 1},
    {ERuleElement::logicalOperator, {ERuleAttribute::type}, 1},
    {ERuleElement::condition,
     {ERuleAttribute::component, ERuleAttribute::property, ERuleAttribute::condition,
      ERuleAttribute::value},
     4},
    {ERuleElement::action, {ERuleAttribute::name, ERuleAttribute::value}, 2},
    {ERuleElement::maliciousTarget, {ERuleAttribute::name}, 1},
}};

// Collects the kinds named by the `property` children of `aggregateOn`, in document order and with
// duplicates kept. A missing `aggregateOn` gives an empty list, while an unknown name throws and
// drops the whole list.
std::vector<hvr::AggregationKind> readAggregateOnList(const pugi::xml_node& parent) {
    std::vector<hvr::AggregationKind> kinds;
    pugi::xml_node aggregateOn;
    if (!findChild(parent, ERuleElement::aggregateOn, aggregateOn)) {
        return kinds;
    }
    pugi::xml_node property;
    while (nextChild(aggregateOn, ERuleElement::property, property)) {
        const std::string name = property.attribute("name").value();
        const hvr::AggregationKind kind = hvr::aggregationKindFromName(name);
        if (kind == hvr::AggregationKind::none) {
            // The empty node makes the error carry position 0 instead of the offset of the
            // property.
            throwLoaderError(pugi::xml_node(), 229, name);
        }
        kinds.push_back(kind);
    }
    return kinds;
}

// Reads a limit for each listed dimension. Without a `cardinality` element the default object is
// returned; an unknown dimension name or a limit of 0 throws, so a caller never receives a
// half-read object.
hvr::threshold::Cardinality readCardinality(const pugi::xml_node& threshold) {
    hvr::threshold::Cardinality cardinality;
    pugi::xml_node list;
    if (!findChild(threshold, ERuleElement::cardinality, list)) {
        return cardinality;
    }
    pugi::xml_node property;
    while (nextChild(list, ERuleElement::property, property)) {
        const std::string name = property.attribute("name").value();
        const std::optional<int> dimension = hvr::threshold::cardinalityDimensionFromName(name);
        if (!dimension) {
            throwLoaderError(property, 229, name);
        }
        const std::uint32_t limit = readUnsignedAttribute(property, "value");
        if (limit == 0) {
            throwLoaderError(property, 243, std::string("0"), std::string("value"));
        }
        // A dimension listed twice reaches this call twice, in document order.
        cardinality.setLimit(*dimension, limit);
    }
    return cardinality;
}

// The actions of the rule, in document order; false when one of them failed.
bool readRuleActions(RuleMetadata& metadata, const pugi::xml_node& rule,
                     std::vector<utils::ErrorInfo>& errors) {
    pugi::xml_node container;
    const bool listed = findChild(rule, ERuleElement::actions, container);
    if (!listed) {
        // Without an `actions` container the rule itself is searched, so a single `action`
        // directly under the rule is accepted too.
        container = rule;
    }
    // Errors found by the checks below point at the rule, whereas errors thrown by the attribute
    // readers carry the position of the action.
    const std::int64_t rulePosition = utils::xml::nodeOffset(rule);
    pugi::xml_node action;
    while (nextChild(container, ERuleElement::action, action)) {
        try {
            const std::wstring text = elementText(action);
            std::wstring name;
            // An action is named either by its text or by its `name` attribute. Having both is an
            // error, but since hasAttribute treats an empty value as absent, an empty `name` next
            // to a text is let through.
            if (text.empty()) {
                utils::ErrorInfo error;
                if (!readRequiredAttribute(name, action, "name", error)) {
                    errors.push_back(std::move(error));
                    return false;
                }
            } else if (hasAttribute(action, "name")) {
                appendLoaderError(errors, rulePosition, 210);
                return false;
            } else {
                name = text;
            }
            const RuleActionTypes bit = actionFromName(name);
            // actionFromName returns 0 for an unknown name. Failing here keeps the bits of the
            // actions already read, and loadRuleInfo then skips applyActionChoices.
            if (bit == 0) {
                appendLoaderError(errors, rulePosition, 272, utils::wideToUtf8(name));
                return false;
            }
            if (bit == action::ReportIncident) {
                if (boost::optional<RuleParameters> grouping = parseAggregateOn(action)) {
                    // Parameters are kept per action bit, so when the same action is listed twice
                    // the later parameters replace the earlier ones.
                    metadata.actionParameters.insert_or_assign(bit, *grouping);
                }
            }
            if (bit == action::IncreaseRiskScore || bit == action::IncreaseParentRiskScore) {
                const std::uint32_t score = readUnsignedAttribute(action, "value");
                if (score == 0) {
                    throwLoaderError(action, 243, std::string("0"), std::string("value"));
                }
                // Risk-score events hold the increase as a signed 32-bit number.
                if (score > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
                    throwLoaderError(action, 243, std::string(action.attribute("value").value()),
                                     std::string("value"));
                }
                metadata.actionParameters.insert_or_assign(bit, RuleParameters(score));
            }
            metadata.actions |= bit;
        } catch (const utils::xml::ParsingError& e) {
            errors.push_back(errorFromParsingError(e));
            return false;
        }
        if (!listed) {
            break;  // without `actions` only the first action counts
        }
    }
    return true;
}

// Settles the final action set from what the rule lists, its silent flag and the user's choice.
// The silent flag wins: such a rule gets exactly kSilentRuleActions, and both its own actions and
// the user's are dropped.
void applyActionChoices(RuleMetadata& metadata, const std::optional<RuleActionTypes>& userActions) {
    // A rule that lists no action at all still triggers a detection. This comes first so that the
    // user's choice below is applied to the default as well.
    if (metadata.actions == 0) {
        metadata.actions = action::TriggerDetection;
    }
    if (metadata.isSilent) {
        metadata.actions = kSilentRuleActions;
    } else if (userActions) {
        // Choosing TriggerDetection and nothing else means detection only, so the selectable
        // actions and both risk-score increases are taken out. The comparison is for equality: a
        // choice with further bits takes the other branch.
        if (*userActions == action::TriggerDetection) {
            metadata.actions &= ~(kUserSelectableActions | action::IncreaseRiskScore |
                                  action::IncreaseParentRiskScore);
        } else {
            // Swaps only the selectable bits and leaves the others as the rule set them. With rule
            // actions 0x09 and a choice of 0x10, bit 0x01 is outside the mask and stays, 0x08 is
            // inside and goes, and 0x10 comes in, which gives 0x11. Choice bits outside the mask
            // have no effect.
            metadata.actions = (metadata.actions & ~kUserSelectableActions) |
                               (*userActions & kUserSelectableActions);
        }
    }
}

// Reads the children of `description`. Only the category is mandatory here; other missing elements
// leave the metadata field as it was. Each problem is appended and reading goes on, so several can
// be reported together.
void readDescription(RuleMetadata& metadata, const pugi::xml_node& description,
                     std::vector<utils::ErrorInfo>& errors, bool& nameSeen) {
    pugi::xml_node child;
    if (!findChild(description, ERuleElement::category, child)) {
        appendLoaderError(errors, 0, 251, std::string("category"));
    } else {
        metadata.category = trimmedElementText(child);
        if (metadata.category.empty()) {
            appendLoaderError(errors, 0, 224, std::string("category"));
        } else if (metadata.category.size() > kMaxCategoryLength) {
            appendLoaderError(errors, 0, 242, std::string("category"),
                              static_cast<std::uint32_t>(kMaxCategoryLength));
        }
    }
    if (findChild(description, ERuleElement::name, child)) {
        // Set even when the name turns out to be empty, so that the later check for a missing name
        // does not report the same problem twice.
        nameSeen = true;
        metadata.name = ruleNameText(child);
        if (metadata.name.empty()) {
            appendLoaderError(errors, 0, 224, std::string("name"));
        } else if (metadata.name.size() > kMaxNameLength) {
            // An overlong name is shortened here without an error: 300 characters become the first
            // 256.
            metadata.name.resize(kMaxNameLength);
        }
    }
    if (findChild(description, ERuleElement::explanation, child)) {
        metadata.explanation = trimmedElementText(child);
    }
    if (findChild(description, ERuleElement::guid, child)) {
        const std::wstring text = elementText(child);
        // On malformed text the callback records the error and the guid becomes the nil UUID. The
        // reference to `errors` is only used during this call.
        metadata.guid = parseGuidText(text.c_str(), text.size(), [&errors] {
            appendLoaderError(errors, 0, 241, std::string("guid"));
        });
    }
    if (findChild(description, ERuleElement::mitreattackid, child)) {
        metadata.mitreIds = getMitreIdsFromNode(child);
    }
    // An invalid severity has already been added to `errors`; the field then keeps its previous
    // value.
    if (const std::optional<std::int32_t> severity = readSeverity(description, errors)) {
        metadata.severity = *severity;
    }
    if (findChild(description, ERuleElement::os, child)) {
        const std::wstring text = trimmedElementText(child);
        metadata.targetOs = machine_data::osFamilyFromName(text);
        if (metadata.targetOs == kTargetOsUnknown) {
            appendLoaderError(errors, 0, 276, utils::wideToUtf8(text));
        }
    }
    if (findChild(description, ERuleElement::isSilent, child)) {
        const std::wstring text = trimmedElementText(child);
        // Only "true", in any letter case, switches the flag on; other text, "1" or "yes"
        // included, sets it to false. The flag must be known before applyActionChoices runs.
        metadata.isSilent = tutils::ascii_wcscasecmp(text.c_str(), L"true") == 0;
    }
}

// Accepts two spellings: `maliciousTarget` with a `name` attribute or `maliciousProcess` with a
// `process` attribute. The first is preferred when both exist, and with neither the target keeps
// its current value.
void readMaliciousTarget(RuleMetadata& metadata, const pugi::xml_node& rule,
                         std::vector<utils::ErrorInfo>& errors) {
    pugi::xml_node element;
    const char* attribute = "name";
    if (!findChild(rule, ERuleElement::maliciousTarget, element)) {
        if (!findChild(rule, ERuleElement::maliciousProcess, element)) {
            return;
        }
        attribute = "process";
    }
    std::wstring name;
    utils::ErrorInfo error;
    if (!readRequiredAttribute(name, element, attribute, error)) {
        errors.push_back(std::move(error));
        return;
    }
    metadata.maliciousTarget = maliciousTargetFromName(name);
    // The invalid value stays in the metadata; the error added here is what makes the load fail.
    if (metadata.maliciousTarget == kMaliciousTargetInvalid) {
        appendLoaderError(errors, 0, 273, utils::wideToUtf8(name));
    }
}

// Takes the message from the definition and reports a `name` or `severity` placed there, since
// those are read from the description or the body.
void readDefinitionHeader(RuleMetadata& metadata, const pugi::xml_node& definition,
                          std::vector<utils::ErrorInfo>& errors) {
    pugi::xml_node child;
    if (findChild(definition, ERuleElement::message, child)) {
        std::wstring text = elementText(child);
        // The text is measured untrimmed, so blanks count towards the 1024. A longer message is
        // reported and not stored.
        if (text.size() > kMaxMessageLength) {
            appendLoaderError(errors, 0, 233, static_cast<std::uint32_t>(kMaxMessageLength));
        } else {
            metadata.message = std::move(text);
        }
    }
    if (findChild(definition, ERuleElement::name, child)) {
        appendLoaderError(errors, 0, 232, std::string("name"), std::string("definition"));
    }
    if (findChild(definition, ERuleElement::severity, child)) {
        appendLoaderError(errors, 0, 232, std::string("severity"), std::string("definition"));
    }
}

// Reads severity and name from the body. It runs after readDescription, so values given here
// replace those of the description.
void readBody(RuleMetadata& metadata, const pugi::xml_node& body,
              std::vector<utils::ErrorInfo>& errors, bool rejectObsoleteSyntax, bool nameSeen) {
    // When the caller rejects the obsolete syntax, the mere presence of a body is an error; the
    // rest is still read so that its errors are reported too.
    if (rejectObsoleteSyntax) {
        appendLoaderError(errors, 0, 255);
    }
    if (const std::optional<std::int32_t> severity = readSeverity(body, errors)) {
        metadata.severity = *severity;
    }
    pugi::xml_node name;
    if (findChild(body, ERuleElement::name, name)) {
        metadata.name = ruleNameText(name);
        if (metadata.name.empty()) {
            appendLoaderError(errors, 0, 224, std::string("name"));
        } else if (metadata.name.size() > kMaxNameLength) {
            appendLoaderError(errors, 0, 242, std::string("name"),
                              static_cast<std::uint32_t>(kMaxNameLength));
        }
    } else if (!nameSeen && metadata.name.empty()) {
        appendLoaderError(errors, 0, 224, std::string("name"));
    }
}

}  // namespace

// Returns true only if `errors` is empty at the end, so the caller must pass an empty vector: an
// entry left from earlier makes a good rule fail. On failure the metadata may be partly filled.
bool loadRuleInfo(RuleMetadata& metadata, const pugi::xml_node& ruleNode,
                  std::vector<utils::ErrorInfo>& errors, bool rejectObsoleteSyntax,
                  const std::optional<RuleActionTypes>& userActions) {
    // From here on the node returned by skipComments is used, not the one passed in.
    const pugi::xml_node rule = utils::xml::skipComments(ruleNode);

    pugi::xml_node child;
    if (findChild(rule, ERuleElement::ruleRefs, child)) {
        metadata.ruleRefs = readRuleRefs(child, errors);
    }

    bool nameSeen = false;
    if (!findChild(rule, ERuleElement::description, child)) {
        appendLoaderError(errors, 0, 251, std::string("description"));
    } else {
        readDescription(metadata, child, errors, nameSeen);
    }

    // Bits are added with |= while reading, so the set must start empty when the metadata object
    // already holds actions.
    metadata.actions = 0;
    // This has to follow readDescription, because applyActionChoices uses the silent flag read
    // there.
    if (readRuleActions(metadata, rule, errors)) {
        applyActionChoices(metadata, userActions);
    }

    readMaliciousTarget(metadata, rule, errors);

    pugi::xml_node definition;
    const bool hasDefinition = findChild(rule, ERuleElement::definition, definition);
    if (hasDefinition) {
        readDefinitionHeader(metadata, definition, errors);
    }
    // Called even without a definition: the node is then empty, no child is found and the result
    // is blank. It needs the settled action set, so it must come after applyActionChoices.
    metadata.extendedIncidentDefinition =
        readExtendedIncidentDefinition(definition, metadata.actions, errors);

    pugi::xml_node body;
    const bool hasBody = findChild(rule, ERuleElement::body, body);
    if (!hasBody) {
        // A rule without a body never reaches the name check in readBody, so the same check is
        // made here.
        if (!nameSeen && metadata.name.empty()) {
            appendLoaderError(errors, 0, 224, std::string("name"));
        }
    } else {
        readBody(metadata, body, errors, rejectObsoleteSyntax, nameSeen);
    }
    // The two forms exclude each other. Both have been read by now, so their own errors are listed
    // before this one.
    if (hasBody && hasDefinition) {
        appendLoaderError(errors, 0, 261, std::string("body"), std::string("definition"));
    }
    return errors.empty();
}

// Reduces the errors of loadRuleInfo to a single ErrorInfo. On success `error` is left untouched.
bool loadRuleMetadata(RuleMetadata& metadata, const pugi::xml_node& rule, utils::ErrorInfo& error,
                      bool rejectObsoleteSyntax,
                      const std::optional<RuleActionTypes>& userActions) {
    std::vector<utils::ErrorInfo> errors;
    if (loadRuleInfo(metadata, rule, errors, rejectObsoleteSyntax, userActions)) {
        return true;
    }
    LocalizedString summary;
    if (errors.size() == 1) {
        // Only a single error has one position to pass on. With several, `error.position` keeps
        // the value the caller gave it.
        error.position = errors.front().position;
        addLocalizedMessage(summary, 226, std::move(errors.front().message));
    } else {
        // The total comes first, followed by one numbered entry per error: three errors give the
        // count 3 and then entries 1, 2 and 3. The messages are moved out, as the local vector is
        // not used again.
        addLocalizedMessage(summary, 227, static_cast<std::uint32_t>(errors.size()));
        std::uint32_t number = 0;
        for (utils::ErrorInfo& each : errors) {
            addLocalizedMessage(summary, 225, ++number, std::move(each.message));
        }
    }
    error.message = std::move(summary);
    return false;
}

// Finds the first matching child by clearing `out`, which makes nextChild start at the beginning.
// `node` and `out` must be different objects, or the clearing would empty the node to be searched.
bool findChild(const pugi::xml_node& node, ERuleElement element, pugi::xml_node& out) {
    out = pugi::xml_node();
    return nextChild(node, element, out);
}

// Steps through the matching children. An empty cursor means start, and a found child becomes the
// new cursor, so a loop only has to call this until it returns false. The cursor is emptied at the
// end, so one more call would start over from the first child.
bool nextChild(const pugi::xml_node& node, ERuleElement element, pugi::xml_node& cursor) {
    if (!node) {
        cursor = pugi::xml_node();
        return false;
    }
    pugi::xml_node candidate = cursor ? cursor.next_sibling() : node.first_child();
    const std::string_view wanted = elementName(element);
    for (; candidate; candidate = candidate.next_sibling()) {
        // The type test skips text and comments between the elements; names match whatever the
        // case of their ASCII letters.
        if (candidate.type() == pugi::node_element &&
            tutils::ascii_equal_nocase(candidate.name(), wanted)) {
            cursor = candidate;
            return true;
        }
    }
    cursor = pugi::xml_node();
    return false;
}

std::wstring readAttribute(const pugi::xml_node& node, const char* name) {
    // pugixml returns an empty string for a missing attribute, so a missing and an empty one look
    // the same to the caller.
    return utils::utf8ToWide(node.attribute(name).value());
}

std::wstring readAttributeAt(const pugi::xml_node& node, int index) {
    // attributeName returns a view without a promise of a terminating zero, so it is copied into a
    // string first. The temporary lives until the call has returned.
    return readAttribute(node, std::string(attributeName(index)).c_str());
}

bool hasAttribute(const pugi::xml_node& node, const char* name) {
    // Tests for a non-empty value, not for mere presence: name="" counts as not having the
    // attribute.
    return *node.attribute(name).value() != '\0';
}

bool hasAttributeAt(const pugi::xml_node& node, int index) {
    return hasAttribute(node, std::string(attributeName(index)).c_str());
}

// Reports a missing and an empty attribute alike. `out` is overwritten in either case and is empty
// when false is returned.
bool readRequiredAttribute(std::wstring& out, const pugi::xml_node& node, const char* name,
                           utils::ErrorInfo& error) {
    out = readAttribute(node, name);
    if (!out.empty()) {
        return true;
    }
    fillErrorInfo(error, node, makeLocalizedMessage(250, name));
    return false;
}

bool getConditionAttribute(std::wstring& out, const pugi::xml_node& node, int index,
                           utils::ErrorInfo& error) {
    return readRequiredAttribute(out, node, std::string(attributeName(index)).c_str(), error);
}

// Parses leading white space, an optional sign and decimal digits, and stops at the first other
// character: " 12ms" gives 12. A missing attribute throws message 250 and an unusable number
// message 243.
std::uint32_t readUnsignedAttribute(const pugi::xml_node& node, const char* name) {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) {
        throwLoaderError(node, 250, std::string(name));
    }
    const std::string_view text = attribute.value();
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    std::uint64_t value = 0;
    bool digits = false;
    bool tooLarge = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        digits = true;
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        // Clamping after each digit keeps the 64-bit value from overflowing however long the text
        // is, since 4294967295 * 10 + 9 still fits. `tooLarge` remembers that the result is not
        // the real number.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            tooLarge = true;
            value = std::numeric_limits<std::uint32_t>::max();
        }
    }
    // A number that does not fit 32 bits, or a negative one, is refused rather than cut to
    // some other number.
    if (!digits || tooLarge || (negative && value != 0)) {
        throwLoaderError(node, 243, std::string(text), std::string(name));
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t readUnsignedAttributeAt(const pugi::xml_node& node, int index) {
    return readUnsignedAttribute(node, std::string(attributeName(index)).c_str());
}

// Returns 1 to 2147483647, which lets readExtendedIncidentDefinition cast the result to a signed
// 32-bit number without changing it.
std::uint32_t readCountAttribute(const pugi::xml_node& node) {
    const std::uint32_t count = readUnsignedAttribute(node, "count");
    if (count == 0) {
        throwLoaderError(node, 243, std::string("0"), std::string("count"));
    }
    // The incident definitions hold the count as a signed 32-bit number.
    if (count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        throwLoaderError(node, 243, std::string(node.attribute("count").value()),
                         std::string("count"));
    }
    return count;
}

std::uint64_t readDurationAttribute(const pugi::xml_node& node, const char* name) {
    const std::string text = node.attribute(name).value();
    utils::Duration duration{};
    // A missing attribute arrives as empty text and is refused with the same message as one that
    // cannot be parsed, so a duration has no default.
    if (text.empty() || !utils::parseDuration(text, duration)) {
        throwLoaderError(node, 230, text);
    }
    return static_cast<std::uint64_t>(duration.count());
}

// Gives 0 for "and" and 1 for "or". A missing operator counts as "or", so only a non-empty unknown
// text fails, and then `out` is not written.
bool readLogicalOperator(int& out, const pugi::xml_node& node, utils::ErrorInfo& error) {
    const std::string text = node.attribute("operator").value();
    if (tutils::ascii_equal_nocase(text, "and")) {
        out = 0;
        return true;
    }
    if (text.empty() || tutils::ascii_equal_nocase(text, "or")) {
        out = 1;
        return true;
    }
    fillErrorInfo(error, node, makeLocalizedMessage(231, text));
    return false;
}

// Moves the cursor only while it stands on an `operator` attribute. A cursor already on another
// attribute stays there, so the caller must advance it before asking for the next one.
bool nextNonOperatorAttribute(pugi::xml_attribute& cursor) {
    while (cursor && tutils::ascii_equal_nocase(cursor.name(), "operator")) {
        cursor = cursor.next_attribute();
    }
    return static_cast<bool>(cursor);
}

bool firstChildIsElement(const pugi::xml_node& node) {
    const pugi::xml_node first = node.first_child();
    // In pugixml text and comment nodes have no name, and an element has a name but no value of
    // its own. A node without children gives false.
    return first && *first.name() != '\0' && *first.value() == '\0';
}

// Accepts a score from 1 to 100 or a category name. A missing element gives nullopt without an
// error, while an invalid text gives nullopt and adds one.
std::optional<std::int32_t> readSeverity(const pugi::xml_node& node,
                                         std::vector<utils::ErrorInfo>& errors) {
    pugi::xml_node severity;
    if (!findChild(node, ERuleElement::severity, severity)) {
        return std::nullopt;
    }
    const std::wstring text = trimmedElementText(severity);
    // An empty text also passes all_of; its score stays 0, which fails the range check and ends in
    // the error below. "055" gives 55.
    if (std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
        std::int64_t score = 0;
        for (const wchar_t c : text) {
            score = score * 10 + (c - L'0');
            // Stopping here also keeps a long row of digits from overflowing the sum: "1000000"
            // stops at 1000 and is refused.
            if (score > 100) {
                break;  // out of range whatever follows
            }
        }
        if (score >= 1 && score <= 100) {
            return static_cast<std::int32_t>(score);
        }
    } else if (const std::optional<std::int32_t> score = severityScoreFromName(text)) {
        return score;
    }
    appendLoaderError(errors, 0, 237, utils::wideToUtf8(text));
    return std::nullopt;
}

// Collects the valid references in document order. A malformed one is reported with its own
// position and skipped, so the remaining ones are still read.
std::vector<boost::uuids::uuid> readRuleRefs(const pugi::xml_node& ruleRefs,
                                             std::vector<utils::ErrorInfo>& errors) {
    std::vector<boost::uuids::uuid> refs;
    pugi::xml_node ref;
    while (nextChild(ruleRefs, ERuleElement::ruleRef, ref)) {
        const std::wstring text = elementText(ref);
        const std::optional<boost::uuids::uuid> uuid =
            utils::tryUuidFromString(text.c_str(), text.size(), false);
        if (uuid) {
            refs.push_back(*uuid);
        } else {
            appendLoaderError(errors, utils::xml::nodeOffset(ref), 136, utils::wideToUtf8(text));
        }
    }
    return refs;
}

// Splits the text at commas, trims each item and sorts the result, so "T1059, T1003" gives T1003
// before T1059. Duplicates remain, and nothing between two commas gives an empty item; only a
// wholly empty text gives an empty list.
std::vector<std::string> getMitreIdsFromNode(const pugi::xml_node& node) {
    std::vector<std::string> ids;
    const std::string text = utils::wideToUtf8(elementText(node));
    if (text.empty()) {
        return ids;
    }
    const auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t start = 0;
    for (;;) {
        // When no comma is left, the item runs to the end of the text and is the last one. After a
        // trailing comma `start` equals the text size, which is still a valid start for find and
        // gives an empty item.
        const std::size_t comma = text.find(',', start);
        std::string_view item(text.data() + start,
                              (comma == std::string::npos ? text.size() : comma) - start);
        while (!item.empty() && isBlank(item.front())) {
            item.remove_prefix(1);
        }
        while (!item.empty() && isBlank(item.back())) {
            item.remove_suffix(1);
        }
        // The view points into `text`, which ends with this function; emplace_back makes a string
        // of its own from it.
        ids.emplace_back(item);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Accepts only the plain form of 36 characters, hex digits with four hyphens, after trimming and
// raising to upper case. Braces or missing hyphens are refused. Failure calls `onError` and
// returns the nil UUID, so a caller that must tell the two apart needs the callback.
boost::uuids::uuid parseGuidText(const wchar_t* text, std::size_t length,
                                 const std::function<void()>& onError) {
    std::wstring guid(text, length);
    while (!guid.empty() && isWideSpace(guid.back())) {
        guid.pop_back();
    }
    const auto first = std::find_if_not(guid.begin(), guid.end(), isWideSpace);
    guid.erase(guid.begin(), first);
    // The loop above removes white space only; this call also takes trailing zero characters,
    // which would otherwise add to the length.
    trimTrailingBlanks(guid);
    for (wchar_t& c : guid) {
        c = tutils::ascii_wcstoupper(c);
    }
    bool valid = guid.size() == 36;
    for (std::size_t i = 0; valid && i < guid.size(); ++i) {
        // Hyphens are required at 8, 13, 18 and 23, which splits the digits into groups of 8, 4,
        // 4, 4 and 12. The loop ends at the first wrong character.
        valid = (i == 8 || i == 13 || i == 18 || i == 23) ? guid[i] == L'-' : isHexDigit(guid[i]);
    }
    std::optional<boost::uuids::uuid> uuid;
    if (valid) {
        uuid = utils::tryUuidFromString(guid.c_str(), guid.size(), true);
    }
    if (!uuid) {
        // Calling an empty std::function would throw, so a caller may leave the callback unset.
        if (onError) {
            onError();
        }
        return boost::uuids::uuid{};
    }
    return *uuid;
}

// Builds the sequence or threshold definition of the rule, or blank if there is none. Exceptions
// of the attribute readers end here as entries in `errors`, so callers need not catch
// ParsingError.
hvr::ExtendedIncidentDefinition readExtendedIncidentDefinition(
    const pugi::xml_node& definition, RuleActionTypes actions,
    std::vector<utils::ErrorInfo>& errors) {
    pugi::xml_node sequence;
    pugi::xml_node threshold;
    const bool hasSequence = findChild(definition, ERuleElement::sequence, sequence);
    const bool hasThreshold = findChild(definition, ERuleElement::threshold, threshold);
    if (!hasSequence && !hasThreshold) {
        return boost::blank();
    }
    // Both forms describe when an incident is reported, so they are refused for a rule whose final
    // action set lacks ReportIncident.
    if ((actions & action::ReportIncident) == 0) {
        appendLoaderError(errors, 0, 216, std::string("ReportIncident"));
        return boost::blank();
    }
    try {
        // A sequence takes precedence: when both elements are present the threshold is not read.
        if (hasSequence) {
            const auto count = static_cast<std::int32_t>(readCountAttribute(sequence));
            const std::uint64_t maxSpan = readDurationAttribute(sequence, "maxSpan");
            return hvr::sequence::SequenceRuleDefinition(count, maxSpan,
                                                         readAggregateOnList(sequence));
        }
        const auto count = static_cast<std::int32_t>(readCountAttribute(threshold));
        const std::uint64_t interval = readDurationAttribute(threshold, "interval");
        const hvr::threshold::Cardinality cardinality = readCardinality(threshold);
        return hvr::threshold::ThresholdRuleDefinition(count, interval,
                                                       readAggregateOnList(threshold), cardinality);
    } catch (const utils::xml::ParsingError& e) {
        errors.push_back(errorFromParsingError(e));
        return boost::blank();
    }
}

// The attributes permitted for the element. An empty result means that none are, which is also the
// answer for ERuleElement::unknown.
std::vector<ERuleAttribute> allowedAttributes(ERuleElement element) {
    for (const AllowedAttributes& entry : kAllowedAttributes) {
        if (entry.element == element) {
            return {entry.attributes.begin(),
                    entry.attributes.begin() + static_cast<std::ptrdiff_t>(entry.count)};
        }
    }
    return {};
}

namespace {

// The elements a definition puts around its outermost operator (definition, operations,
// operation, ...), on top of the operators' own nesting.
constexpr std::size_t kRuleFrameDepth = 4;

// Checks one node and then, depth first, its children, stopping at the first problem. `error` may
// be null when only the verdict matters. `depth` is 0 for the node the check started from.
bool validateRuleMarkupAt(const pugi::xml_node& node, utils::ErrorInfo* error, std::size_t depth) {
    const std::string nodeName = node.name();
    const ERuleElement element = elementFromName(nodeName);
    const bool unknown = element == ERuleElement::unknown;
    // Always returns false, so a check can report and leave in one statement.
    const auto fail = [&](LocalizedString message) {
        if (error != nullptr) {
            fillErrorInfo(*error, node, std::move(message));
        }
        return false;
    };
    const bool hasAttributes = static_cast<bool>(node.first_attribute());
    if (hasAttributes) {
        const std::vector<ERuleAttribute> allowed = allowedAttributes(element);
        if (allowed.empty()) {
            return fail(makeLocalizedMessage(262, nodeName));
        }
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            const bool known = std::any_of(allowed.begin(), allowed.end(), [&](ERuleAttribute a) {
                return tutils::ascii_equal_nocase(attribute.name(), attributeName(a));
            });
            if (!known) {
                LocalizedString message;
                addLocalizedMessage(message, 269, nodeName, std::string(attribute.name()));
                return fail(std::move(message));
            }
        }
    }
    // Text may only stand alone: an element with text must have neither attributes nor a child
    // element in first place.
    if (!trimmedElementText(node).empty() && (hasAttributes || firstChildIsElement(node))) {
        return fail(makeLocalizedMessage(263, nodeName));
    }
    // A leaf ends the recursion. The unknown-name error can only arise for the starting node,
    // since the loop below refuses children with unknown names before it descends.
    if (!firstChildIsElement(node)) {
        return unknown ? fail(makeLocalizedMessage(240, nodeName)) : true;
    }
    for (const pugi::xml_node& child : node.children()) {
        if (utils::xml::isComment(child)) {
            continue;
        }
        if (elementFromName(child.name()) == ERuleElement::unknown) {
            LocalizedString message;
            addLocalizedMessage(message, 232, std::string(child.name()), nodeName);
            return fail(std::move(message));
        }
        // The limit is tested before descending, so the recursion, and with it the stack use,
        // stays bounded for deeply nested input. The error names the child that goes too deep,
        // which is why `fail`, tied to the current node, is not used.
        if (depth + 1 > kMaxOperatorNesting + kRuleFrameDepth) {
            if (error != nullptr) {
                fillErrorInfo(*error, child,
                              makeLocalizedMessage(347, std::to_string(kMaxOperatorNesting)));
            }
            return false;
        }
        if (!validateRuleMarkupAt(child, error, depth + 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool validateRuleMarkup(const pugi::xml_node& node, utils::ErrorInfo* error) {
    return validateRuleMarkupAt(node, error, 0);
}

// Replaces both position and message, so whatever `error` held before is lost. An empty node gives
// position 0.
void fillErrorInfo(utils::ErrorInfo& error, const pugi::xml_node& node, LocalizedString messages) {
    error.position = node ? utils::xml::nodeOffset(node) : 0;
    error.message = std::move(messages);
}

void trimTrailingBlanks(std::wstring& text) {
    // Line feeds and carriage returns are not removed, so a text ending in one keeps it together
    // with the blanks in front of it.
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\0')) {
        text.pop_back();
    }
}

}  // namespace rules
