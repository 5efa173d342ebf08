#pragma once
// A raw-packet processor that records the packets it takes, in the dump file format: for
// each packet, its length in plain decimal ASCII digits directly followed by its bytes;
// no header, no separator, no trailer. A packet begins with the type code of its first
// attribute, never a digit, so a reader finds where the digits end.
//
// `open` chooses where the records go (a file or a directory, by writer); `process`
// appends one packet and says whether it was stored. Writers take no lock of their own:
// SyncedFilePacketsParser serialises one for use from several threads.

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"

class RawPacketsWriter : public RawPacketsProcessor {
public:
    using RawPacketsProcessor::process;
    using RawPacketsProcessor::RawPacketsProcessor;

    virtual bool open(const boost::filesystem::path& path) = 0;
};
