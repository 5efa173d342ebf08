#include "server/access/AuditMessages.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zoa::AuditOperation;
using zoa::ComponentType;

TEST(AuditMessage, TextsOfOperations) {
    struct Case {
        AuditOperation operation;
        std::int64_t objectCode;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{3, 0, {{"Rule", "a$b\\c"}}}, 0x26110005, R"(ukt(638648326;$$Rule$$=$$"a\$b\\c"$$))"},
        // Parameters go in the message's order; the first pair of a name counts.
        {{26, 0, {{"State", "paused"}, {"Task", "t1"}, {"Task", "t2"}}},
         0x26110038,
         R"(ukt(638648379;$$Task$$=$$"t1"$$;$$State$$=$$"paused"$$))"},
        {{46, 0, {{"Incident", "I"}, {"ObjectName", "n\"m"}, {"ObjectType", "T"}, {"Other", "x"}}},
         0x07100000000004db,
         R"(ukt(638648404;$$ObjectType$$=$$"T"$$;$$ObjectName$$=$$"n"m"$$;$$Incident$$=$$"I"$$))"},
        // Scope 1 of the remediations and the server settings names the whole resource.
        {{23, 1, {}}, 0x26110024, R"(ukt(638648382;$$Resource$$=$$"Remediations"$$))"},
        {{23, 1, {{"Remediation", "r"}}},
         0x26110024,
         R"(ukt(638648382;$$Resource$$=$$"Remediations"$$))"},
        {{34, 1, {{"Setting", ""}}},
         0x26110020,
         R"(ukt(638648382;$$Resource$$=$$"Server Settings"$$))"},
        {{34, 1, {{"Setting", "s"}}}, 0x26110020, R"(ukt(638648353;$$Setting$$=$$"s"$$))"},
        // Otherwise an incomplete message falls back to the generic one, dropping what was written.
        {{23, 0, {}}, 0x26110024, "ukt(638648367)"},
        {{26, 0, {{"Task", "t1"}, {"State", ""}}}, 0x26110038, "ukt(638648367)"},
        {{3, 1, {{"rule", "lower-case name"}}}, 0x26110005, "ukt(638648367)"},
        {{0, 1, {{"Rule", "r"}}}, -1, ""},
    };
    for (const Case& c : cases) {
        const zoa::AuditMessage message = zoa::makeAuditMessage(c.operation);
        EXPECT_EQ(message.objectCode, c.objectCode) << c.operation.operation;
        EXPECT_EQ(message.text, c.text) << c.operation.operation;
    }
    EXPECT_NO_THROW(zoa::makeAuditMessage({63, 0, {}}));
    for (const std::uint32_t outside : {64U, 1000U, 0xffffffffU}) {
        EXPECT_THROW(zoa::makeAuditMessage({outside, 0, {}}), std::out_of_range) << outside;
    }
}

TEST(ComponentTypes, NamesAndParsing) {
    const std::vector<std::pair<ComponentType, const char*>> names = {
        {ComponentType::Unknown, "Unknown"},
        {ComponentType::Agent, "Agent"},
        {ComponentType::Proxy, "Proxy"},
        {ComponentType::Server, "Server"},
        {ComponentType::Console, "Console"},
        {ComponentType::Pellimar, "Pellimar"},
        {ComponentType::Corvane, "Corvane"},
        {ComponentType::NorvTarvikServer, "Norv Tarvik Server"},
        {ComponentType::NorvTarvikConsole, "Norv Tarvik Console"},
    };
    for (const auto& [type, name] : names) {
        EXPECT_EQ(zoa::componentTypeName(type), name);
        EXPECT_EQ(zoa::parseComponentType(name), type) << name;
    }
    for (const int outside : {-1, 9, 100}) {
        EXPECT_THROW(zoa::componentTypeName(static_cast<ComponentType>(outside)),
                     std::out_of_range);
    }

    const std::vector<std::pair<const char*, ComponentType>> parsed = {
        {"AGENT", ComponentType::Agent},
        {"halvik console", ComponentType::NorvTarvikConsole},
        {"HALVIK Server", ComponentType::NorvTarvikServer},
        {"norv tarvik server", ComponentType::NorvTarvikServer},
        {"Agent ", ComponentType::Unknown},
        {"", ComponentType::Unknown},
        {"Halvik", ComponentType::Unknown},
    };
    for (const auto& [text, type] : parsed) {
        EXPECT_EQ(zoa::parseComponentType(text), type) << text;
    }
    EXPECT_EQ(zoa::legacyComponentTypeName(ComponentType::NorvTarvikServer), "Halvik Server");
    EXPECT_EQ(zoa::legacyComponentTypeName(ComponentType::NorvTarvikConsole), "Halvik Console");
    EXPECT_EQ(zoa::legacyComponentTypeName(ComponentType::Server), std::nullopt);
}

TEST(ConsoleCodes, LinksStatesAndCodePositions) {
    EXPECT_EQ(zoa::timelineLink("https://console/incidents", 4294967295U),
              "https://console/incidents/4294967295/timeline");
    EXPECT_EQ(zoa::computersLink("", 7), "/7/computers");

    const std::vector<
        std::pair<std::pair<std::int32_t, std::int32_t>, std::pair<std::int64_t, std::int32_t>>>
        states = {
            {{5, 0}, {0x071000000000045f, 1}},  {{0, 1}, {0x0710000000000461, 4}},
            {{1, 7}, {0x0710000000000461, 4}},  {{0, 7}, {0x0710000000000460, 4}},
            {{1, -1}, {0x0710000000000461, 4}},
        };
    for (const auto& [state, code] : states) {
        EXPECT_EQ(zoa::stateCode(state), code) << state.first << ',' << state.second;
    }
    for (const auto& [level, expected] : std::vector<std::pair<std::int32_t, bool>>{
             {1, true}, {4, true}, {0, false}, {2, false}, {-4, false}}) {
        EXPECT_EQ(zoa::isLevelOneOrFour(level), expected) << level;
    }

    EXPECT_EQ(zoa::indexOfCode(0x0710000000000765), 0);
    EXPECT_EQ(zoa::indexOfCode(0x0710000000000767), 2);
    EXPECT_EQ(zoa::indexOfCode(0x071000000000077c), 4);
    EXPECT_EQ(zoa::indexOfCode(0x0710000000000769), 0);

    struct VariantCase {
        std::int64_t code;
        std::int32_t variant;
        std::int32_t index;
    };
    for (const VariantCase& c : std::vector<VariantCase>{
             {0x071000000000082e, 1, 1},
             {0x0710000000000821, 1, 7},
             {0x0710000000000a51, 1, 0},
             {0x0710000000000a51, 2, 1},
             {0x0710000000000a4c, 0, 7},
             {0x071000000000082e, 0, 0},
             {0, 1, 0},
         }) {
        EXPECT_EQ(zoa::indexOfVariantCode(c.code, c.variant), c.index)
            << std::hex << c.code << ' ' << c.variant;
    }
}

}  // namespace
