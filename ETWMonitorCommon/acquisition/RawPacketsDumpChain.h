#pragma once
// The optional raw-packet dump in front of the parser, as the agent's start-up builds it
// before the event-collection library is bound.
//
// Agent.DumpRawPackets chooses: "Disabled", "Basic" or "Multifile" in any letter case, or
// 0, 1 or 2; anything else, or no value, means no dump. Basic writes one file per run,
// "<machine>_<UTC start time>_<8 random hex digits>.rp" in the folder "RawPackets" of the
// application data folder; Multifile writes rotating files into "RawPackets/Multifile"
// (see MultifilePacketsWriter). Both folders are created with mode 0700 and the files with
// mode 0600; folders that exist keep their mode.

#include <memory>
#include <optional>
#include <string>

class ConfigurationManager;
class IMachineStateManager;
class IReporting;
class OsEnv;
class RawPacketsProcessor;

enum class DumpRawPacketsMode { Disabled, Basic, Multifile };

DumpRawPacketsMode parseDumpRawPacketsMode(const std::optional<std::wstring>& value);

// The packet sink to use in place of `parser`: a forwarder that hands every packet to the
// dump writer and then to the parser. Null when dumping is off or cannot start: the
// "RawPackets" folder or the start time is not to be had (silently), or the writer cannot
// open (logged at Error). The clock is read through `environment`; `parser` is borrowed
// and must outlive the forwarder.
std::unique_ptr<RawPacketsProcessor> createRawPacketsDumpForwarder(
    IReporting* reporting, const ConfigurationManager& configuration,
    IMachineStateManager* machineState, RawPacketsProcessor* parser, OsEnv& environment);
