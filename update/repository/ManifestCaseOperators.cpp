#include "update/repository/ManifestCaseOperators.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "libwardhook/tutils/TextCase.h"

namespace {

// How one kind of condition element and its operand are read and ordered. Orderings are
// written with `less` only, so that doubles keep their partial order: "ge" is "not less",
// "le" is "not greater", and a NaN operand read from a text fails "eq" but passes "ge".
struct TextOperand {
    using type = norvjson::string;
    static type read(const norvjson::value& value) { return value.get_string(""); }
    static bool less(const type& first, const type& second) {
        return tutils::ascii_strcasecmp(first.c_str(""), second.c_str("")) < 0;
    }
    static bool equal(const type& first, const type& second) {
        return tutils::ascii_strcasecmp(first.c_str(""), second.c_str("")) == 0;
    }
};

struct IntegerOperand {
    using type = std::int64_t;
    static type read(const norvjson::value& value) { return value.get_int64(0); }
    static bool less(type first, type second) { return first < second; }
    static bool equal(type first, type second) { return first == second; }
};

struct FloatingOperand {
    using type = double;
    static type read(const norvjson::value& value) { return value.get_double(0.0); }
    static bool less(type first, type second) { return first < second; }
    static bool equal(type first, type second) { return first == second; }
};

struct BooleanOperand {
    using type = bool;
    static type read(const norvjson::value& value) { return value.get_bool(false); }
    static bool less(type first, type second) { return !first && second; }
    static bool equal(type first, type second) { return first == second; }
};

using CaseTest = bool (*)(const norvjson::value& element, const norvjson::value& operand);

template <typename K>
bool caseEq(const norvjson::value& element, const norvjson::value& operand) {
    return K::equal(K::read(element), K::read(operand));
}
template <typename K>
bool caseNe(const norvjson::value& element, const norvjson::value& operand) {
    return !caseEq<K>(element, operand);
}
template <typename K>
bool caseGt(const norvjson::value& element, const norvjson::value& operand) {
    return K::less(K::read(operand), K::read(element));
}
template <typename K>
bool caseGe(const norvjson::value& element, const norvjson::value& operand) {
    return !K::less(K::read(element), K::read(operand));
}
template <typename K>
bool caseLt(const norvjson::value& element, const norvjson::value& operand) {
    return K::less(K::read(element), K::read(operand));
}
template <typename K>
bool caseLe(const norvjson::value& element, const norvjson::value& operand) {
    return !K::less(K::read(operand), K::read(element));
}
// Both bounds inclusive; the high bound is read only when the element reached the low one.
template <typename K>
bool caseInRange(const norvjson::value& element, const norvjson::value& operand) {
    if (!operand.is_array() || operand.size() != 2) {
        return false;
    }
    const auto read = K::read(element);
    return !K::less(read, K::read(operand.at(0))) && !K::less(K::read(operand.at(1)), read);
}
template <typename K>
bool caseNotInRange(const norvjson::value& element, const norvjson::value& operand) {
    return !caseInRange<K>(element, operand);
}
// The elements of an array operand or the member values of an object operand.
template <typename K>
bool caseInSet(const norvjson::value& element, const norvjson::value& operand) {
    const auto read = K::read(element);
    for (const norvjson::value& candidate : operand) {
        if (K::equal(read, K::read(candidate))) {
            return true;
        }
    }
    return false;
}
template <typename K>
bool caseNotInSet(const norvjson::value& element, const norvjson::value& operand) {
    return !caseInSet<K>(element, operand);
}

bool caseStartsWith(const norvjson::value& element, const norvjson::value& operand) {
    const norvjson::string text = element.get_string("");
    const norvjson::string prefix = operand.get_string("");
    const char* head = prefix.c_str("");
    return tutils::ascii_strncasecmp(text.c_str(""), head, std::strlen(head)) == 0;
}
bool caseEndsWith(const norvjson::value& element, const norvjson::value& operand) {
    const norvjson::string text = element.get_string("");
    const norvjson::string suffix = operand.get_string("");
    const char* whole = text.c_str("");
    const char* tail = suffix.c_str("");
    const std::size_t length = std::strlen(whole);
    const std::size_t tailLength = std::strlen(tail);
    return length >= tailLength && tutils::ascii_strcasecmp(whole + length - tailLength, tail) == 0;
}
bool caseContains(const norvjson::value& element, const norvjson::value& operand) {
    const norvjson::string text = element.get_string("");
    const norvjson::string part = operand.get_string("");
    return strcasestr(text.c_str(""), part.c_str("")) != nullptr;
}
bool caseNotContains(const norvjson::value& element, const norvjson::value& operand) {
    return !caseContains(element, operand);
}
bool casePasses(const norvjson::value&, const norvjson::value&) {
    return true;
}
bool caseFails(const norvjson::value&, const norvjson::value&) {
    return false;
}

// Columns: the element kinds that operators apply to.
enum CaseElementKind { kCaseText, kCaseInteger, kCaseFloating, kCaseBoolean, kCaseNull };
constexpr std::size_t kCaseElementKinds = 5;

struct CaseOperatorRow {
    std::string_view name;
    std::array<CaseTest, kCaseElementKinds> byKind;
};

#define CASE_ORDERED(name, test)                                                                  \
    {                                                                                             \
        name, {                                                                                   \
            test<TextOperand>, test<IntegerOperand>, test<FloatingOperand>, test<BooleanOperand>, \
                casePasses                                                                        \
        }                                                                                         \
    }

// Operator x element kind. Text-only operators fail on the other kinds, and "not_contains"
// passes there; a null element passes everything.
constexpr CaseOperatorRow kCaseOperators[] = {
    CASE_ORDERED("eq", caseEq),
    CASE_ORDERED("ne", caseNe),
    CASE_ORDERED("gt", caseGt),
    CASE_ORDERED("ge", caseGe),
    CASE_ORDERED("lt", caseLt),
    CASE_ORDERED("le", caseLe),
    {"starts_with", {caseStartsWith, caseFails, caseFails, caseFails, casePasses}},
    {"ends_with", {caseEndsWith, caseFails, caseFails, caseFails, casePasses}},
    {"contains", {caseContains, caseFails, caseFails, caseFails, casePasses}},
    {"not_contains", {caseNotContains, casePasses, casePasses, casePasses, casePasses}},
    CASE_ORDERED("in_range", caseInRange),
    CASE_ORDERED("not_in_range", caseNotInRange),
    CASE_ORDERED("in_set", caseInSet),
    CASE_ORDERED("not_in_set", caseNotInSet),
};

#undef CASE_ORDERED

const CaseOperatorRow* findCaseOperatorRow(std::string_view name) {
    for (const CaseOperatorRow& row : kCaseOperators) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

std::string_view findCaseOperator(const norvjson::value& caseNode) {
    if (!caseNode.is_object()) {
        return {};
    }
    const std::uint32_t members = caseNode.size();
    for (std::uint32_t i = 0; i < members; ++i) {
        const norvjson::string key = caseNode.key_at(i).get_string("");
        if (const CaseOperatorRow* row = findCaseOperatorRow(key.view())) {
            return row->name;
        }
    }
    return {};
}

bool evaluateCaseOperator(const norvjson::value& element, const norvjson::value& caseNode,
                          std::string_view name) {
    const CaseOperatorRow* row = findCaseOperatorRow(name);
    if (row == nullptr) {
        return false;
    }
    CaseElementKind kind;
    switch (element.type()) {
        case norvjson::node_string:
            kind = kCaseText;
            break;
        case norvjson::node_int:
            kind = kCaseInteger;
            break;
        case norvjson::node_double:
            kind = kCaseFloating;
            break;
        case norvjson::node_bool:
            kind = kCaseBoolean;
            break;
        case norvjson::node_null:
            kind = kCaseNull;
            break;
        default:
            return false;
    }
    return row->byKind[kind](element, caseNode[norvjson::value(row->name.data())]);
}
