/*
 * Checks which log messages reach a sink and what text they carry. Messages go through the
 * logFormatted overloads for plain text, exceptions, error codes and errno-style results, and a
 * recording sink keeps each one it accepts as a pair of level and text. The forwarder tests cover
 * how one report is spread over several owned sinks, each with its own level, and in which order
 * those sinks are destroyed.
 */
#include "ETWMonitorCommon/Utility/IReporting.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <boost/asio/ssl/error.hpp>

#include "support/MockReporting.h"

namespace {

// The threshold is inclusive: ReportingLevelError is 2, so of the levels 0 to 4 the three from 2
// upwards are kept.
TEST(IReporting, SinkPassesLevelsAtOrAboveItsOwn) {
    RecordingReporting sink(ReportingLevelError);
    for (int level = 0; level <= 4; ++level) {
        logFormatted(&sink, level, "level {}", level);
    }
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_EQ(sink.lines[0], (RecordingReporting::Line{2, "level 2"}));
    EXPECT_EQ(sink.lines[2], (RecordingReporting::Line{4, "level 4"}));
}

// The counter is held by pointer, so formatting a const object or a copy of it still counts in the
// test's own variable.
struct Counting {
    int* calls;
};

}  // namespace

// The specialization has to stand in a namespace that encloses fmt, so the unnamed namespace is
// closed before it and reopened after it. It must also come before the first call that formats a
// Counting.
template <>
struct fmt::formatter<Counting> : fmt::formatter<int> {
    auto format(const Counting& c, format_context& ctx) const {
        return fmt::formatter<int>::format(++*c.calls, ctx);
    }
};

namespace {

// The level has to be checked before any argument is formatted, in all three overloads used here.
// The last call, at an enabled level, shows that the counter does move when formatting happens.
TEST(IReporting, DisabledLevelDoesNotFormat) {
    RecordingReporting sink(ReportingLevelCritical);
    int calls = 0;
    logFormatted(&sink, ReportingLevelInfo, "{}", Counting{&calls});
    logFormatted(&sink, std::runtime_error("x"), ReportingLevelInfo, "{}", Counting{&calls});
    logFormatted(&sink, boost::system::error_code(5, boost::system::system_category()),
                 ReportingLevelInfo, "{}", Counting{&calls});
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(sink.lines.empty());
    logFormatted(&sink, ReportingLevelCritical, "{}", Counting{&calls});
    EXPECT_EQ(calls, 1);
}

TEST(IReporting, LongMessageArrivesWhole) {
    RecordingReporting sink(ReportingLevelDebug);
    // The finished text has 5002 characters, so a fixed buffer of a smaller size would show up as
    // a cut message.
    const std::string big(5000, 'x');
    logFormatted(&sink, ReportingLevelInfo, "a{}b", big);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].second, "a" + big + "b");
}

TEST(IReporting, LiteralBracesAreWrittenDoubled) {
    RecordingReporting sink(ReportingLevelDebug);
    // The text goes through the formatter even when there are no arguments, so a message with
    // literal braces has to double them.
    logFormatted(&sink, ReportingLevelInfo, "{{json}}");
    EXPECT_EQ(sink.lines.at(0).second, "{json}");
}

TEST(IReporting, ExceptionForm) {
    RecordingReporting sink(ReportingLevelDebug);
    logFormatted(&sink, std::runtime_error("boom"), ReportingLevelError, "Failed {}.", 7);
    // The exception text is joined on with ". ", so a format string that already ends in a full
    // stop produces two of them.
    EXPECT_EQ(sink.lines.at(0), (RecordingReporting::Line{2, "Failed 7.. boom"}));
}

// An error category without any text, used to reach the case where only the number can be logged.
class EmptyMessageCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "empty"; }
    std::string message(int) const override { return {}; }
};

TEST(IReporting, ErrorCodeForms) {
    RecordingReporting sink(ReportingLevelDebug);
    const boost::system::error_code enoent(ENOENT, boost::system::system_category());
    logFormatted(&sink, enoent, ReportingLevelError, "open {}", "f");
    // The system's wording differs between platforms, so it is taken from the error code itself
    // instead of being written out.
    EXPECT_EQ(sink.lines.at(0).second, fmt::format("open f. {} ({})", enoent.message(), ENOENT));

    // An error_code keeps only a pointer to its category, so the category must live at least as
    // long as the code.
    static const EmptyMessageCategory empty;
    logFormatted(&sink, boost::system::error_code(42, empty), ReportingLevelError, "m");
    EXPECT_EQ(sink.lines.at(1).second, "m. Error code: 42");
}

