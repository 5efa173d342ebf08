/*
 * Wraps an engine so that a test can load rules and exclusions from XML text in one call each.
 * Both calls return a gtest assertion result, so a load that fails reports the XML together with
 * the engine's message.
 */
#pragma once
// An engine over the process and DNS providers, logging to a recording sink, that keeps the
// documents of the rules it loaded: the evaluator tests that compare whole runs load hundreds
// of generated rules into one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "rules/engine/RulesEngine.h"
#include "rules/providers/PropertyProviders.h"
#include "support/MockReporting.h"

namespace rules {

// The engine receives a pointer to the reporting sink, so the sink is declared first and is
// destroyed after the engine.
struct ProcessAndDnsEngine {
    RecordingReporting reporting;
    std::unique_ptr<IEngine> engine;
    // Held by pointer so that growth of the vector does not move a document whose nodes were
    // handed to the engine.
    std::vector<std::unique_ptr<utils::xml::Document>> documents;

    ProcessAndDnsEngine() {
        std::vector<std::unique_ptr<IPropertiesProvider>> providers;
        providers.push_back(createProcessInfoProvider());
        providers.push_back(createDnsInfoProvider());
        engine = createRulesEngine(&reporting, nullptr, nullptr, nullptr, std::move(providers));
    }
    ::testing::AssertionResult addRule(std::int32_t id, const std::string& xml) {
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        RuleMetadata metadata;
        utils::ErrorInfo error;
        if (!engine->addRuleFromXml(metadata, documents.back()->document_element(), id, id,
                                    RuleGuidSet(), error, true, std::nullopt, std::nullopt)) {
            return ::testing::AssertionFailure() << xml << ": " << error.message.defaultText();
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult addExclusion(std::int32_t id, std::int32_t ruleId,
                                            const std::string& xml, bool enabled = true) {
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        RuleMetadata metadata;
        utils::ErrorInfo error;
        // The attachment is tried once the exclusion itself has loaded. It is given no error
        // object, so the message shown comes from the load step.
        if (!engine->addExclusionFromXml(metadata, documents.back()->document_element(), id, error,
                                         enabled) ||
            !engine->attachExclusions(ruleId, {id})) {
            return ::testing::AssertionFailure() << xml << ": " << error.message.defaultText();
        }
        return ::testing::AssertionSuccess();
    }
};

}  // namespace rules
