/*
 * Checks three pieces of rule loading against expected values: the table from operation types to
 * opcodes, the pattern that finds a rule's name, and the filter that decides whether a rule is
 * loaded. The table and filter tests compare with literals written here. The pattern test instead
 * runs an equivalent expression in Python and compares group 1 text by text, so it needs a working
 * interpreter.
 */
#include "rules/engine/RuleDocumentStatics.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "rules/engine/RuleLoadingFilter.h"
#include "support/PythonOracle.h"

namespace {

using namespace rules;

// The first operation type holding `opcode`; 50 (NoOperation) when none does.
int firstOperationTypeOf(std::uint8_t opcode) {
    // Ids are tried in ascending order, so the lowest id wins when several types share an opcode.
    // Opcode 1 is also listed under type 47, yet the answer is 11.
    for (int id = 0; id < kOperationTypeCount; ++id) {
        for (const std::uint8_t code :
             operationTypeOpcodeTable[static_cast<std::size_t>(id)].opcodes()) {
            if (code == opcode) {
                return id;
            }
        }
    }
    return 50;
}

TEST(OperationTypeOpcodes, Lookups) {
    EXPECT_EQ(firstOperationTypeOf(1), 11);
    EXPECT_EQ(firstOperationTypeOf(4), 48);
    EXPECT_EQ(firstOperationTypeOf(14), 14);
    EXPECT_EQ(firstOperationTypeOf(3), 50);
    EXPECT_EQ(firstOperationTypeOf(91), 45);
    // These entries hold no opcodes, so a result of 50 from the lookup above can come from its
    // fallback alone.
    for (const int empty : {46, 49, 50}) {
        EXPECT_TRUE(operationTypeOpcodeTable[static_cast<std::size_t>(empty)].opcodes().empty());
    }
    // Copied to a vector so that the comparison covers order and length as well as membership.
    const std::vector<std::uint8_t> process(operationTypeOpcodeTable[47].opcodes().begin(),
                                            operationTypeOpcodeTable[47].opcodes().end());
    EXPECT_EQ(process, (std::vector<std::uint8_t>{1, 203, 6, 201}));
    EXPECT_EQ(operationTypeOpcodeTable[13].name, "LoadDLL");
    const std::vector<std::uint8_t> dll(operationTypeOpcodeTable[13].opcodes().begin(),
                                        operationTypeOpcodeTable[13].opcodes().end());
    EXPECT_EQ(dll, (std::vector<std::uint8_t>{52, 51, 53}));
}

// The same expression in python's re with IGNORECASE and DOTALL gives the same group 1.
TEST(RuleNamePattern, MatchesAsPythonDoes) {
    const std::vector<std::string> texts = {
        "<rule><NAME>  <![CDATA[Cdata name]]>\n </Name></rule>",
        "<rule><name>Plain name</name></rule>",
        "<rule><name></name></rule>",
        "<name>first</name><name>second</name>",
        "<name>line one\nline two</name>",
        "<name>Ünïcödé</name>",
        "<name>unclosed",
    };
    // The doubled backslashes reach Python as single ones inside its raw string. The script stays
    // open at the list of inputs until the loop below has filled it.
    std::string script =
        "import binascii, re\n"
        "pattern = re.compile(r'<name>\\s*(?:<!\\[CDATA\\[)?(.*?)(?:\\]\\]>)?\\s*</name>', "
        "re.I | re.S)\n"
        "for hexed in [";
    // Hex keeps quotes, line breaks and non-ASCII letters out of the script. Python accepts the
    // comma left after the last item.
    for (const std::string& text : texts) {
        script += fmt::format("'{}',", test_support::hexOf(text));
    }
    script +=
        "]:\n"
        "    m = pattern.search(binascii.unhexlify(hexed).decode('utf-8'))\n"
        "    print(binascii.hexlify(m.group(1).encode('utf-8')).decode() if m else '-')\n";
    const std::vector<std::string> expected =
        test_support::splitLines(test_support::runPython(script));
    // Guards the indexing of expected below. An empty name still has to count as a line of its
    // own.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::wstring text = utils::utf8ToWide(texts[i]);
        boost::wsmatch match;
        // A dash is not a hex digit, so no match stays distinct from an empty name, which gives an
        // empty string.
        std::string found = "-";
        if (boost::regex_search(text, match, ruleNamePattern)) {
            found = test_support::hexOf(utils::wideToUtf8(match.str(1)));
        }
        EXPECT_EQ(found, expected[i]) << texts[i];
    }
}

TEST(RuleLoadingFilter, TruthTable) {
    struct FilterCase {
        std::uint32_t mask;
        bool storeForDisabled;
        RuleActionTypes actions;
        bool enabled;
        bool expected;
    };
    using namespace rules::action;
    // Rows differ in few fields to isolate one influence each: an enabled rule with DropEvent
    // alone is refused under mask 0x7fff but loaded under mask 0, and a disabled StoreEvent rule
    // under 0x7fff follows storeForDisabled.
    const std::vector<FilterCase> cases = {
        {0x7fff, true, DropEvent, true, false},
        {0xffffffff, true, DropEvent, false, false},
        {0x7fff, true, DropEvent | StoreEvent, true, true},
        {0x7fff, true, StoreEvent, false, true},
        {0x7fff, false, StoreEvent | TriggerDetection, false, false},
        {0x7fff, true, TriggerDetection, false, false},
        {0xffffffff, false, TriggerDetection, true, true},
        {0, true, StoreEvent, true, false},
        {0, true, StoreEvent | TriggerDetection, true, true},
        {0, true, TriggerDetection, false, false},
        {0, true, DropEvent, true, true},
        {EventFilterFlags::kDns, false, 0, false, true},
        {EventFilterFlags::kDns, false, StoreEvent, true, true},
    };
    for (const FilterCase& c : cases) {
        const RuleLoadingFilter filter(EventFilterFlags(c.mask), c.storeForDisabled);
        EXPECT_EQ(filter.shouldLoadRule(c.actions, c.enabled), c.expected)
            << std::hex << c.mask << " " << c.actions << " " << c.enabled;
    }
}

}  // namespace
