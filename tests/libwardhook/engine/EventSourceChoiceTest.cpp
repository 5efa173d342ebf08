/*
 * Pins down how the engine picks its source of events, from the pure decision up to a real start.
 * The first test feeds hand-built facts to the chooser, the second takes the facts from the probe,
 * and the third runs an engine whose choice comes out empty. The simulated OS release is state
 * shared by the process, so tests that depend on it set it themselves. The last test covers the
 * option store alone.
 */
#include "libwardhook/engine/EventSourceChoice.h"

#include <gtest/gtest.h>

#include "libwardhook/engine/HipsImplementation.h"
#include "platform/sysctl/sysctl_control.h"

namespace macOS_hips {
namespace {

using Version = std::optional<std::pair<std::int32_t, std::int32_t>>;

TEST(EventSourceChoice, FollowsReleaseOptionsAndPresentFunctions) {
    struct Case {
        // Empty stands for a release that could not be read, which yields no source even when an
        // option asks for one.
        Version version;
        bool use_es;
        bool use_audit;
        bool es_present;
        bool audit_present;
        SourceKind expected;
    };
    const auto ES = SourceKind::EndpointSecurity;
    const auto AUDIT = SourceKind::AuditPipe;
    const auto NONE = SourceKind::None;
    const Case cases[] = {
        // Nothing asked for: EndpointSecurity only from 26 on, the audit pipe below.
        {{{26, 0}}, false, false, true, true, ES},
        {{{25, 9}}, false, false, true, true, AUDIT},
        {{{19, 0}}, false, false, true, true, AUDIT},
        {{{26, 0}}, false, false, false, true, AUDIT},
        {{{26, 0}}, false, false, false, false, NONE},
        {{{19, 0}}, false, false, true, false, NONE},
        // EndpointSecurity asked for: from 19 on, never falling back to the audit pipe.
        {{{19, 0}}, true, false, true, true, ES},
        {{{18, 7}}, true, false, true, true, NONE},
        {{{24, 0}}, true, false, false, true, NONE},
        {{{24, 0}}, true, true, true, true, ES},
        // The audit pipe asked for: chosen even where EndpointSecurity is offered.
        {{{26, 0}}, false, true, true, true, AUDIT},
        {{{26, 0}}, false, true, true, false, NONE},
        {{{10, 0}}, false, true, false, true, AUDIT},
        // No readable release: nothing at all.
        {std::nullopt, false, false, true, true, NONE},
        {std::nullopt, true, false, true, true, NONE},
        {std::nullopt, false, true, true, true, NONE},
    };
    for (const auto& c : cases) {
        const SystemFacts facts{c.version, c.es_present, c.audit_present};
        // All rows share this one expectation, so the message carries the row's inputs; -1 is
        // printed for an unreadable release.
        EXPECT_EQ(choose_event_source(facts, c.use_es, c.use_audit), c.expected)
            << (c.version ? c.version->first : -1) << " es=" << c.use_es << " audit=" << c.use_audit
            << " es_present=" << c.es_present << " audit_present=" << c.audit_present;
    }
}

TEST(EventSourceChoice, StandInOffersBothFunctionsAndADarwinRelease) {
    // Clears any override before the probe. The last check then needs the default release to be 26
    // or later, because no option is set.
    platform_control::setOsRelease(std::nullopt);
    const SystemFacts facts = probe_system();
    EXPECT_TRUE(facts.endpoint_security_present);
    EXPECT_TRUE(facts.audit_pipe_present);
    ASSERT_TRUE(facts.version);
    EXPECT_EQ(choose_event_source(facts, false, false), SourceKind::EndpointSecurity);
}

// An old release with EndpointSecurity asked for: start fails before anything is reported.
TEST(EventSourceChoice, StartFailsWithoutASource) {
    // The destructor also runs when an ASSERT leaves the test early, so 18.7.0 cannot leak into
    // later tests.
    struct Reset {
        ~Reset() { platform_control::setOsRelease(std::nullopt); }
    } reset;
    platform_control::setOsRelease("18.7.0");
    // Declared before the engine, so the counter its callback writes to outlives it.
    int packets = 0;
    HipsImplementation engine(
        nullptr, [](const void*, std::uint64_t, void* context) { ++*static_cast<int*>(context); },
        &packets);
    // With 18 below the minimum of 19, asking for EndpointSecurity leaves no source, as in the
    // 18.7 row of the table.
    ASSERT_TRUE(engine.set_bool_option(unixhips::UseEndpointSecurity, true));
    EXPECT_FALSE(engine.start());
    EXPECT_EQ(packets, 0);
    EXPECT_FALSE(engine.serialize_start());
}

TEST(Configuration, HoldsExactlyTheFourOptions) {
    Configuration configuration;
    EXPECT_TRUE(configuration.get_bool_option(unixhips::ComputeSha1));
    EXPECT_FALSE(configuration.get_bool_option(unixhips::ComputeSha256));
    EXPECT_FALSE(configuration.get_bool_option(unixhips::UseEndpointSecurity));
    EXPECT_FALSE(configuration.get_bool_option(unixhips::UseAuditPipe));
    // 0 and 5 lie outside the accepted ids and are refused.
    EXPECT_FALSE(configuration.set_bool_option(0, true));
    EXPECT_FALSE(configuration.set_bool_option(5, true));
    // An unknown id reads as false, just like an option that is off; only the setter's result
    // tells them apart.
    EXPECT_FALSE(configuration.get_bool_option(5));
    EXPECT_TRUE(configuration.set_bool_option(unixhips::ComputeSha256, true));
    EXPECT_TRUE(configuration.get_bool_option(unixhips::ComputeSha256));
}

}  // namespace
}  // namespace macOS_hips
