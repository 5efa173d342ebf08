#include "ETWMonitorCommon/acquisition/RawPacketsDumpChain.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/acquisition/MultifilePacketsWriter.h"
#include "ETWMonitorCommon/acquisition/SingleFilePacketsWriter.h"
#include "ETWMonitorCommon/acquisition/SyncedFilePacketsParser.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "endpoint/IMachineStateManager.h"

namespace bfs = boost::filesystem;

namespace {

constexpr char kBasicDumpFileFormat[] = "{}_{:%Y-%m-%d_%H-%M-%S}_%%%%%%%%.rp";
// The end of a Basic name that boost's unique_path fills with random hex digits.
constexpr std::size_t kBasicDumpRandomTail = sizeof("%%%%%%%%.rp") - 1;

std::string basicDumpFileName(std::string machine, const std::tm& utcStart) {
    // The machine's name comes from outside: it must not lead the file out of its folder.
    std::replace(machine.begin(), machine.end(), '/', '_');
    std::replace(machine.begin(), machine.end(), '\0', '_');
    std::string name = fmt::format(kBasicDumpFileFormat, machine, utcStart);
    // Only the run of the format is random: a '%' in the machine's name stays as it is.
    const std::size_t tail = name.size() - kBasicDumpRandomTail;
    name.replace(tail, kBasicDumpRandomTail, bfs::unique_path(name.substr(tail)).string());
    return name;
}

}  // namespace

DumpRawPacketsMode parseDumpRawPacketsMode(const std::optional<std::wstring>& value) {
    if (!value) {
        return DumpRawPacketsMode::Disabled;
    }
    const std::wstring word = utils::toLower(*value);
    if (word == L"basic") {
        return DumpRawPacketsMode::Basic;
    }
    if (word == L"multifile") {
        return DumpRawPacketsMode::Multifile;
    }
    // Read as std::stoi reads it: leading white space and a sign, then digits, and whatever
    // follows them ignored (" 1x" is 1); no number, or one beyond an int, is no dump.
    int number = 0;
    try {
        number = std::stoi(*value);
    } catch (const std::invalid_argument&) {
        return DumpRawPacketsMode::Disabled;
    } catch (const std::out_of_range&) {
        return DumpRawPacketsMode::Disabled;
    }
    switch (number) {
        case 1:
            return DumpRawPacketsMode::Basic;
        case 2:
            return DumpRawPacketsMode::Multifile;
        default:
            return DumpRawPacketsMode::Disabled;
    }
}

std::unique_ptr<RawPacketsProcessor> createRawPacketsDumpForwarder(
    IReporting* reporting, const ConfigurationManager& configuration,
    IMachineStateManager* machineState, RawPacketsProcessor* parser, OsEnv& environment) {
    const DumpRawPacketsMode mode =
        parseDumpRawPacketsMode(configuration.getOptionalString(L"Agent.DumpRawPackets"));
    if (mode == DumpRawPacketsMode::Disabled) {
        return nullptr;
    }
    const bfs::path directory = bfs::path(configuration.getAppDataDir()) / "RawPackets";
    boost::system::error_code ec;
    environment.createDirectory(directory, ec);
    if (ec) {
        return nullptr;
    }
    std::tm utcStart{};
    if (!utils::toTm(environment.now(), utcStart, false)) {
        return nullptr;
    }
    const std::string machine = formatNameWithUuidUtf8(machineState->getMachineInfo(), L'_');

    std::unique_ptr<RawPacketsWriter> writer;
    bfs::path target;
    if (mode == DumpRawPacketsMode::Multifile) {
        writer = std::make_unique<MultifilePacketsWriter>(reporting, &configuration);
        target = directory / "Multifile";
    } else {
        writer = std::make_unique<SingleFilePacketsWriter>(reporting);
        target = directory / basicDumpFileName(machine, utcStart);
    }
    auto synced = std::make_unique<SyncedFilePacketsParser>(std::move(writer), reporting);
    if (!synced->open(target)) {
        logFormatted(reporting, ReportingLevelError, "Cannot open writer for DumpRawPackets!!!");
        return nullptr;
    }
    return std::make_unique<
        SimpleMsgProcessorForwarder<std::unique_ptr<RawPacketsWriter>, RawPacketsProcessor*>>(
        reporting, std::move(synced), parser);
}