TEST(IReporting, ErrorNumberForms) {
    RecordingReporting sink(ReportingLevelDebug);
    // A result of 0 means success and adds nothing to the message, whereas -1 below appends the
    // text for the current errno.
    logFormatted(&sink, 0, ReportingLevelInfo, "plain {}", 1);
    EXPECT_EQ(sink.lines.at(0).second, "plain 1");

    // errno is set directly before the call, because other library calls in between could
    // overwrite it.
    errno = EACCES;
    logFormatted(&sink, -1, ReportingLevelInfo, "denied");
    const boost::system::error_code eacces(EACCES, boost::system::system_category());
    EXPECT_EQ(sink.lines.at(1).second, fmt::format("denied. {} ({})", eacces.message(), EACCES));
}

TEST(IReporting, TlsErrorIsLoggedOnceWithTheLibraryText) {
    RecordingReporting sink(ReportingLevelDebug);
    // ERR_PACK builds the code as OpenSSL would report it, so no handshake has to fail for this
    // test.
    const unsigned long code = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER);
    const boost::system::error_code ec(static_cast<int>(code),
                                       boost::asio::error::get_ssl_category());
    logFormatted(&sink, ec, ReportingLevelError, "handshake");
    ASSERT_EQ(sink.lines.size(), 1u);
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    // Both texts are expected: the full OpenSSL error string first, then the message of the error
    // code.
    EXPECT_EQ(sink.lines[0].second, fmt::format("handshake. {}: {}", text, ec.message()));

    // For an error outside the TLS category, logErrorCode returns false and logs nothing, which
    // leaves the message to its caller.
    EXPECT_FALSE(logErrorCode(&sink, boost::system::error_code(1, boost::system::system_category()),
                              ReportingLevelError, "x"));
    EXPECT_EQ(sink.lines.size(), 1u);
}

TEST(IReporting, LevelNames) {
    // The position in this array is the numeric level, so reordering the level constants or the
    // names breaks the test.
    const char* expected[] = {"Debug", "Info", "Error", "Critical", "Persistent"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(reportingLevelName(i), expected[i]);
    }
}

TEST(IReporting, DummyIsOneSharedInstance) {
    EXPECT_EQ(dummyReporting(), dummyReporting());
    // Even the highest level must be accepted without any effect the caller has to handle.
    logFormatted(dummyReporting(), ReportingLevelPersistent, "ignored {}", 1);
}

TEST(ReportingForwarder, FansOutByEachSinksLevel) {
    ReportingForwarder forwarder;
    auto low = std::make_unique<RecordingReporting>(ReportingLevelDebug);
    auto high = std::make_unique<RecordingReporting>(ReportingLevelError);
    // The raw pointers are taken before ownership moves into the forwarder and stay valid only as
    // long as the forwarder lives.
    auto* lowRaw = low.get();
    auto* highRaw = high.get();
    forwarder.add(std::move(low));
    // A null sink is accepted, and the report and level change that follow must still reach the
    // sink added after it.
    forwarder.add(nullptr);
    forwarder.add(std::move(high));

    forwarder.report(ReportingLevelInfo, "info");
    EXPECT_EQ(lowRaw->lines.size(), 1u);
    EXPECT_TRUE(highRaw->lines.empty());

    // Setting the level on the forwarder overwrites the individual level of each sink, so the
    // earlier difference between the two is lost.
    forwarder.setLevel(ReportingLevelCritical);
    EXPECT_EQ(forwarder.getLevel(), ReportingLevelCritical);
    EXPECT_EQ(lowRaw->getLevel(), ReportingLevelCritical);
    EXPECT_EQ(highRaw->getLevel(), ReportingLevelCritical);
}

TEST(ReportingForwarder, DestroysSinksInReverseOrder) {
    // The log is declared outside the inner scope because the sinks write to it from their
    // destructors while the forwarder is going away.
    std::vector<int> destroyed;
    struct Tracked : RecordingReporting {
        Tracked(std::vector<int>& log, int id) : RecordingReporting(0), log(log), id(id) {}
        ~Tracked() override { log.push_back(id); }
        std::vector<int>& log;
        int id;
    };
    {
        ReportingForwarder forwarder;
        for (int id = 1; id <= 3; ++id) {
            forwarder.add(std::make_unique<Tracked>(destroyed, id));
        }
    }
    EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1}));
}

}  // namespace
