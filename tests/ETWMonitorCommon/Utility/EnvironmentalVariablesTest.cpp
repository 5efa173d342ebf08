#include "ETWMonitorCommon/Utility/EnvironmentalVariables.h"

#include <gtest/gtest.h>

#include "support/FakeEnvironment.h"
#include "support/ScopedEnvironment.h"

namespace {

TEST(EnvironmentalVariables, VariableNames) {
    struct Case {
        const wchar_t* path;
        const char* name;
    };
    const Case cases[] = {
        {L"Agent.LogToFile", "HV_Agent_LogToFile"},
        {L"agent.logtofile", "HV_agent_logtofile"},
        {L"A.B.C", "HV_A_B_C"},
        {L"Agent.Cl\u00e9", "HV_Agent_Cl*"},
        {L"X.\U0001F600", "HV_X_*"},
        {L"", "HV_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EnvironmentalVariables::makeVariableName(c.path), c.name);
    }
}

TEST(EnvironmentalVariables, OverrideFromProcessEnvironment) {
    test_support::ScopedEnvironment env;
    env.set("HV_Agent_LogToFile", " 1 \xC3\xA9");
    const IEnvironmentalVariables& process = *processEnvironmentalVariables();
    // Handed out exactly as the environment holds it.
    EXPECT_EQ(EnvironmentalVariables::getOverride(process, L"Agent.LogToFile"),
              std::optional<std::string>(" 1 \xC3\xA9"));
    EXPECT_FALSE(EnvironmentalVariables::getOverride(process, L"agent.logtofile"));
    env.set("HV_Agent_LogToFile", "");
    EXPECT_FALSE(EnvironmentalVariables::getOverride(process, L"Agent.LogToFile"));
    env.set("HV_Agent_LogToFile", std::nullopt);
    EXPECT_FALSE(EnvironmentalVariables::getOverride(process, L"Agent.LogToFile"));
    EXPECT_TRUE(EnvironmentalVariables::getSectionOverrides(process, L"Agent").empty());
}

TEST(EnvironmentalVariables, SectionEntriesNeedExactlyOneEqualsSign) {
    FakeEnvironment source;
    source.sections[L"HV_Sec"] = {L"a=1", L"b=2=3", L"c", L"=x", L"d="};
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    EXPECT_EQ(EnvironmentalVariables::getSectionOverrides(source, L"Sec"),
              (Pairs{{L"a", L"1"}, {L"", L"x"}, {L"d", L""}}));
}

}  // namespace
