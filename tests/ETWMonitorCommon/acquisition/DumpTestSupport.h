#pragma once
// Shared by the tests of the raw-packet dump writers: packets of a chosen size, a parser
// stand-in that keeps what it is handed, a clock the test sets, and an outside reader of
// dump files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"

namespace test_support {

// One attribute filling `size` bytes (at least its 8-byte header); `seed` varies the value.
inline std::string dumpPacketBytes(std::size_t size, unsigned char seed = 0) {
    std::string bytes(size, '\0');
    hv::storeLe32(bytes.data(), 0x10405);  // type code 5 first, as in every real packet
    hv::storeLe32(bytes.data() + 4, static_cast<std::uint32_t>(size - 8));
    for (std::size_t i = 8; i < size; ++i) {
        bytes[i] = static_cast<char>(seed + i);
    }
    return bytes;
}

inline bool processBytes(RawPacketsProcessor& processor, const std::string& bytes) {
    return processor.process(CRawPacket(bytes.data(), bytes.size()));
}

// Settings read from a main file in `dir` whose [Agent] section holds `agentSection`, with
// nothing from the process's environment.
inline std::unique_ptr<ConfigurationManager> dumpSettings(const std::filesystem::path& dir,
                                                          const std::string& agentSection,
                                                          FakeEnvironment& environment) {
    writeFile(dir / "dump-settings.ini", "[Agent]\n" + agentSection);
    return std::make_unique<ConfigurationManager>(
        nullptr, ApplicationKind::Agent, (dir / "dump-settings.ini").string(),
        (dir / "dump-settings.policy.ini").string(), &environment);
}

// The parser's place in the chain.
class KeptPacketsSink : public RawPacketsProcessor {
public:
    explicit KeptPacketsSink(IReporting* reporting) : RawPacketsProcessor(reporting) {}
    using RawPacketsProcessor::process;
    bool process(const CRawPacket& packet) override {
        packets.emplace_back(reinterpret_cast<const char*>(packet.GetData()), packet.GetLength());
        return true;
    }
    std::vector<std::string> packets;
};

// The real file system with a clock the test moves.
class SetClockOsEnv : public OsEnv {
public:
    explicit SetClockOsEnv(TimePoint start) : clock(start) {}
    TimePoint now() override { return clock; }
    TimePoint clock;
};

// The records of a dump file as Python reads them, each as its bytes in hex: digits up to
// the first byte that is no digit, then that many bytes. A record cut short or digits with
// nothing after them end the list with "truncated".
inline std::vector<std::string> dumpRecordsReadByPython(const std::filesystem::path& file) {
    const std::string script = fmt::format(R"(
data = open('{}', 'rb').read()
at = 0
while at < len(data):
    start = at
    while at < len(data) and 0x30 <= data[at] <= 0x39:
        at += 1
    if at == start:
        print('no digits'); break
    length = int(data[start:at])
    if at + length > len(data):
        print('truncated'); break
    print(data[at:at + length].hex())
    at += length
)",
                                           file.string());
    return splitLines(runPython(script));
}

inline std::string hexOfBytes(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        hex += fmt::format("{:02x}", c);
    }
    return hex;
}

}  // namespace test_support
