// The readers of the single record kinds: each checks its record, rebuilds one event from it,
// the running state and the tables, and passes it on.

#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>

#include "ETWMonitorCommon/Utility/AddressFamily.h"
#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "pbEvents/pbEvents.pb.h"

// Older writers' fields are read on purpose: the schema marks them deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Seconds between 1601-01-01 and 1970-01-01, in 100-ns ticks.
constexpr std::uint64_t kFileTimeEpochTicks = 116444736000000000ULL;

// A stored hash into its fixed width: at most N bytes, the rest zero.
template <std::size_t N>
std::array<std::uint8_t, N> fixedBytes(const std::string& bytes) {
    // An absent bytes field reads as an empty string in protobuf, so readers that skip the has_
    // check, such as ruleMatchInfo, get an all-zero array here instead of a failure. The array
    // starts zeroed because memcpy may fill just its front, or nothing.
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data(), std::min(N, bytes.size()));
    return out;
}

// The stored length is not reported: a 4-byte value becomes those 4 bytes followed by 16 zeros,
// and a 32-byte value loses its last 12.
Sha1Hash sha1From(const std::string& bytes) {
    return Sha1Hash(StaticBufferHash<20>(fixedBytes<20>(bytes)));
}

Sha256Hash sha256From(const std::string& bytes) {
    return Sha256Hash(StaticBufferHash<32>(fixedBytes<32>(bytes)));
}

// The two hashes stand alone. A stored identifier with just one of them leaves the other
// default-constructed, and one with neither gives an identifier made of two default hashes, so
// callers that need a real hash have to check for it themselves.
UniqueModuleIdentifier moduleIdentifierFromRecord(const pbEvents::UniqueModuleIdentifier& r) {
    return UniqueModuleIdentifier(r.has_sha1() ? sha1From(r.sha1()) : Sha1Hash(),
                                  r.has_sha256() ? sha256From(r.sha256()) : Sha256Hash());
}

// The full identifier wins over the lone SHA-1 when a record holds both. The SHA-1 is passed in by
// the caller because the records do not agree on the name of that field: most call it sha1,
// DriverRecord calls it modulesha1. An identifier made from the SHA-1 has a default SHA-256.
template <typename Record>
UniqueModuleIdentifier moduleOf(const Record& r, const std::string& sha1) {
    if (r.has_umid()) {
        return moduleIdentifierFromRecord(r.umid());
    }
    return UniqueModuleIdentifier(sha1From(sha1), Sha256Hash());
}

// A stored value of any length but 16 gives the nil uuid, with no report. Where a nil uuid would
// be wrong, the caller has to check the length first, as markAsResolved does.
boost::uuids::uuid uuidFromBytes(const std::string& bytes) {
    boost::uuids::uuid uuid{};
    if (bytes.size() == uuid.size()) {
        std::memcpy(uuid.data, bytes.data(), uuid.size());
    }
    return uuid;
}

// For the records that name a rule by its number alone. Callers pass -1 when the number is absent,
// and alarmUuid stays unset, unlike in the rules that triggeredRuleFromRecord builds.
TriggeredRule ruleOfId(std::int32_t ruleId) {
    TriggeredRule rule;
    rule.ruleId = ruleId;
    return rule;
}

// Callers may pass an absent submessage: protobuf then hands out the default instance, which gives
// rule id -1 and no alarm uuid. A uuid that is present but not 16 bytes long becomes a set, nil
// uuid, so "unset" here means that the field was not stored.
TriggeredRule triggeredRuleFromRecord(const pbEvents::AlarmTriggeredEventRecord& r) {
    TriggeredRule rule;
    rule.ruleId = r.has_ruleid() ? r.ruleid() : -1;
    if (r.has_alarmuuid()) {
        rule.alarmUuid = uuidFromBytes(r.alarmuuid());
    }
    return rule;
}

// The bytes are copied in the order they are stored, which is the order in_addr holds them: C0 A8
// 01 02 is 192.168.1.2. The copy is bounded by both sizes, so a short value leaves trailing zeros
// and an empty one gives 0.0.0.0. The port keeps its low 16 bits: 65616 becomes 80.
IpEndpoint v4Endpoint(const std::string& bytes, std::uint32_t port) {
    IpEndpoint endpoint;
    in_addr address{};
    std::memcpy(&address, bytes.data(), std::min(sizeof address, bytes.size()));
    endpoint.address = address;
    endpoint.port = static_cast<std::uint16_t>(port);
    return endpoint;
}

// Works as v4Endpoint does, over 16 bytes: a shorter value is filled up with zeros and an empty
// one gives the address ::, which legacyEndpoint uses for a member of the wrong version.
IpEndpoint v6Endpoint(const std::string& bytes, std::uint32_t port) {
    IpEndpoint endpoint;
    in6_addr address{};
    std::memcpy(&address, bytes.data(), std::min(sizeof address, bytes.size()));
    endpoint.address = address;
    endpoint.port = static_cast<std::uint16_t>(port);
    return endpoint;
}

std::wstring lowerCased(std::wstring text) {
    return utils::toLower(std::move(text));
}

// The 16 bytes of a running alarm uuid as a uuid.
boost::uuids::uuid uuidOf(const PBEParser::Uuid& bytes) {
    // Both sides are 16 bytes wide by type, so unlike uuidFromBytes this needs no length check.
    boost::uuids::uuid uuid{};
    std::memcpy(uuid.data, bytes.data(), uuid.size());
    return uuid;
}

// A port is required in either form, and a v6 address is tried before a v4 one. An empty result is
// not reported here: the callers do that under the name of their own record.
std::optional<IpEndpoint> endpointFromIpAddress(const pbEvents::IpAddress& r) {
    if (!r.has_port()) {
        return std::nullopt;
    }
    if (r.has_addressv6()) {
        return v6Endpoint(r.addressv6(), r.port());
    }
    if (r.has_addressv4()) {
        return v4Endpoint(r.addressv4(), r.port());
    }
    return std::nullopt;
}

// The first stored byte is the lowest one of the number.
in_addr addressFromLittleEndian(std::uint32_t value) {
    // Example: 0x0201A8C0 is written as C0 A8 01 02, which is 192.168.1.2. Shifting the value out
    // byte by byte gives the same address whatever the byte order of the machine that replays the
    // log.
    in_addr address{};
    auto* bytes = reinterpret_cast<std::uint8_t*>(&address.s_addr);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return address;
}

// Writes exactly 8 bytes, the highest first, so the target must have room for them:
// 0x0102030405060708 becomes 01 02 03 04 05 06 07 08. The loop fills from the end because the
// lowest byte is the one at hand after each shift.
void putBigEndian(std::uint64_t value, std::uint8_t* bytes) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace

// The readers keep no state of their own: what outlives a record is in the parser, reached through
// `p`. A reader typically checks the fields it needs, then the opcode, then finds the process,
// then resolves paths, and emits last, so that a refused record has not sent its event. The bool
// tells whether the event was passed on; it is of use inside this struct, as dispatch mostly drops
// it.
struct PBEParser::Readers {
    using Time = BaseEvent::Timestamp;

    // Borrowed for one record: processRecord makes a Readers on its stack and lets it go when the
    // record is done.
    PBEParser& p;

    // The time of the log, not of the machine: the value the last timestamp record left in the
    // parser. After a timestamp record without a usable field it is the epoch, so events that
    // follow carry time zero until the next good one.
    Time now() const { return p.currentTimestamp_; }

    // Three outcomes that callers must keep apart: a time; nothing, when neither stored form is
    // present; or an exception, when a form is present but does not give a time. The exception is
    // not caught by the readers, so it reaches processRecord and ends the replay. The timestamp
    // form is preferred over the plain value.
    std::optional<utils::TimePoint> timestampFromRecord(const pbEvents::SetTimestampRecord& r) {
        if (r.has_timestamp()) {
            // A stored time too far out to count in microseconds is a damaged record, not a
            // time to wrap around.
            std::int64_t micros = 0;
            // The builtins return true on overflow. Nanoseconds are cut to whole microseconds:
            // seconds 1700000000 with nanos 123456789 gives 1700000000123456.
            if (__builtin_mul_overflow(r.timestamp().seconds(), std::int64_t{1000000}, &micros) ||
                __builtin_add_overflow(micros, std::int64_t{r.timestamp().nanos() / 1000},
                                       &micros)) {
                throw std::runtime_error("Given timestamp couldn't be parsed");
            }
            return utils::toTimePoint(micros);
        }
        // No form at all is left to the caller, since for some records, such as a task boundary, a
        // missing time is no error.
        if (!r.has_value()) {
            return std::nullopt;
        }
        std::optional<utils::TimePoint> time;
        // The flag picks the unit of the number. Set, it is seconds since 1970; not set, it is
        // 100-ns ticks since 1601, so 116444736010000000 means one second after the 1970 epoch.
        // Ticks before 1970 are refused.
        if (r.isnormal()) {
            // The upper bound, 9223372036854 seconds, is the largest value whose product with
            // 1000000 still fits in 64 bits. A value outside the range leaves `time` empty, which
            // the check below turns into an exception.
            if (r.value() >= 0 && r.value() <= INT64_MAX / 1000000) {
                time = utils::toTimePoint(r.value() * 1000000);
            }
        } else if (r.value() >= 0 && static_cast<std::uint64_t>(r.value()) >= kFileTimeEpochTicks) {
            time = utils::fromFileTime(static_cast<std::uint64_t>(r.value()));
        }
        // A time may fit the number range and still have no calendar form, so the conversion to
        // calendar fields is tried as well. The test of `time` has to come first, because the
        // right side dereferences it.
        if (!time || !utils::toTm(*time, false)) {
            throw std::runtime_error("Given timestamp couldn't be parsed");
        }
        return time;
    }

    // For callers that need some time to go on with: a missing one is reported, but the event
    // still goes out, stamped with the epoch. A time that cannot be represented still throws
    // through here.
    utils::TimePoint timestampOrZero(const pbEvents::SetTimestampRecord& r) {
        if (auto time = timestampFromRecord(r)) {
            return *time;
        }
        p.reportInvalidRecord("invalid SetTimestampRecord");
        return utils::TimePoint{};
    }

    // The SID and its kind are the required part; the two names are filled in when stored. Nothing
    // is reported on an empty result, because callers differ: the logon readers refuse the record,
    // while buildProcess goes on with an empty user.
    std::optional<UserInfo> userInfoFromRecord(const pbEvents::UserInfoRecord& r) {
        if (!r.has_usersidid() || !r.has_sidnameuse()) {
            return std::nullopt;
        }
        UserInfo user;
        if (r.has_usernameid()) {
            user.userName = p.stringFromId(r.usernameid());
        }
        if (r.has_userprincipalnameid()) {
            user.userPrincipalName = p.stringFromId(r.userprincipalnameid());
        }
        user.sid = p.stringFromId(r.usersidid());
        user.sidNameUse = r.sidnameuse();
        return user;
    }

    // -1 stands for "no identifier stored", the same marker that setProcessId keeps for the
    // current process. Some records hold the pid in 64 bits; the lookup takes the low 32.
    std::shared_ptr<ProcessInfo> otherProcess(std::uint64_t pid, bool hasUid, std::int64_t uid) {
        return p.processForPid(static_cast<std::uint32_t>(pid), hasUid ? uid : -1);
    }

    // Depends on reportInvalidRecord returning false: that value is the result of the failed
    // check. Since the report is made here, callers just return false and must not report the
    // opcode again.
    bool checkOpcode(std::uint32_t opcode, std::initializer_list<std::uint32_t> allowed) {
        for (const auto value : allowed) {
            if (value == opcode) {
                return true;
            }
        }
        return p.reportInvalidRecord("an invalid opcode ({}) was found", opcode);
    }

    // Returns true so that a reader can end in `return emit(event)`. The value says that the event
    // was handed over, not what the consumer did with it.
    template <typename Event>
    bool emit(Event& event) {
        p.emitEvent(event);
        return true;
    }

    // Tells the consumer that a process uses a module, through emitModuleReference and not through
    // emitEvent. Readers call it before they emit their own event, so the reference precedes the
    // event that brings up the module. Keep that order when adding a reader.
    void moduleReference(const std::shared_ptr<ProcessInfo>& process,
                         const UniqueModuleIdentifier& umid) {
        ReferencedModuleEvent reference(process, now(), umid);
        p.emitModuleReference(reference);
    }

    // ---- Running state and processes ----

    bool setTimestamp(const pbEvents::SetTimestampRecord& r) {
        // A record without a time resets the running time to the epoch instead of leaving the old
        // one, so the events after it are not stamped with the time of an unrelated record. When
        // timestampFromRecord throws, the old time stays, but the replay ends there.
        if (auto time = timestampFromRecord(r)) {
            p.currentTimestamp_ = *time;
            return true;
        }
        p.currentTimestamp_ = utils::TimePoint{};
        return p.reportInvalidRecord("invalid SetTimestampRecord");
    }

    // Sets the process that later records are about. The identifier is demanded only of logs that
    // use identifiers; in others -1 marks it as missing. On failure both values are reset, or the
    // events that follow would be credited to the process named before.
    bool setProcessId(const pbEvents::SetProcessIdRecord& r) {
        if (r.has_pid() && (r.has_processuniqueidentifier() || !p.useProcessUniqueIdentifier_)) {
            p.currentPid_ = r.pid();
            p.currentProcessUniqueIdentifier_ =
                r.has_processuniqueidentifier() ? r.processuniqueidentifier() : -1;
            return true;
        }
        p.currentPid_ = kNoPid;
        p.currentProcessUniqueIdentifier_ = -1;
        return p.reportInvalidRecord("invalid SetPidRecord");
    }

    // Keeps the uuid for the alarm record that follows; the alarm readers fetch it with
    // takeAlarmUuid. When the field is absent the uuid kept so far is left as it is.
    bool setAlarmUuid(const pbEvents::SetAlarmUuidRecord& r) {
        if (!r.has_alarmuuid()) {
            return p.reportInvalidRecord("invalid SetAlarmUuidRecord");
        }
        // Cleared before the length check, so a value of the wrong length leaves zeros and not the
        // uuid of an earlier alarm.
        p.currentAlarmUuid_ = Uuid{};
        if (r.alarmuuid().size() == p.currentAlarmUuid_.size()) {
            std::memcpy(p.currentAlarmUuid_.data(), r.alarmuuid().data(), 16);
        }
        return true;
    }

    // Drives the builder inherited from ParserBase: build() starts the process, setUuid,
    // attachToParent and setStartKey add to it, and release() hands it over. That order matters,
    // as the setters act on the process being built. Returns null, after a report, when a needed
    // field or the image path is missing; then build() has not been called and the builder is
    // untouched.
    std::shared_ptr<ProcessInfo> buildProcess(const pbEvents::ProcessRecord& r) {
        // One of the two hash forms is enough. The pid kNoPid is refused because the parser uses
        // that value for "no current process", so a process defined under it would collide with
        // the marker.
        if (!r.has_pid() || !r.has_pathid() || !(r.has_sha1() || r.has_umid()) ||
            r.pid() == kNoPid) {
            p.reportInvalidRecord("invalid ProcessRecord");
            return nullptr;
        }
        auto image = p.pathFromIdOrReport(r.pathid());
        if (!image) {
            return nullptr;
        }
        // The working directory is optional: an unknown id gives an empty path with no report,
        // while the image path above stops the record and the shortcut path below is reported but
        // not needed.
        Path currentDir = p.pathFromId(r.currentdirpathid()).value_or(Path());
        const UniqueModuleIdentifier umid = moduleOf(r, r.sha1());
        UserInfo user;
        // Two stored forms of the user. The nested one is taken as stored, and an incomplete one
        // gives an empty user without refusing the process. The older one has its fields directly
        // in the record, and its user name is put in lower case here.
        if (r.has_userinfo()) {
            user = userInfoFromRecord(r.userinfo()).value_or(UserInfo());
        } else {
            user.sid = p.stringFromId(r.sidid());
            user.userName = lowerCased(p.stringFromId(r.usernameid()));
            user.sidNameUse = r.sidnameuse();
        }
        const std::wstring commandLine = p.stringFromId(r.cmdlineid());
        // 0 means that the record has no start time at all, and defineProcess tests for it. A
        // startedAt that is present but empty or equal to the epoch is replaced by the running log
        // time, so it normally does not look like a missing one.
        std::int64_t startTime = 0;
        if (r.has_startedat()) {
            auto time = timestampFromRecord(r.startedat());
            if (!time) {
                p.reportInvalidRecord("invalid SetTimestampRecord");
            }
            startTime = (time && time->time_since_epoch().count() != 0 ? *time : now())
                            .time_since_epoch()
                            .count();
        }
        Path lnkPath;
        if (r.has_lnkpathid()) {
            lnkPath = p.pathFromIdOrReport(r.lnkpathid()).value_or(Path());
        }
        // An absent field reads 0, so a record without flags describes a process with none of the
        // four marks. Compromised goes to the builder as the number 1 or 0 and the others as
        // booleans.
        const std::uint32_t flags = r.flags();
        std::optional<ProcessInfo::IntegrityLevel> integrity;
        if (r.has_integritylevel()) {
            integrity = static_cast<ProcessInfo::IntegrityLevel>(r.integritylevel());
        }
        p.build(r.pid(), umid, (flags & pbEvents::ProcessRecord::Fake_Hash) != 0,
                (flags & pbEvents::ProcessRecord::Performance_Excluded) != 0,
                (flags & pbEvents::ProcessRecord::System) != 0, std::move(user), std::move(*image),
                std::move(currentDir), commandLine, startTime, integrity,
                (flags & pbEvents::ProcessRecord::Compromised) != 0 ? 1 : 0, std::move(lnkPath));
        // Set only when stored; otherwise the uuid is whatever build() gave the process.
        if (r.has_uuid()) {
            p.setUuid(uuidFromBytes(r.uuid()));
        }
        // The parent is searched by start key first. The key is the stored identifier, or for
        // records without that field one computed from the parent's pid, start time and module. A
        // stored identifier of -1 says that there is no key, and then none is computed either. Not
        // finding a parent is no error: the process is simply not attached.
        if (r.has_parentid()) {
            std::optional<std::uint64_t> key;
            if (r.has_parentprocessuniqueidentifier()) {
                if (r.parentprocessuniqueidentifier() != -1) {
                    key = static_cast<std::uint64_t>(r.parentprocessuniqueidentifier());
                }
            } else if (r.has_parentstarttime() && (r.has_parentumid() || r.has_parentsha1())) {
                // The computed key helps only if the parent was filed under the same key, so its
                // parts must be the values that the parent's own key was made from. A missing
                // parent start time is reported and counts as the epoch.
                const UniqueModuleIdentifier parentModule =
                    r.has_parentumid()
                        ? moduleIdentifierFromRecord(r.parentumid())
                        : UniqueModuleIdentifier(sha1From(r.parentsha1()), Sha256Hash());
                const std::uint64_t computed = computeProcessStartKey(
                    r.parentid(), timestampOrZero(r.parentstarttime()).time_since_epoch().count(),
                    parentModule.sha1(), nullptr);
                // kNoStartKey is the "no key" value, so looking it up could match a process that
                // merely lacks a key.
                if (computed != ProcessInfo::kNoStartKey) {
                    key = computed;
                }
            }
            std::shared_ptr<ProcessInfo> parent;
            // defineProcess files a process in this map when its record is read, so a parent has
            // to be defined before its children to be found here.
            if (key) {
                if (auto found = p.processesByUniqueIdentifier_.find(*key);
                    found != p.processesByUniqueIdentifier_.end()) {
                    parent = found->second;
                }
            }
            // A pid can be used again by another process, so the search by pid is kept to logs
            // that have no identifiers. In a log with identifiers a missing key leaves the process
            // without a parent, which is better than a wrong one.
            if (!parent && !p.useProcessUniqueIdentifier_) {
                parent = p.processForPid(r.parentid(), key ? static_cast<std::int64_t>(*key) : -1);
            }
            if (parent) {
                p.attachToParent(parent);
            }
        }
        p.setStartKey(r.has_processuniqueidentifier()
                          ? static_cast<std::uint64_t>(r.processuniqueidentifier())
                          : ProcessInfo::kNoStartKey);
        // Ends the building. From here on the process is changed directly, so anything that goes
        // through the builder has to stand above this line.
        auto process = p.release();
        // The two lists are alternatives. The SHA-1 list is read only when the list of full
        // identifiers is empty, so a record that fills both does not add its modules twice.
        if (r.suspiciousmodulesumids_size() > 0) {
            for (const auto& module : r.suspiciousmodulesumids()) {
                process->addSuspiciousModule(moduleIdentifierFromRecord(module));
            }
        } else {
            for (const auto& sha1 : r.suspiciousmodulessha1()) {
                process->addSuspiciousModule(UniqueModuleIdentifier(sha1From(sha1), Sha256Hash()));
            }
        }
        // Both fields are needed, since a stop time alone does not say whether the process really
        // ended. Without them `stop` stays unset and terminateProcess fills it in later.
        if (r.has_stoppedat() && r.has_realstop()) {
            if (auto stopped = timestampFromRecord(r.stoppedat())) {
                process->stop = ProcessStop{stopped->time_since_epoch().count(), r.realstop()};
            }
        }
        return process;
    }

    // Makes a process known to the records that follow. Logs with identifiers file it by start key
    // and are done. Other logs also enter it in the pid table, where findProcess looks, and there
    // a pid that is already taken has to be settled first.
    bool defineProcess(const pbEvents::ProcessRecord& r) {
        auto process = buildProcess(r);
        if (!process) {
            // buildProcess has already reported the reason; this adds the pid, which the reason
            // may not contain.
            logFormatted(p.reporting(), ReportingLevelInfo,
                         "malformed process record for pid ({}) was found", r.pid());
            return false;
        }
        moduleReference(process, process->umid);
        if (p.useProcessUniqueIdentifier_) {
            // If the same start key comes a second time, the first object stays in the map and
            // later events go on pointing at it, together with the state it has gathered, such as
            // its stop.
            p.processesByUniqueIdentifier_.emplace(process->startKey, process);
            return true;
        }
        // Remembered before the start time is filled in below, because afterwards a real start and
        // an assumed one look the same. Both checks on the registered process depend on the
        // difference.
        const bool hadStart = process->startTime != 0;
        if (!hadStart) {
            logFormatted(p.reporting(), ReportingLevelInfo,
                         "process with pid ({}) was missing startedAt information", process->pid);
            process->startTime = now().time_since_epoch().count();
        }
        p.processesByUniqueIdentifier_.emplace(process->startKey, process);
        // currentSteadyTime_ is the moment at which processRecord began this record, so the lookup
        // and the later change of the table use the same time.
        const auto registered = p.findProcess(process->pid, p.currentSteadyTime_);
        // An older process does not push out a newer one with the same pid: with a registered
        // start of 2000 and a record that starts at 1000, the registered one stays and the new one
        // can be found by start key alone. With equal starts the new record takes the place.
        if (hadStart && registered && registered->startTime > process->startTime) {
            return true;
        }
        // Without a start time there is nothing to compare, so the new record wins and the clash
        // is just noted.
        if (!hadStart && registered) {
            logFormatted(p.reporting(), ReportingLevelInfo, "a duplicated pid ({}) was found",
                         process->pid);
        }
        p.addProcess(process);
        return true;
    }

    // ---- Processes, files, registry, network ----

    bool startProcess(const pbEvents::StartProcessRecord& r) {
        // The plain pattern of an event reader: required field, allowed opcode, current process,
        // emit. A null process needs no report here, because the lookup has already reported the
        // pid. The opcode is handed to the event unchanged.
        if (!r.has_opcode()) {
            return p.reportInvalidRecord("invalid StartProcessRecord");
        }
        if (!checkOpcode(r.opcode(), {1, 3, 40})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        ProcessEvent event(process, now(), r.opcode());
        return emit(event);
    }

    // Stamps the stop on the shared process object before the event goes out, so the consumer
    // finds the process already marked as ended.
    bool terminateProcess(const pbEvents::TerminateProcessRecord& r) {
        if (!r.has_opcode()) {
            return p.reportInvalidRecord("invalid TerminateProcessRecord");
        }
        if (!checkOpcode(r.opcode(), {2, 4})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        // A stop that came with the process record is kept. Otherwise the log time is used, and
        // the opcode says whether the process really ended: 2 gives true, and 4, the other one
        // allowed, gives false.
        if (!process->stop) {
            process->stop = ProcessStop{now().time_since_epoch().count(), r.opcode() == 2};
        }
        ProcessEvent event(process, now(), r.opcode());
        emit(event);
        // Done after the event, so the process is still in the pid table while the consumer
        // handles it. Removing it frees the pid for a later process. Logs with identifiers do not
        // enter processes by pid in defineProcess, so there is nothing to remove.
        if (!p.useProcessUniqueIdentifier_) {
            p.removeProcess(process->pid, p.currentSteadyTime_);
        }
        return true;
    }

    // The current process is the source and the record names the target. In a log with identifiers
    // the target's identifier is required, as the pid alone would not settle which process is
    // meant.
    bool injection(const pbEvents::ProcessInjectionRecord& r) {
        if (!r.has_targetprocesspid() || !r.has_type() ||
            (p.useProcessUniqueIdentifier_ && !r.has_targetprocessuniqueidentifier())) {
            return p.reportInvalidRecord("invalid ProcessInjectionRecord");
        }
        auto source = p.currentProcess();
        if (!source) {
            return false;
        }
        auto target = otherProcess(r.targetprocesspid(), r.has_targetprocessuniqueidentifier(),
                                   r.targetprocessuniqueidentifier());
        if (!target) {
            return false;
        }
        // The number is stored unsigned, so 0xFFFFFFFF is -1 and is accepted beside 0, 1 and 2.
        // The cast in the report makes other high values readable: 0xFFFFFFFE is shown as -2.
        const auto type = r.type();
        if (type > 2 && type != 0xFFFFFFFF) {
            return p.reportInvalidRecord("an invalid process injection type ({}) was found",
                                         static_cast<std::int32_t>(type));
        }
        CodeInjectionEvent event(source, now(), static_cast<std::int32_t>(type));
        event.targetProcess = target;
        return emit(event);
    }

    // An older kind of record that is replayed as a code injection of type 0. It names its target
    // by pid alone, so it can be resolved only in logs without identifiers; in others the target
    // stays null and the record is reported.
    bool remoteThread(const pbEvents::RemoteThreadRecord_Deprecated& r) {
        if (!r.has_opcode() || !r.has_threadid() || !r.has_targetprocessid()) {
            return p.reportInvalidRecord("invalid RemoteThreadRecord_Deprecated");
        }
        if (!checkOpcode(r.opcode(), {255})) {
            return false;
        }
        auto source = p.currentProcess();
        if (!source) {
            return false;
        }
        const auto pid = static_cast<std::uint32_t>(r.targetprocessid());
        std::shared_ptr<ProcessInfo> target;
        if (!p.useProcessUniqueIdentifier_) {
            target = p.findProcess(pid, p.currentSteadyTime_);
            // A target without a start time gets the log time, as defineProcess does for its own
            // records. This changes the registered process, not a copy of it.
            if (target && target->startTime == 0) {
                target->startTime = now().time_since_epoch().count();
            }
        }
        if (!target) {
            if (pid != kNoPid) {
                p.reportInvalidRecord("an invalid pid ({}) was found.", pid);
            }
            return p.reportInvalidRecord("an invalid source pid ({}) was found",
                                         static_cast<std::uint64_t>(r.targetprocessid()));
        }
        CodeInjectionEvent event(source, now(), 0);
        event.targetProcess = target;
        return emit(event);
    }

    // Shared by the record kinds that need just an opcode and a path; dispatch supplies the event
    // type, the message and the allowed opcodes. The message goes through reportInvalidText
    // because it arrives as a runtime pointer, and fmt::format_string takes a format known at
    // compile time.
    template <typename Event, typename Record>
    bool fileRecord(const Record& r, const char* invalid,
                    std::initializer_list<std::uint32_t> ops) {
        if (!r.has_opcode() || !r.has_pathid()) {
            return p.reportInvalidText(invalid);
        }
        if (!checkOpcode(r.opcode(), ops)) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        auto path = p.pathFromIdOrReport(r.pathid());
        if (!path) {
            return false;
        }
        Event event(process, now(), r.opcode());
        event.path = std::move(*path);
        return emit(event);
    }

    // One stored record can stand for many equal operations. The count is limited twice, first for
    // this record and then by what the whole replay has left, and the event is then passed on that
    // many times.
    bool fileReadWrite(const pbEvents::FileIoReadWriteRecord& r) {
        if (!r.has_opcode() || !r.has_pathid()) {
            return p.reportInvalidRecord("invalid FileIoReadWriteRecord");
        }
        if (!checkOpcode(r.opcode(), {1, 67, 68, 73})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        auto path = p.pathFromIdOrReport(r.pathid());
        if (!path) {
            return false;
        }
        // Sent once, however many copies of the event follow.
        moduleReference(process, process->umid);
        FileIoReadWriteEvent event(process, now(), r.opcode());
        event.path = std::move(*path);
        // An absent count means one operation. A stored 0 is kept as it is, so the loop below
        // sends no event for it.
        std::uint32_t count = r.has_count() ? r.count() : 1;
        if (count > kMaxRepeatCount) {
            // A damaged or crafted count would flood the consumer with copies.
            p.reportInvalidRecord("a repeat count ({}) above the limit was found", count);
            count = kMaxRepeatCount;
        }
        // The first copy is free and just the others use up the allowance. With 2 left, a count of
        // 5 needs 4, so it is cut to 3 and the allowance falls to 0. The test for `count > 1` also
        // keeps `count - 1` from wrapping round when the count is 0.
        if (count > 1 && count - 1 > p.repeatsLeft_) {
            // With nothing left the record still gives its one free event, and no report is made
            // for it; otherwise a large batch could fill the log with the same message.
            if (p.repeatsLeft_ == 0) {
                count = 1;
            } else {
                p.reportInvalidRecord(
                    "repeat counts above {} events per batch were found; the rest is cut",
                    PBEParser::kMaxRepeatedEventsPerReplay);
                // The cast cannot lose anything: repeatsLeft_ is smaller than `count - 1` here,
                // and that fits in 32 bits.
                count = static_cast<std::uint32_t>(p.repeatsLeft_) + 1;
            }
        }
        if (count > 1) {
            p.repeatsLeft_ -= count - 1;
        }
        // The same event object is passed on again and again, so the copies agree in time, process
        // and path.
        for (std::uint32_t i = 0; i < count; ++i) {
            p.emitEvent(event);
        }
        return true;
    }

    // The old path and the opcode are in the nested file record, the new path in this one. An
    // opcode that is absent there reads 0 and fails the opcode check, so it needs no test of its
    // own.
    bool fileRename(const pbEvents::FileRenameRecord& r) {
        if (!r.has_fileioinforecord() || !r.has_newpathid()) {
            return p.reportInvalidRecord("invalid FileRenameRecord");
        }
        const auto& info = r.fileioinforecord();
        if (!checkOpcode(info.opcode(), {71})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        // Looked up without reporting, so that one or two unknown ids both lead to the single
        // report below.
        auto oldPath = p.pathFromId(info.pathid());
        auto newPath = p.pathFromId(r.newpathid());
        if (!oldPath || !newPath) {
            return p.reportInvalidRecord("an unknown path id was found");
        }
        FileRenameEvent event(process, now());
        event.type = info.opcode();
        event.path = std::move(*oldPath);
        event.newPath = std::move(*newPath);
        // The hash is optional for a rename. With neither form stored the event's identifier is
        // left as constructed.
        if (r.has_umid()) {
            event.umid = moduleIdentifierFromRecord(r.umid());
        } else if (r.has_sha1()) {
            event.umid = UniqueModuleIdentifier(sha1From(r.sha1()), Sha256Hash());
        }
        return emit(event);
    }

    bool registry(const pbEvents::RegistryRecord& r) {
        if (!r.has_opcode() || !r.has_pathid()) {
            return p.reportInvalidRecord("invalid RegistryRecord");
        }
        if (!checkOpcode(r.opcode(), {32, 33, 34, 36, 37, 38})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        auto path = p.pathFromIdOrReport(r.pathid());
        if (!path) {
            return false;
        }
        RegistryEvent event(process, now(), r.opcode());
        event.keyPath = std::move(*path);
        // The size decides whether the event has a value at all: data stored without a size is not
        // read. With a size, the first form present is taken, in the order text, number, bytes. If
        // none is there, the value carries its size alone.
        if (r.has_valuesize()) {
            RegistryValue value;
            value.valueSize = r.valuesize();
            if (r.has_stringvalue()) {
                value.data = p.stringFromId(r.stringvalue());
            } else if (r.has_intvalue()) {
                value.data = static_cast<std::int64_t>(r.intvalue());
            } else if (r.has_binaryvalue()) {
                value.data =
                    std::vector<std::uint8_t>(r.binaryvalue().begin(), r.binaryvalue().end());
            }
            event.value = std::move(value);
        }
        return emit(event);
    }

    // An unknown path id is reported here but does not stop the event, which then goes out with an
    // empty path. In fileRecord the same case drops the event.
    bool fileAttribute(const pbEvents::FileAttributeRecord& r) {
        if (!r.has_pathid() || !r.has_mode()) {
            return p.reportInvalidRecord("invalid FileAttributeRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        FileAttributeEvent event(process, now());
        event.path = p.pathFromIdOrReport(r.pathid()).value_or(Path());
        event.mode = r.mode();
        return emit(event);
    }

    bool virtualDisk(const pbEvents::WinVirtualDiskMountedRecord& r) {
        if (!r.has_pathid()) {
            return p.reportInvalidRecord("invalid WinVirtualDiskMountedRecord");
        }
        // The result is not checked: without a known process the disk event is still passed on,
        // with a null process, so consumers have to allow for that.
        auto process = p.currentProcess();
        WinVirtualDiskMountedEvent event(process, now(),
                                         p.pathFromIdOrReport(r.pathid()).value_or(Path()));
        return emit(event);
    }

    // One reader for both address versions. The record does not name its version; dispatch knows
    // it from the record kind and passes it as `v6`, which decides how the address bytes are read.
    // The module of the process is referenced before the connection event.
    template <typename Record>
    bool tcp(const Record& r, bool v6, const char* invalid) {
        if (!r.has_opcode() || !r.has_address() || !r.has_port()) {
            return p.reportInvalidText(invalid);
        }
        if (!checkOpcode(r.opcode(), {10, 11, 12, 13, 14, 15, 16, 17, 18})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        moduleReference(process, process->umid);
        TcpIpEvent event(process, now(), r.opcode(),
                         utils::ciwstring(p.stringFromId(r.hostnameid())));
        event.endpoint = v6 ? v6Endpoint(r.address(), r.port()) : v4Endpoint(r.address(), r.port());
        return emit(event);
    }

    // Like tcp, with a required protocol name and a single allowed opcode, 0. It sends no module
    // reference.
    template <typename Record>
    bool protocolIdentified(const Record& r, bool v6, const char* invalid) {
        if (!r.has_opcode() || !r.has_protocolid() || !r.has_address() || !r.has_port()) {
            return p.reportInvalidText(invalid);
        }
        if (!checkOpcode(r.opcode(), {0})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        // The direction has three states: inbound, outbound, and not stored. The optional keeps
        // the third apart, since a plain bool would make an absent field look like outbound.
        TcpIpProtocolIdentifiedEvent event(
            process, now(), utils::ciwstring(p.stringFromId(r.hostnameid())),
            utils::ciwstring(p.stringFromId(r.protocolid())),
            r.has_isinbound() ? std::optional<bool>(r.isinbound()) : std::nullopt);
        event.endpoint = v6 ? v6Endpoint(r.address(), r.port()) : v4Endpoint(r.address(), r.port());
        return emit(event);
    }

    // Needs the URL, protocol and status besides the address. The two numbers are turned into
    // signed ones without a check of their range, so the consumer gets whatever was stored.
    template <typename Record>
    bool http(const Record& r, bool v6, const char* invalid) {
        if (!r.has_opcode() || !r.has_address() || !r.has_port() || !r.has_urlid() ||
            !r.has_protocol() || !r.has_status()) {
            return p.reportInvalidText(invalid);
        }
        if (!checkOpcode(r.opcode(), {0})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        HttpEvent event(process, now(), p.stringFromId(r.urlid()),
                        static_cast<std::int32_t>(r.protocol()),
                        static_cast<std::int32_t>(r.status()));
        event.endpoint = v6 ? v6Endpoint(r.address(), r.port()) : v4Endpoint(r.address(), r.port());
        return emit(event);
    }

    // The interval is stored in seconds. The running total is optional and keeps the event's own
    // default when absent, so it is not mistaken for a stored 0.
    bool outboundTraffic(const pbEvents::OutboundTrafficRecord& r) {
        if (!r.has_datasize() || !r.has_timeinterval()) {
            return p.reportInvalidRecord("invalid OutboundTrafficRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        OutboundTrafficEvent event(process, now());
        event.dataSize = r.datasize();
        event.timeInterval = std::chrono::seconds(r.timeinterval());
        if (r.has_sentbytessumtotal()) {
            event.sentBytesSumTotal = r.sentbytessumtotal();
        }
        return emit(event);
    }

    // Builds the query with its list of replies. A reply without a type refuses the whole record,
    // including the replies already read, so the consumer does not see a shortened answer. The
    // reply code keeps its low 16 bits.
    bool dns(const pbEvents::DnsRecord& r) {
        if (!r.has_requestid() || !r.has_replycode()) {
            return p.reportInvalidRecord("invalid DnsRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        DnsResolveEvent event(process, now());
        event.query = utils::ciwstring(p.stringFromId(r.requestid()));
        event.replyCode = static_cast<std::uint16_t>(r.replycode());
        for (const auto& reply : r.reply()) {
            if (!reply.has_replytype()) {
                return p.reportInvalidRecord("invalid DnsReply");
            }
            // makeDnsReply picks the kind of reply from the stored type, and the branches below go
            // by that kind, not by the fields that happen to be stored. A v6 address stored under
            // a v4 type is therefore not read. Kinds other than the three below are passed on as
            // made.
            DnsReply value = makeDnsReply(reply.replytype());
            if (auto* v4 = std::get_if<IpV4DnsReply>(&value)) {
                if (reply.ipreply().has_addressv4()) {
                    const auto& b = reply.ipreply().addressv4();
                    // The copy is limited to the smaller of the two sizes, so damaged data cannot
                    // write past the address, and a short value changes just its first bytes.
                    std::memcpy(&v4->address, b.data(), std::min(sizeof v4->address, b.size()));
                }
            } else if (auto* v6 = std::get_if<IpV6DnsReply>(&value)) {
                if (reply.ipreply().has_addressv6()) {
                    const auto& b = reply.ipreply().addressv6();
                    std::memcpy(&v6->address, b.data(), std::min(sizeof v6->address, b.size()));
                }
            } else if (auto* text = std::get_if<TxtDnsReply>(&value)) {
                if (reply.stringreply().has_replyid()) {
                    text->name = p.stringFromId(reply.stringreply().replyid());
                }
            }
            event.replies.push_back(std::move(value));
        }
        return emit(event);
    }

    // ---- Rule actions of the common form ----

    template <typename Event>
    bool ruleAction(bool needsProcess, TriggeredRule&& rule, bool zeroTime) {
        // Shared by actions that consist of a process, a time and a rule. When no process is
        // needed none is looked up, so nothing is reported and the event has a null process. A
        // missing process is the one way to get false, which dispatch uses to add a second message
        // for some kinds.
        std::shared_ptr<ProcessInfo> process;
        if (needsProcess) {
            process = p.currentProcess();
            if (!process) {
                return false;
            }
        }
        // With `zeroTime` the event carries the epoch in place of the log time; dispatch asks for
        // this for isolation, shutdown and reboot. The rule is moved, so it must not be read after
        // this line.
        Event event(process, zeroTime ? Time{} : now(), std::move(rule));
        return emit(event);
    }

    // ---- Rule actions with content of their own ----

    bool blockProcessExecutable(const pbEvents::BlockProcessExecutableRecord& r) {
        // The rule part is not demanded: without it the event carries rule id -1. The two options
        // count as off when absent.
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        BlockProcessExecutableEvent event(process, now(),
                                          triggeredRuleFromRecord(r.alarmtriggeredeventrecord()),
                                          r.has_shouldclean() && r.shouldclean(),
                                          r.has_blockparentprocess() && r.blockparentprocess());
        return emit(event);
    }

    bool killProcess(const pbEvents::KillProcessRecord& r) {
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        KillProcessEvent event(
            process, now(), triggeredRuleFromRecord(r.alarmtriggeredeventrecord()),
            r.has_isparentprocess() && r.isparentprocess(),
            r.has_iskilledduetohighriskscore() && r.iskilledduetohighriskscore());
        return emit(event);
    }

    // Has no process by design: null is passed and none is looked up. The evaluated mark is copied
    // only when stored, so "not stored" stays apart from false.
    bool storeEvent(const pbEvents::StoreEventRecord& r) {
        StoreEvent event(nullptr, now(), ruleOfId(r.has_ruleid() ? r.ruleid() : -1));
        if (r.has_isoperationevaluated()) {
            event.isOperationEvaluated = r.isoperationevaluated();
        }
        return emit(event);
    }

    // Stricter than the process actions: both the rule part and a hash must be stored, as the
    // event is about a given module and would mean nothing without it.
    bool blockModule(const pbEvents::BlockModuleRecord& r) {
        if (!r.has_alarmtriggeredeventrecord() || !(r.has_sha1() || r.has_umid())) {
            return p.reportInvalidRecord("invalid BlockModuleRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        BlockModuleEvent event(moduleOf(r, r.sha1()), process, now(),
                               triggeredRuleFromRecord(r.alarmtriggeredeventrecord()),
                               r.shouldclean());
        return emit(event);
    }

    bool blockSuspiciousModules(const pbEvents::BlockProcessSuspiciousModulesEventRecord& r) {
        if (!r.has_alarmtriggeredeventrecord()) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        std::vector<UniqueModuleIdentifier> modules;
        // As in buildProcess, the SHA-1 list is used only when there are no full identifiers.
        if (r.suspiciousmodulesumids_size() > 0) {
            for (const auto& module : r.suspiciousmodulesumids()) {
                modules.push_back(moduleIdentifierFromRecord(module));
            }
        } else {
            for (const auto& sha1 : r.suspiciousmodulessha1()) {
                modules.emplace_back(sha1From(sha1), Sha256Hash());
            }
        }
        BlockProcessSuspiciousModulesEvent event(
            process, now(), triggeredRuleFromRecord(r.alarmtriggeredeventrecord()),
            std::move(modules), r.shouldclean());
        return emit(event);
    }

    bool submitToSandbox(const pbEvents::SubmitToSandvexRecord& r) {
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        // Two stored forms of the same choice. The number is preferred; without it the older flag
        // is translated, true to 1 and false or absent to 0.
        const std::int32_t target =
            r.has_target() ? r.target() : (r.has_isparentprocess() && r.isparentprocess() ? 1 : 0);
        // Starts from the module of the process itself, which is right when the record names none.
        // A stored identifier or SHA-1 then replaces it.
        UniqueModuleIdentifier umid = process->umid;
        if (r.has_umid()) {
            umid = moduleIdentifierFromRecord(r.umid());
        } else if (r.has_sha1()) {
            umid = UniqueModuleIdentifier(sha1From(r.sha1()), Sha256Hash());
        }
        SubmitToSandvexEvent event(
            process, now(), triggeredRuleFromRecord(r.alarmtriggeredeventrecord()), target, umid);
        return emit(event);
    }

    // Needs no process and sets no time. The length of the uuid is checked here because
    // uuidFromBytes would turn a wrong length into the nil uuid, and the event would then point at
    // an alarm that does not exist.
    bool markAsResolved(const pbEvents::MarkAsResolvedRecord& r) {
        if (!r.has_alarmtriggeredeventrecord()) {
            return p.reportInvalidRecord("Missing alarmtriggeredeventrecord!");
        }
        if (!r.has_alarmtoresolveuuid() || r.alarmtoresolveuuid().size() != 16) {
            return p.reportInvalidRecord("Missing alarmtoresolveuuid!");
        }
        MarkAsResolvedEvent event(triggeredRuleFromRecord(r.alarmtriggeredeventrecord()),
                                  uuidFromBytes(r.alarmtoresolveuuid()));
        return emit(event);
    }

    bool reportIncident(const pbEvents::ReportIncidentRecord& r) {
        if (!r.has_alarmtriggeredeventrecord()) {
            return false;
        }
        std::optional<RuleParameters> parameter;
        if (r.has_actionparameter()) {
            const auto& stored = r.actionparameter();
            // Widened to 64 bits before the multiplication: 7200 seconds are 7200000000
            // microseconds, more than 32 bits can hold.
            const auto micros = [](std::uint32_t seconds) {
                return std::chrono::microseconds(std::int64_t{seconds} * 1'000'000);
            };
            // At most one form of grouping is taken. When none of the three is stored, the
            // parameter stays empty even though the field itself was present.
            if (stored.has_groupbycomputersrecord()) {
                parameter = RuleParameters::GroupBy::Computers{};
            } else if (stored.has_groupbytimerecord()) {
                parameter =
                    RuleParameters::GroupBy::Time{micros(stored.groupbytimerecord().duration())};
            } else if (stored.has_groupbytimeandcomputersrecord()) {
                parameter = RuleParameters::GroupBy::TimeAndComputers{
                    micros(stored.groupbytimeandcomputersrecord().duration())};
            }
        }
        TriggeredRule rule = triggeredRuleFromRecord(r.alarmtriggeredeventrecord());
        const std::wstring ruleName = r.has_rulenameid() ? p.stringFromId(r.rulenameid()) : L"";
        // May be null: an incident is passed on even when its process is not known.
        auto process = p.currentProcess();
        std::vector<TriggeredAlarmContext> alarms;
        // Has to run before the rule is moved into the event below. Without a stored uuid the list
        // of alarms stays empty.
        if (rule.alarmUuid) {
            // Score 0, as the rules engine attaches the detection: the event reads back as it
            // was written.
            alarms.emplace_back(0, *rule.alarmUuid);
        }
        ReportIncidentEvent event(parameter, process, now(), std::move(rule), ruleName,
                                  std::move(alarms), std::nullopt);
        return emit(event);
    }

    bool ruleMarkedSuspiciousModule(const pbEvents::RuleMarkedSuspiciousModuleRecord& r) {
        // An absent rule part reads as the default instance, whose rule id is not set, so this one
        // test covers both the missing part and the missing number.
        if (!r.alarmtriggeredeventrecord().has_ruleid() || (!r.has_sha1() && !r.has_umid())) {
            return p.reportInvalidRecord("invalid RuleMarkedSuspiciousModuleRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            // Adds the current pid to what the lookup has reported, so this record kind leaves two
            // messages for an unknown process.
            return p.reportInvalidRecord(
                "Invalid RuleMarkedSuspiciousModuleRecord: no process information for PID {}",
                p.currentPid_);
        }
        RuleMarkedSuspiciousModuleEvent event(
            process, now(), triggeredRuleFromRecord(r.alarmtriggeredeventrecord()),
            moduleOf(r, r.sha1()));
        return emit(event);
    }

    // The active mark is stored as a number, and any value other than 0 counts as active. An
    // absent task gives id 0, not active. The report name is turned into UTF-8 because the string
    // table holds wide text.
    bool diagnostic(const pbEvents::DiagnosticRecord& r) {
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        DiagnosticTask task{r.task().taskid(), r.task().isactive() != 0};
        DiagnosticEvent event(process, now(),
                              triggeredRuleFromRecord(r.alarmtriggeredeventrecord()),
                              utils::wideToUtf8(p.stringFromId(r.reportid())), task);
        return emit(event);
    }

    // Demands the increase and the resulting score together, since one without the other would
    // leave the consumer with a made-up 0.
    bool riskScoreIncreased(const pbEvents::RiskScoreIncreasedRecord& r) {
        if (!r.has_alarmtriggeredeventrecord() || !r.has_isparentprocess() || !r.has_increase() ||
            !r.has_riskscore()) {
            return p.reportInvalidRecord("invalid RiskScoreIncreasedRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        RiskScoreIncreasedEvent event(
            process, now(), triggeredRuleFromRecord(r.alarmtriggeredeventrecord()),
            r.has_isparentprocess() && r.isparentprocess(), static_cast<std::int32_t>(r.increase()),
            static_cast<std::int32_t>(r.riskscore()));
        return emit(event);
    }

    // ---- Rule results ----

    bool ruleHitCount(const pbEvents::RuleHitCountRecord& r) {
        // Absent fields stand for the usual case: no rule id is -1, not an exclusion, enabled, one
        // hit. Note the form of the enabled test, which makes an absent field true where the
        // exclusion test makes it false.
        RuleHitCount event(now(),
                           RuleHitCountKey(r.has_ruleid() ? r.ruleid() : -1,
                                           r.has_isexclusion() && r.isexclusion(),
                                           !r.has_isenabled() || r.isenabled()),
                           r.has_count() ? static_cast<std::int32_t>(r.count()) : 1);
        return emit(event);
    }

    // Nothing of a rule match is required: absent numbers read 0, an absent time the epoch.
    template <typename Record>
    bool ruleMatchInfo(const Record& r, RuleMatchInfo& info) {
        // Fills the part that the two kinds of rule match share and returns true in each case. A
        // reader that needs the fields to be there has to test them before the call, as
        // thresholdHit does. A missing time is reported, but the match is still passed on.
        info.ruleId = r.ruleid();
        info.alarmUuid = uuidFromBytes(r.alarmuuid());
        info.aggregateHash = fixedBytes<20>(r.aggregatehash());
        info.triggerTime = timestampOrZero(r.triggertime());
        return true;
    }

    // The step extends the common match data, so it can be passed to ruleMatchInfo as it is and
    // then gets its two counters. They read 0 when absent.
    bool sequenceStep(const pbEvents::RuleMatchedSequenceStepRecord& r) {
        SequenceStepInfo step;
        if (!ruleMatchInfo(r, step)) {
            return false;
        }
        step.sequenceStepCount = r.sequencestepcount();
        step.currentStep = r.currentstep();
        RuleMatchedSequenceStepEvent event(now(), step);
        return emit(event);
    }

    // The same data as for a sequence step, but here the four fields are required.
    bool thresholdHit(const pbEvents::RuleMatchedThresholdRecord& r) {
        if (!r.has_ruleid() || !r.has_alarmuuid() || !r.has_aggregatehash() ||
            !r.has_triggertime()) {
            return p.reportInvalidRecord("Invalid RuleMatchedThresholdRecord");
        }
        RuleMatchInfo hit;
        if (!ruleMatchInfo(r, hit)) {
            return false;
        }
        RuleMatchedThresholdHitEvent event(now(), hit);
        return emit(event);
    }

    // The details come in a newer form, a message of their own, or an older one, a bare type
    // number. The older type 0 is read as a submission without a hash key, and other older types
    // leave the action without details. Subject and status are passed on as stored.
    bool actionTaken(const pbEvents::ActionTakenRecord& r) {
        TakenAction action = NoActionDetails{};
        if (r.has_submittosandvex()) {
            SandboxSubmissionAction submission;
            if (r.submittosandvex().has_submissionhashkey()) {
                submission.submissionHashKey =
                    fixedBytes<32>(r.submittosandvex().submissionhashkey());
            }
            action = submission;
        } else if (r.has_actiontype_deprecated() && r.actiontype_deprecated() == 0) {
            action = SandboxSubmissionAction{};
        }
        ActionTakenEvent event(now(), r.subjectid(), r.subjecttype(), std::move(action),
                               r.actionstatus());
        return emit(event);
    }

    // ---- Modules ----

    bool nimbra(const pbEvents::NimbraRecord& r) {
        // Needs one hash form and no process. The four ratings are copied only when stored, so an
        // unknown one keeps the default of CloudData and is not read as a rating of 0.
        if (!r.has_sha1() && !r.has_umid()) {
            return p.reportInvalidRecord("invalid NimbraRecord");
        }
        auto cloud = std::make_shared<cloudutils::CloudData>();
        if (r.has_age()) {
            cloud->age = r.age();
        }
        if (r.has_reputation()) {
            cloud->reputation = r.reputation();
        }
        if (r.has_status()) {
            cloud->status = static_cast<cloudutils::CloudDetectionStatus>(r.status());
        }
        if (r.has_volume()) {
            cloud->volume = r.volume();
        }
        NimbraEvent event(now(), moduleOf(r, r.sha1()), std::move(cloud));
        return emit(event);
    }

    // Ties a URL to a module, not to a process, so it does not depend on the current process and
    // is passed on even when that is unknown.
    bool originUrl(const pbEvents::OriginUrlRecord& r) {
        if ((!r.has_sha1() && !r.has_umid()) || !r.has_urlid()) {
            return p.reportInvalidRecord("invalid OriginUrlRecord");
        }
        OriginUrlEvent event(moduleOf(r, r.sha1()), now(), p.stringFromId(r.urlid()));
        return emit(event);
    }

    // The path is resolved before the process is looked up, so a record with a bad path id is
    // refused without a message about the process.
    bool dllLoad(const pbEvents::DllLoadRecord& r) {
        if ((!r.has_sha1() && !r.has_umid()) || !r.has_type() || !r.has_modulepathid()) {
            return p.reportInvalidRecord("invalid DllLoadRecord");
        }
        auto path = p.pathFromIdOrReport(r.modulepathid());
        if (!path) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return p.reportInvalidRecord("invalid DllLoadRecord: process info");
        }
        const UniqueModuleIdentifier umid = moduleOf(r, r.sha1());
        // Refers to the loaded module, whereas tcp and fileReadWrite refer to the image of the
        // process itself.
        moduleReference(process, umid);
        DllLoadEvent event(process, now(), static_cast<std::int32_t>(r.type()), std::move(*path),
                           umid, r.fakehash());
        return emit(event);
    }

    bool moduleDrop(const pbEvents::ModuleDropRecord& r) {
        if (!r.has_opcode() || (!r.has_sha1() && !r.has_umid()) || !r.has_pathid()) {
            return p.reportInvalidRecord("invalid ModuleDropRecord");
        }
        if (!checkOpcode(r.opcode(), {0})) {
            return false;
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        // The identifier serves both the reference and the event, so the consumer sees the same
        // module in the two.
        const UniqueModuleIdentifier umid = moduleOf(r, r.sha1());
        moduleReference(process, umid);
        ModuleDropEvent event(process, now(), umid);
        auto path = p.pathFromIdOrReport(r.pathid());
        if (!path) {
            return false;
        }
        event.path = std::move(*path);
        return emit(event);
    }

    // The SHA-1 has a different field name here, which is why moduleOf is given it as an argument.
    // An unknown path id is reported, yet the event is still sent with an empty driver path.
    bool driver(const pbEvents::DriverRecord& r) {
        if (!r.has_driverpathid() || (!r.has_modulesha1() && !r.has_umid())) {
            return p.reportInvalidRecord("invalid DriverRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        DriverEvent event(process, now());
        event.umid = moduleOf(r, r.modulesha1());
        event.fakeHash = r.fakehash();
        event.type = r.type();
        event.driverPath = p.pathFromIdOrReport(r.driverpathid()).value_or(Path());
        return emit(event);
    }

    // Describes a module, so it needs no process. It has no combined identifier: the two hashes
    // are separate fields and at least one must be there. Nearly everything else is copied only
    // when stored, which keeps "not known" apart from 0 and from empty text.
    bool metadata(const pbEvents::MetadataRecord& r) {
        if (!r.has_pathid() || (!r.has_sha1() && !r.has_sha256())) {
            return p.reportInvalidRecord("invalid MetadataRecord");
        }
        auto path = p.pathFromIdOrReport(r.pathid());
        if (!path) {
            return false;
        }
        auto m = std::make_shared<ModuleMetadata>(
            UniqueModuleIdentifier(r.has_sha1() ? sha1From(r.sha1()) : Sha1Hash(),
                                   r.has_sha256() ? sha256From(r.sha256()) : Sha256Hash()));
        if (r.has_md5()) {
            m->md5 = Md5Hash(StaticBufferHash<16>(fixedBytes<16>(r.md5())));
        }
        if (r.has_filesize()) {
            m->fileSize = r.filesize();
        }
        // An optional is passed so that an absent origin can be told from a stored 0.
        m->fileOrigin =
            toModuleOrigin(r.has_fileorigin() ? std::optional<int>(r.fileorigin()) : std::nullopt);
        if (r.has_processsignernameid()) {
            m->processSignerName = p.stringFromId(r.processsignernameid());
        }
        // The stored number follows an older scheme, and legacySignatureType translates it;
        // ruleAlarm uses the same function for its field of this name.
        if (r.has_processsigntype()) {
            m->processSignType = legacySignatureType(r.processsigntype());
        }
        if (r.has_packernameid()) {
            m->packerName = p.stringFromId(r.packernameid());
        }
        if (r.has_sfxnameid()) {
            m->sfxName = p.stringFromId(r.sfxnameid());
        }
        if (r.has_whitelisttype()) {
            m->whitelistType = static_cast<hv::AndvarWhitelistType>(r.whitelisttype());
        }
        if (r.has_moduleflags()) {
            m->moduleFlags = r.moduleflags();
        }
        // The Windows form is looked at first and the Mac form only without it. With neither, the
        // type-specific part of the metadata is left unset.
        if (r.has_pemetadata()) {
            PEMetadata pe;
            const auto& stored = r.pemetadata();
            if (stored.has_emulationstatus()) {
                pe.emulationStatus = stored.emulationstatus();
            }
            if (stored.has_fileversioninfo()) {
                const auto& v = stored.fileversioninfo();
                auto& out = pe.fileVersionInfo;
                // The getters are called for absent fields too and then give id 0, so the flag has
                // to decide. Without it an absent field would be filled with whatever stands under
                // id 0.
                const auto text = [&](bool has, std::uint32_t id, std::optional<std::wstring>& to) {
                    if (has) {
                        to = p.stringFromId(id);
                    }
                };
                text(v.has_companynameid(), v.companynameid(), out.companyName);
                text(v.has_filedescriptionid(), v.filedescriptionid(), out.fileDescription);
                text(v.has_productnameid(), v.productnameid(), out.productName);
                text(v.has_fileversionid(), v.fileversionid(), out.fileVersion);
                text(v.has_productversionid(), v.productversionid(), out.productVersion);
                text(v.has_internalnameid(), v.internalnameid(), out.internalName);
                text(v.has_originalfilenameid(), v.originalfilenameid(), out.originalFileName);
            }
            m->moduleTypeMetaData = std::move(pe);
        } else if (r.has_machometadata()) {
            MachoMetadata macho;
            const auto& stored = r.machometadata();
            if (stored.has_machofilesignatureinfo()) {
                const auto& info = stored.machofilesignatureinfo();
                // A stored signature block with neither user nor signer is treated as no
                // signature, so the consumer does not take an empty block for a signed file.
                if (info.has_userid() || info.signercnid_size() > 0) {
                    MachoMetadata::MachoFileSignatureInfo signature;
                    if (info.has_userid()) {
                        signature.userId = p.stringFromId(info.userid());
                    }
                    for (const auto id : info.signercnid()) {
                        signature.signerCn.insert(p.stringFromId(id));
                    }
                    macho.machoFileSignatureInfo = std::move(signature);
                }
            }
            if (stored.has_ismachoprotected()) {
                macho.machoIsProtected = stored.ismachoprotected();
            }
            if (stored.has_signatureid()) {
                macho.signatureId = p.stringFromId(stored.signatureid());
            }
            m->moduleTypeMetaData = std::move(macho);
        }
        m->originEmailSender = p.stringFromId(r.originemailsender());
        m->originEmailReceiver = p.stringFromId(r.originemailreceiver());
        m->originEmailSubject = p.stringFromId(r.originemailsubject());
        // When the newer field is present the older one is not consulted, even if the newer holds
        // no time. The older one is in seconds and has the same upper bound as in
        // timestampFromRecord, but a value out of range is left out quietly here, whereas a bad
        // newer one throws.
        if (r.has_originemailreceivedat()) {
            if (auto time = timestampFromRecord(r.originemailreceivedat())) {
                m->originEmailReceived = utils::time::NoSubsecondPrecision{*time};
            }
        } else if (r.has_originemailreceived() && r.originemailreceived() >= 0 &&
                   r.originemailreceived() <= INT64_MAX / 1000000) {
            m->originEmailReceived = utils::time::NoSubsecondPrecision{
                utils::toTimePoint(r.originemailreceived() * 1000000)};
        }
        // The parent module follows the rule of moduleOf, full identifier first, but stays unset
        // when neither form is stored.
        if (r.has_originparentumid()) {
            m->originParent = moduleIdentifierFromRecord(r.originparentumid());
        } else if (r.has_originparentsha1()) {
            m->originParent = UniqueModuleIdentifier(sha1From(r.originparentsha1()), Sha256Hash());
        }
        if (r.has_lastnearmissreport()) {
            if (auto time = timestampFromRecord(r.lastnearmissreport())) {
                m->lastNearMissReport = utils::time::NoSubsecondPrecision{*time};
            }
        }
        if (r.has_omrinscore()) {
            m->omrinScore = r.omrinscore();
        }
        if (r.has_safeflag()) {
            m->safeFlag = r.safeflag();
        }
        for (const auto id : r.tags()) {
            m->tags.insert(utils::ciwstring(p.stringFromId(id)));
        }
        // An absent source field counts as 1, the same default that malwareAlarm uses.
        MetadataEvent event(
            now(), std::move(m), std::move(*path),
            static_cast<PathSourceField>(r.has_pathsourcefield() ? r.pathsourcefield() : 1u));
        return emit(event);
    }

    // ---- Processes acting on others, system activity ----

    bool openProcess(const pbEvents::OpenProcessRecord& r) {
        // Follows the rule of injection: the target needs an identifier wherever the log uses
        // them. Both processes must be known, or nothing is passed on.
        if (!r.has_processaccessrights() || !r.has_targetprocesspid() ||
            (p.useProcessUniqueIdentifier_ && !r.has_targetprocessuniqueidentifier())) {
            return p.reportInvalidRecord("invalid OpenProcessRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        auto target =
            otherProcess(static_cast<std::uint64_t>(r.targetprocesspid()),
                         r.has_targetprocessuniqueidentifier(), r.targetprocessuniqueidentifier());
        if (!target) {
            return false;
        }
        OpenProcessEvent event(process, now(), r.processaccessrights());
        event.targetProcess = std::move(target);
        return emit(event);
    }

    // The event does not depend on a known process: the acting, client and target process may each
    // be null. Failed lookups are reported on the way, but the class, method and command line
    // still reach the consumer.
    bool wmiExecution(const pbEvents::WmiExecutionRecord& r) {
        if (!r.has_classnameid() || !r.has_methodnameid() || !r.has_commandlineid() ||
            !r.has_islocal()) {
            return p.reportInvalidRecord("invalid WmiExecutionRecord");
        }
        auto process = p.currentProcess();
        WmiExecutionEvent event(process, now());
        event.className = p.stringFromId(r.classnameid());
        event.methodName = p.stringFromId(r.methodnameid());
        event.commandLine = p.stringFromId(r.commandlineid());
        event.isLocal = r.islocal();
        if (r.has_clientmachinefqdnid()) {
            event.clientMachineFqdn = p.stringFromId(r.clientmachinefqdnid());
        }
        // Looked up only when a pid is stored, so a call without a client process does not lead to
        // a message about an unknown pid.
        if (r.has_clientprocesspid()) {
            event.clientProcess =
                otherProcess(r.clientprocesspid(), r.has_clientprocessuniqueidentifier(),
                             r.clientprocessuniqueidentifier());
        }
        if (r.has_targetprocesspid()) {
            event.targetProcess =
                otherProcess(r.targetprocesspid(), r.has_targetprocessuniqueidentifier(),
                             r.targetprocessuniqueidentifier());
        }
        return emit(event);
    }

    // Unlike the other two WMI readers this one drops the event when the current process is
    // unknown.
    bool wmiPersistence(const pbEvents::WmiPersistenceRecord& r) {
        if (!r.has_eventfilternameid() || !r.has_queryid() || !r.has_eventconsumernameid() ||
            !r.has_handlerid()) {
            return p.reportInvalidRecord("invalid WmiPersistenceRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        WmiPersistenceEvent event(process, now());
        event.eventFilterName = p.stringFromId(r.eventfilternameid());
        event.query = p.stringFromId(r.queryid());
        event.eventConsumerName = p.stringFromId(r.eventconsumernameid());
        event.handler = p.stringFromId(r.handlerid());
        // The user may be absent, but one that is present and incomplete refuses the record:
        // leaving it out quietly would look as if no user had been stored.
        if (r.has_triggeringuser()) {
            event.triggeringUser = userInfoFromRecord(r.triggeringuser());
            if (!event.triggeringUser) {
                return p.reportInvalidRecord("invalid triggeringUser in WmiPersistenceRecord");
            }
        }
        return emit(event);
    }

    // Like wmiExecution, it accepts an unknown acting or client process and passes the query on
    // with null in its place.
    bool wmiQuery(const pbEvents::WmiQueryRecord& r) {
        if (!r.has_queryid() || !r.has_islocal()) {
            return p.reportInvalidRecord("invalid WmiQueryRecord");
        }
        auto process = p.currentProcess();
        WmiQueryEvent event(process, now());
        event.query = p.stringFromId(r.queryid());
        event.isLocal = r.islocal();
        if (r.has_clientmachinefqdnid()) {
            event.clientMachineFqdn = p.stringFromId(r.clientmachinefqdnid());
        }
        if (r.has_clientprocesspid()) {
            event.clientProcess =
                otherProcess(r.clientprocesspid(), r.has_clientprocessuniqueidentifier(),
                             r.clientprocessuniqueidentifier());
        }
        return emit(event);
    }

    // For activities that are no more than a type number. The cast takes its target from the
    // event's own field, so one template serves events whose type fields differ.
    template <typename Event, typename Record>
    bool typedActivity(const Record& r, const char* invalid) {
        if (!r.has_type()) {
            return p.reportInvalidText(invalid);
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        Event event(process, now());
        event.type = static_cast<decltype(event.type)>(r.type());
        return emit(event);
    }

    // The acting process may be null, but the module path must resolve. The module is taken from
    // the full identifier alone; there is no fallback to a SHA-1.
    bool service(const pbEvents::WinServicesActivityRecord& r) {
        if (!r.has_umid() || !r.has_activitytype() || !r.has_serviceid() || !r.has_servicetype() ||
            !r.has_serviceloadtype() || !r.has_modulepathid()) {
            return p.reportInvalidRecord("invalid WinServicesActivityRecord");
        }
        auto process = p.currentProcess();
        auto path = p.pathFromIdOrReport(r.modulepathid());
        if (!path) {
            return false;
        }
        std::shared_ptr<ProcessInfo> serviceProcess;
        // The process of the service is looked up only for activity type 1, and only when the
        // record has what the log's way of naming processes needs. In other cases it stays null
        // without a report.
        if (r.activitytype() == 1 && r.has_serviceprocesspid() &&
            (r.has_serviceprocessuniqueidentifier() || !p.useProcessUniqueIdentifier_)) {
            serviceProcess =
                otherProcess(r.serviceprocesspid(), r.has_serviceprocessuniqueidentifier(),
                             r.serviceprocessuniqueidentifier());
        }
        WinServicesActivityEvent event(
            process, now(), r.activitytype(), p.stringFromId(r.serviceid()), r.servicetype(),
            r.serviceloadtype(), std::move(*path), moduleIdentifierFromRecord(r.umid()),
            std::move(serviceProcess));
        return emit(event);
    }

    bool scheduledTask(const pbEvents::WinScheduledTaskRecord& r) {
        // The action is a protobuf oneof, so it is either a COM handler or a program to run. "Not
        // set" is refused here, which lets the else branch below take the second form for granted.
        if (!r.has_tasknameid() || !r.has_tasklocationid() || !r.has_isenabled() ||
            r.action_case() == pbEvents::WinScheduledTaskRecord::ACTION_NOT_SET) {
            return p.reportInvalidRecord("invalid WinScheduledTaskRecord");
        }
        ScheduledTaskAction action;
        if (r.has_comactionhandler()) {
            action = uuidFromBytes(r.comactionhandler());
        } else {
            // A program action must be complete: identifier, argument and both paths. An unknown
            // path id ends the record, and pathFromIdOrReport has reported it by then.
            const auto& exec = r.execaction();
            if (!exec.has_umid() || !exec.has_argumentid() || !exec.has_modulepathid() ||
                !exec.has_workingdirid()) {
                return p.reportInvalidRecord("invalid WinScheduledTaskRecord");
            }
            auto modulePath = p.pathFromIdOrReport(exec.modulepathid());
            if (!modulePath) {
                return false;
            }
            auto workingDirectory = p.pathFromIdOrReport(exec.workingdirid());
            if (!workingDirectory) {
                return false;
            }
            ScheduledTaskExecAction out;
            out.modulePath = std::move(*modulePath);
            out.umid = moduleIdentifierFromRecord(exec.umid());
            out.argument = utils::wideToUtf8(p.stringFromId(exec.argumentid()));
            out.workingDirectory = std::move(*workingDirectory);
            action = std::move(out);
        }
        // Three ways to go: a stored boundary becomes a time, a missing or empty one stays unset
        // without a report, and one that cannot be represented throws and ends the replay.
        std::optional<Time> boundary;
        if (r.has_boundary()) {
            boundary = timestampFromRecord(r.boundary());
        }
        // The process is looked up last and may be null; the task is passed on all the same.
        WinScheduledTaskEvent event(
            p.currentProcess(), now(), r.type(), p.stringFromId(r.tasknameid()),
            p.stringFromId(r.tasklocationid()), r.isenabled(), boundary, std::move(action));
        return emit(event);
    }

    bool bitsJob(const pbEvents::BitsJobAddFileRecord& r) {
        if (!r.has_jobowner() || !r.has_jobtitleid() || !r.has_filecount() ||
            !r.has_localpathid() || !r.has_remotepathid()) {
            return p.reportInvalidRecord("invalid BitsJobAddFileRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        // Unknown paths are reported and replaced by empty ones, so the job is still passed on. An
        // incomplete owner, by contrast, refuses the record.
        Path localPath = p.pathFromIdOrReport(r.localpathid()).value_or(Path());
        Path remotePath = p.pathFromIdOrReport(r.remotepathid()).value_or(Path());
        auto owner = userInfoFromRecord(r.jobowner());
        if (!owner) {
            return p.reportInvalidRecord("invalid jobOwner in BitsJobAddFileRecord");
        }
        BitsJobAddFileEvent event(process, now(), std::move(*owner), p.stringFromId(r.jobtitleid()),
                                  static_cast<std::uint32_t>(r.filecount()), std::move(localPath),
                                  std::move(remotePath));
        return emit(event);
    }

    // The six fields are required as a set. The shadow id is checked for presence but not for
    // length, so a value that is not 16 bytes long becomes the nil uuid.
    bool shadowCopyDelete(const pbEvents::VolumeShadowCopyDeleteRecord& r) {
        if (!r.has_shadowid() || !r.has_snapshotdeviceobjectid() || !r.has_originalvolumenameid() ||
            !r.has_originatingmachineid() || !r.has_servicemachineid() || !r.has_providernameid()) {
            return p.reportInvalidRecord("invalid VolumeShadowCopyDeleteRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        VolumeShadowCopyInfo info;
        info.shadowId = uuidFromBytes(r.shadowid());
        info.snapshotDeviceObject = p.stringFromId(r.snapshotdeviceobjectid());
        info.originalVolumeName = p.stringFromId(r.originalvolumenameid());
        info.originatingMachine = p.stringFromId(r.originatingmachineid());
        info.serviceMachine = p.stringFromId(r.servicemachineid());
        info.providerName = p.stringFromId(r.providernameid());
        VolumeShadowCopyDeleteEvent event(process, now(), std::move(info));
        return emit(event);
    }

    bool usbMount(const pbEvents::USBMountRecord& r) {
        if (!r.has_eventtype() || !r.has_devicenameid() || !r.has_classnameid()) {
            return p.reportInvalidRecord("invalid USBMountRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        USBDeviceInfo device;
        device.deviceName = p.stringFromId(r.devicenameid());
        device.className = p.stringFromId(r.classnameid());
        // Both numbers read 0 when absent, and 0 for both is taken as "not known". One of them
        // being set is enough: vendor 1133 with product 0 is kept as a pair.
        if (r.vendorid() != 0 || r.productid() != 0) {
            device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{r.vendorid(), r.productid()};
        }
        if (r.has_bluetoothid()) {
            device.bluetoothAddress = p.stringFromId(r.bluetoothid());
        }
        // One incomplete interface refuses the whole device, including the interfaces already
        // read, so the consumer does not get a partial list.
        for (const auto& interface : r.interfaces()) {
            if (!interface.has_nameid() || !interface.has_pathid()) {
                return p.reportInvalidRecord("invalid Interface data in USBMountRecord");
            }
            device.interfaces.push_back(
                {p.stringFromId(interface.nameid()), p.stringFromId(interface.pathid())});
        }
        USBMountEvent event(process, now(), static_cast<std::int32_t>(r.eventtype()),
                            std::move(device));
        return emit(event);
    }

    // ---- Alarms ----

    // The IP version of an address family stored by older writers, by the log's platform.
    utils::IpAddressFamily legacyVersion(std::uint32_t family) const {
        // The same number means different families on different systems: IPv6 is 23 on Windows and
        // 10 on Linux. osFamily_ is set by machineData and starts out of range, so until the
        // machine data has been read the older addresses cannot be told apart. machineData accepts
        // family 3 as well, which has no mapping here.
        if (p.osFamily_ > 2) {
            return utils::IpAddressFamily::None;
        }
        return ipVersionFromAddressFamily(static_cast<AddressFamilyPlatform>(p.osFamily_),
                                          static_cast<std::int32_t>(family));
    }

    // An endpoint of the older form: the version decides which member is read, a member of
    // the other version gives the zero address.
    std::optional<IpEndpoint> legacyEndpoint(utils::IpAddressFamily version, bool hasV4,
                                             const std::string& v4, bool hasV6,
                                             const std::string& v6, std::uint32_t port) const {
        if (version == utils::IpAddressFamily::IPv6) {
            return v6Endpoint(hasV6 ? v6 : std::string(), port);
        }
        if (version == utils::IpAddressFamily::IPv4) {
            return v4Endpoint(hasV4 ? v4 : std::string(), port);
        }
        return std::nullopt;
    }

    // Rebuilds the rule as the engine would have held it, with its description and what was known
    // about the module. The alarm's uuid is not read from this record but from the one
    // setAlarmUuid handled before, so the order of the records in the log matters.
    bool ruleAlarm(const pbEvents::RuleActivatedAlarmRecord& r) {
        if (!r.has_severity() || !r.has_ruleid() || !r.has_nameid() ||
            !r.has_allowmultiplealarmsperprocess()) {
            return p.reportInvalidRecord("invalid RuleActivatedAlarmRecord");
        }
        const TriggeredAlarmContext context(r.severity(), uuidOf(p.takeAlarmUuid()));
        TriggeredRule rule;
        rule.ruleId = r.ruleid();
        // Must come before the category and the guid, which are written through `rule.description`
        // further down.
        rule.description = makeRuleDescriptionFromName(p.stringFromId(r.nameid()), r.severity());
        if (r.has_isoperationevaluated()) {
            rule.isOperationEvaluated = r.isoperationevaluated();
        }
        rule.allowMultipleAlarmsPerProcess = r.allowmultiplealarmsperprocess();
        // Set as a whole or not at all; inside it, just the stored ratings are filled in, as in
        // nimbra.
        if (r.has_clouddata()) {
            const auto& stored = r.clouddata();
            cloudutils::CloudData cloud;
            if (stored.has_age()) {
                cloud.age = stored.age();
            }
            if (stored.has_reputation()) {
                cloud.reputation = stored.reputation();
            }
            if (stored.has_status()) {
                cloud.status = static_cast<cloudutils::CloudDetectionStatus>(stored.status());
            }
            if (stored.has_volume()) {
                cloud.volume = stored.volume();
            }
            rule.cloudData = cloud;
        }
        // Translated from the older numbering first and then kept as a plain number, since the
        // rule holds the type that way.
        if (r.has_processsigntype()) {
            rule.processSignType =
                static_cast<std::uint32_t>(legacySignatureType(r.processsigntype()));
        }
        if (r.has_processsignernameid()) {
            rule.processSignerName = p.stringFromId(r.processsignernameid());
        }
        if (r.has_categoryid()) {
            rule.description->category = p.stringFromId(r.categoryid());
        }
        if (r.has_ruleguid()) {
            rule.description->guid = uuidFromBytes(r.ruleguid());
        }
        // The process may be null: an alarm is passed on even when the process it is about is not
        // known.
        RuleActivatedAlarmEvent event(p.currentProcess(), now(), std::move(rule), context);
        return emit(event);
    }

    // Eight fields are required, but neither a hash nor the image path is among them, so a
    // detection can be replayed without either.
    bool malwareAlarm(const pbEvents::MalwareAlarmRecord& r) {
        if (!r.has_alarmtype() || !r.has_severity() || !r.has_trigger() || !r.has_action() ||
            !r.has_actiondeferred() || !r.has_malwaretype() || !r.has_malwarenameid() ||
            !r.has_scannerid()) {
            return p.reportInvalidRecord("invalid MalwareAlarmRecord");
        }
        // The uuid is taken once the required fields have been checked, so a refused record does
        // not call takeAlarmUuid. The other alarm readers keep to the same order.
        MalwareDetection detection(
            TriggeredAlarmContext::fromSeverity(r.severity(), uuidOf(p.takeAlarmUuid())));
        // Looked up without reporting, as the path is optional: an absent or unknown id may give
        // an empty path.
        detection.imagePath = p.pathFromId(r.imagepathid()).value_or(Path());
        if (r.has_umid()) {
            detection.umid = moduleIdentifierFromRecord(r.umid());
        } else if (r.has_exehash()) {
            detection.umid = UniqueModuleIdentifier(sha1From(r.exehash()), Sha256Hash());
        }
        detection.actionDeferred = r.actiondeferred();
        detection.malwareType = r.malwaretype();
        detection.scannerObjectType =
            r.has_scannerobjecttype() ? static_cast<std::int32_t>(r.scannerobjecttype()) : 0;
        detection.malwareName = p.stringFromId(r.malwarenameid());
        detection.scannerId = static_cast<std::int32_t>(r.scannerid());
        detection.uri = r.has_uriid() ? p.stringFromId(r.uriid()) : std::wstring();
        // An absent mark counts as active, which is why the test is "not stored, or true". The
        // source field falls back to 1 and the object type to 0.
        detection.isActiveModule = !r.has_isactivemodule() || r.isactivemodule();
        detection.pathSourceField =
            r.has_pathsourcefield() ? static_cast<std::int32_t>(r.pathsourcefield()) : 1;
        MalwareAlarmEvent event(p.currentProcess(), now(), r.alarmtype(), r.trigger(), r.action(),
                                std::move(detection));
        return emit(event);
    }

    // Both the attacking and the target process must be known, and both are looked up before the
    // uuid is taken.
    bool exploitAlarm(const pbEvents::ExploitDetectedAlarmRecord& r) {
        if (!r.has_severity() || !r.has_targetprocesspid() ||
            (p.useProcessUniqueIdentifier_ && !r.has_targetprocessuniqueidentifier())) {
            return p.reportInvalidRecord("invalid ExploitDetectedAlarmRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        auto target = otherProcess(r.targetprocesspid(), r.has_targetprocessuniqueidentifier(),
                                   r.targetprocessuniqueidentifier());
        if (!target) {
            return false;
        }
        ExploitDetectedAlarmEvent event(
            process, now(), std::move(target),
            TriggeredAlarmContext::fromSeverity(r.severity(), uuidOf(p.takeAlarmUuid())));
        return emit(event);
    }

    bool cryptoBlockerAlarm(const pbEvents::CryptoBlockerDetectionAlarmRecord& r) {
        if (!r.has_victimprocesspid() || !r.has_threatnameid() ||
            (p.useProcessUniqueIdentifier_ && !r.has_victimprocessuniqueidentifier())) {
            return p.reportInvalidRecord("invalid CryptoBlockerDetectionAlarmRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        // Not checked on purpose of the event's content: an unknown victim is passed on as null,
        // while the current process above is required. The lookup reports the unknown pid.
        auto victim = otherProcess(r.victimprocesspid(), r.has_victimprocessuniqueidentifier(),
                                   r.victimprocessuniqueidentifier());
        CryptoBlockerDetectionAlarmEvent event(process, now(), std::move(victim),
                                               p.stringFromId(r.threatnameid()),
                                               TriggeredAlarmContext(uuidOf(p.takeAlarmUuid())));
        return emit(event);
    }

    bool firewallAlarm(const pbEvents::FirewallDetectionAlarmRecord& r) {
        using Record = pbEvents::FirewallDetectionAlarmRecord;
        if (!r.has_severity() || !r.has_eventid() || !r.has_protocol() || !r.has_flags()) {
            return p.reportInvalidRecord("invalid FirewallDetectionAlarmRecord");
        }
        std::optional<IpEndpoint> source;
        std::optional<IpEndpoint> destination;
        // The newer form is chosen as soon as both addresses are present, and if one of them then
        // proves unusable the older fields are not tried. The older form needs the family, both
        // ports and a member set on each side, as the family is what says how the bytes are to be
        // read.
        if (r.has_srcipaddress() && r.has_dstipaddress()) {
            source = endpointFromIpAddress(r.srcipaddress());
            destination = endpointFromIpAddress(r.dstipaddress());
        } else if (r.has_addressfamily() && r.has_srcport() && r.has_dstport() &&
                   r.srcAddress_case() != Record::SRCADDRESS_NOT_SET &&
                   r.dstAddress_case() != Record::DSTADDRESS_NOT_SET) {
            const auto version = legacyVersion(r.addressfamily());
            source = legacyEndpoint(version, r.has_srcaddressv4(), r.srcaddressv4(),
                                    r.has_srcaddressv6(), r.srcaddressv6(), r.srcport());
            destination = legacyEndpoint(version, r.has_dstaddressv4(), r.dstaddressv4(),
                                         r.has_dstaddressv6(), r.dstaddressv6(), r.dstport());
        }
        // One end alone is not enough. This also catches older records read before the platform is
        // known, since legacyVersion then gives no version. It runs before the uuid is taken.
        if (!source || !destination) {
            return p.reportInvalidRecord(
                "invalid IP address value in FirewallDetectionAlarmRecord");
        }
        FirewallDetectionAlarmEvent event(
            p.currentProcess(), now(), r.eventid(), static_cast<std::uint16_t>(r.protocol()),
            r.flags(), TriggeredAlarmContext::fromSeverity(r.severity(), uuidOf(p.takeAlarmUuid())),
            p.stringFromId(r.threatnameid()));
        event.source = *source;
        event.destination = *destination;
        // Keeps a missing hardware address unset; without the flag the default instance would give
        // an address of zeros.
        const auto mac = [](bool has, const pbEvents::MacAddress& stored) {
            return has ? std::optional<machine_data::MacAddress>(
                             machine_data::MacAddress{stored.value(), stored.eui64()})
                       : std::nullopt;
        };
        event.sourceMac = mac(r.has_srcmac(), r.srcmac());
        event.destinationMac = mac(r.has_dstmac(), r.dstmac());
        event.arpMac = mac(r.has_arpmac(), r.arpmac());
        return emit(event);
    }

    bool blockedAddressAlarm(const pbEvents::BlockedAddressAlarmRecord& r) {
        using Record = pbEvents::BlockedAddressAlarmRecord;
        if (!r.has_severity() || !r.has_status() || (!r.has_urlid() && !r.has_ciurlid())) {
            return p.reportInvalidRecord("invalid BlockedAddressAlarmRecord");
        }
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        // The event takes either form as it keeps every URL: scheme and host in lower case.
        const std::wstring url = p.stringFromId(r.has_ciurlid() ? r.ciurlid() : r.urlid());
        // The same choice as for the URL, the `ci` field before the plain one, but the referer is
        // optional and stays empty when neither is stored.
        std::wstring referer;
        if (r.has_cirefererid()) {
            referer = p.stringFromId(r.cirefererid());
        } else if (r.has_refererid()) {
            referer = p.stringFromId(r.refererid());
        }
        // The address is read in the newer form, or in the older one with the platform's family
        // number. Unlike in userRemoteLogon it is required, so a record with neither form is
        // refused.
        std::optional<IpEndpoint> endpoint;
        if (r.has_ipaddress()) {
            endpoint = endpointFromIpAddress(r.ipaddress());
        } else if (r.has_addressfamily() && r.has_port() &&
                   r.address_case() != Record::ADDRESS_NOT_SET) {
            endpoint = legacyEndpoint(legacyVersion(r.addressfamily()), r.has_addressv4(),
                                      r.addressv4(), r.has_addressv6(), r.addressv6(), r.port());
        }
        if (!endpoint) {
            return p.reportInvalidRecord("invalid IP address value in BlockedAddressAlarmRecord");
        }
        BlockedAddressAlarmEvent event(
            process, now(), r.status(), url, referer,
            TriggeredAlarmContext::fromSeverity(r.severity(), uuidOf(p.takeAlarmUuid())));
        event.address = *endpoint;
        return emit(event);
    }

    // ---- Users ----

    std::optional<UserLogonActivityEvent> buildUserLogonEvent(const pbEvents::UserLogonRecord& r) {
        // Shared by the local and the remote logon. It hands back the event without sending it, so
        // the remote reader can take its fields over. Each empty result has been reported before
        // the return.
        if (!r.has_timestamp() || !r.has_targetuser() || !r.has_type() || !r.has_logontype()) {
            p.reportInvalidRecord("invalid UserLogonRecord");
            return std::nullopt;
        }
        auto process = p.currentProcess();
        if (!process) {
            return std::nullopt;
        }
        // Stamped with the time stored in the record and not with the running log time; a user
        // event carries its own.
        UserLogonActivityEvent event(process, timestampOrZero(r.timestamp()), r.type());
        auto target = userInfoFromRecord(r.targetuser());
        if (!target) {
            p.reportInvalidRecord("invalid targetUser in UserLogonRecord");
            return std::nullopt;
        }
        event.targetUser = std::move(*target);
        // Who caused the logon is optional, but a stored and incomplete user refuses the record.
        if (r.has_donebyuser()) {
            auto doneBy = userInfoFromRecord(r.donebyuser());
            if (!doneBy) {
                p.reportInvalidRecord("invalid doneByuser in UserLogonRecord");
                return std::nullopt;
            }
            event.doneByUser = std::move(*doneBy);
        }
        event.logonType = r.logontype();
        // These three belong together: if one is missing none is read, and the event keeps its
        // defaults.
        if (r.has_authpackagenameid() && r.has_logonprocessnameid() && r.has_elevatedtoken()) {
            event.authPackageName = p.stringFromId(r.authpackagenameid());
            event.logonProcessName = p.stringFromId(r.logonprocessnameid());
            event.elevatedToken = r.elevatedtoken();
        }
        return event;
    }

    bool userLogon(const pbEvents::UserLogonRecord& r) {
        auto event = buildUserLogonEvent(r);
        return event && emit(*event);
    }

    bool userRemoteLogon(const pbEvents::UserRemoteLogonRecord& r) {
        using Record = pbEvents::UserRemoteLogonRecord;
        // An absent inner record reads as the default instance, which buildUserLogonEvent refuses
        // for its missing fields. The report below then names the outer record as well.
        auto logon = buildUserLogonEvent(r.userlogonrecord());
        if (!logon) {
            return p.reportInvalidRecord("invalid UserLogonRecord in UserRemoteLogonRecord");
        }
        // The remote event is a type of its own, so the fields are moved across one by one. A
        // field added to the local logon has to be added here too, or it is lost for remote
        // logons.
        UserRemoteLogonActivityEvent event(logon->process, logon->timestamp, logon->type);
        event.targetUser = std::move(logon->targetUser);
        event.doneByUser = std::move(logon->doneByUser);
        event.logonType = logon->logonType;
        event.authPackageName = std::move(logon->authPackageName);
        event.logonProcessName = std::move(logon->logonProcessName);
        event.elevatedToken = logon->elevatedToken;
        // The type of logon has to be a remote one; otherwise the record contradicts its own kind
        // and is refused.
        if (!isRemoteLogonType(event.logonType)) {
            return p.reportInvalidRecord("invalid LogonType in UserRemoteLogonRecord");
        }
        // The address may be missing, but a stored one that cannot be read refuses the record. An
        // older address with a family number that has no known version ends up in the second
        // report.
        if (r.has_ipaddress()) {
            event.address = endpointFromIpAddress(r.ipaddress());
            if (!event.address) {
                return p.reportInvalidRecord("invalid IP address value in UserRemoteLogonRecord");
            }
        } else if (r.has_addressfamily() && r.has_port() &&
                   r.address_case() != Record::ADDRESS_NOT_SET) {
            event.address =
                legacyEndpoint(legacyVersion(r.addressfamily()), r.has_addressv4(), r.addressv4(),
                               r.has_addressv6(), r.addressv6(), r.port());
            if (!event.address) {
                return p.reportInvalidRecord("invalid IP address value in UserRemoteLogonRecord");
            }
        }
        if (r.has_hostnameid()) {
            event.hostName = p.stringFromId(r.hostnameid());
        }
        return emit(event);
    }

    // Returns the event unsent, so that userInGroup can add the group first. Unlike for a logon,
    // the user who made the change is required, and one report covers either user being
    // incomplete.
    template <typename Event, typename Record>
    std::optional<Event> userManagement(const Record& r, const char* invalid,
                                        const char* invalidUser) {
        if (!r.has_timestamp() || !r.has_targetuser() || !r.has_type() || !r.has_donebyuser()) {
            p.reportInvalidText(invalid);
            return std::nullopt;
        }
        auto process = p.currentProcess();
        if (!process) {
            return std::nullopt;
        }
        Event event(process, timestampOrZero(r.timestamp()), r.type());
        auto target = userInfoFromRecord(r.targetuser());
        auto doneBy = userInfoFromRecord(r.donebyuser());
        if (!target || !doneBy) {
            p.reportInvalidText(invalidUser);
            return std::nullopt;
        }
        event.targetUser = std::move(*target);
        event.doneByUser = std::move(*doneBy);
        return event;
    }

    // The group fields are checked before the common part, so an incomplete record is refused
    // without looking up the process or the users.
    bool userInGroup(const pbEvents::UserInGroupManagementRecord& r) {
        if (!r.has_groupsidid() || !r.has_groupnameid() || !r.has_groupsidnameuse()) {
            return p.reportInvalidRecord("invalid UserInGroupManagementRecord");
        }
        auto event = userManagement<UserInGroupManagementActivityEvent>(
            r, "invalid UserInGroupManagementRecord",
            "invalid UserInfo in UserInGroupManagementRecord");
        if (!event) {
            return false;
        }
        event->groupName = p.stringFromId(r.groupnameid());
        event->groupSid = p.stringFromId(r.groupsidid());
        event->groupSidNameUse = r.groupsidnameuse();
        return emit(*event);
    }

    // ---- Scripts ----

    bool amsiTrigger(const pbEvents::AmsiTriggerRecord& r) {
        auto process = p.currentProcess();
        if (!process) {
            return false;
        }
        std::wstring content;
        // The encoded form is preferred over plain text. It is decoded with the key given to the
        // parser's constructor, which therefore has to be the key the writer used.
        if (r.has_encodedcontentid()) {
            const std::wstring encoded = p.stringFromId(r.encodedcontentid());
            try {
                content =
                    utils::decodeBase64WithXor(encoded.data(), encoded.size(), p.base64XorKey_);
            } catch (const base64::decode_error&) {
                // Caught here so that unreadable content costs just this record. Left alone, the
                // exception would reach processRecord, which ends the replay.
                return p.reportInvalidRecord("invalid encoded script content");
            }
        } else if (r.has_scriptcontentid()) {
            content = p.stringFromId(r.scriptcontentid());
        } else {
            return p.reportInvalidRecord("invalid AmsiTriggerRecord");
        }
        // Neither hash is required; a script stored without them gets an identifier of two default
        // hashes.
        const UniqueModuleIdentifier umid(
            r.has_scriptsha1() ? sha1From(r.scriptsha1()) : Sha1Hash(),
            r.has_scriptsha256() ? sha256From(r.scriptsha256()) : Sha256Hash());
        AmsiTriggerEvent event(
            process, now(),
            r.has_scriptappnameid() ? p.stringFromId(r.scriptappnameid()) : std::wstring(),
            r.has_scriptnameid() ? p.stringFromId(r.scriptnameid()) : std::wstring(),
            std::move(content), umid);
        return emit(event);
    }

    // ---- Machine data ----

    bool machineData(const pbEvents::MachineDataRecord& r) {
        // Describes the machine and needs no process. Its three parts, system, product version and
        // HIPS data, are independent and optional, but a damaged part refuses the whole event.
        MachineDataEvent event(now());
        if (r.has_osfamilyid()) {
            std::string version;
            if (r.has_osversionid()) {
                version = utils::wideToUtf8(p.stringFromId(r.osversionid()));
            } else {
                // Older records hold the version in four numbers: 10, 0, 19045 and 3 become
                // "10.0.19045.3". Absent parts read 0.
                version = fmt::format("{}.{}.{}.{}", r.osversionpart0_deprecated(),
                                      r.osversionpart1_deprecated(), r.osversionpart2_deprecated(),
                                      r.osversionpart3_deprecated());
            }
            // Checked before the number is cast to the enum further down, and before osFamily_
            // changes, so an unsupported family does not disturb the reading of older addresses.
            if (r.osfamilyid() > 3) {
                return p.reportInvalidRecord(
                    "Obtained 'ID of OS family' is not supported. Obtained: {}, Max supported: {}",
                    r.osfamilyid(), 3);
            }
            if (r.osarchitectureid() > 1) {
                return p.reportInvalidRecord(
                    "Obtained 'ID of OS architecture' is not supported. Obtained: {} , Max "
                    "supported: {}",
                    r.osarchitectureid(), 1);
            }
            std::vector<machine_data::InterfaceData> interfaces;
            // An interface needs a complete hardware address; its lists of IP addresses may be
            // empty. One damaged entry refuses the record, so the machine is not shown with some
            // of its interfaces missing.
            for (const auto& stored : r.interfacesdata()) {
                if (!stored.has_macaddress()) {
                    return p.reportInvalidRecord("invalid InterfaceData in MachineDataRecord");
                }
                if (!stored.macaddress().has_value() || !stored.macaddress().has_eui64()) {
                    return p.reportInvalidRecord("invalid MacAddress in MachineDataRecord");
                }
                machine_data::InterfaceData out;
                out.macAddress = {stored.macaddress().value(), stored.macaddress().eui64()};
                for (const auto& v4 : stored.ipv4addresses()) {
                    if (!v4.address().has_addr() || !v4.mask().has_addr()) {
                        return p.reportInvalidRecord("invalid IPv4Address in MachineDataRecord");
                    }
                    out.ipv4Addresses.push_back({addressFromLittleEndian(v4.address().addr()),
                                                 addressFromLittleEndian(v4.mask().addr())});
                }
                for (const auto& v6 : stored.ipv6addresses()) {
                    if (!v6.address().has_high() || !v6.address().has_low()) {
                        return p.reportInvalidRecord("invalid IPv6Address in MachineDataRecord");
                    }
                    // The address is stored as two 64-bit halves: high 0x20010DB800000000 and low
                    // 1 give 2001:db8::1. The low half starts at byte 8.
                    in6_addr address{};
                    putBigEndian(v6.address().high(), address.s6_addr);
                    putBigEndian(v6.address().low(), address.s6_addr + 8);
                    out.ipv6Addresses.push_back(address);
                }
                interfaces.push_back(std::move(out));
            }
            const auto family = static_cast<machine_data::OsFamily>(r.osfamilyid());
            // A name that was not stored is replaced by the general name of the family.
            std::string name = r.has_osnameid() ? utils::wideToUtf8(p.stringFromId(r.osnameid()))
                                                : std::string(machine_data::osFamilyName(family));
            event.osData.emplace(machine_data::OsVersion(std::move(version)), family,
                                 static_cast<std::int32_t>(r.osarchitectureid()), std::move(name),
                                 r.osisserver(), interfaces);
            // The platform counts from here on, whatever the rest of the record holds.
            p.osFamily_ = static_cast<std::uint32_t>(family);
        }
        // Three parts are stored, so the revision is set to 0 explicitly. If one part is missing
        // the event is refused, but the platform set above stays in force.
        if (r.has_endpointversion()) {
            const auto& v = r.endpointversion();
            if (!v.has_major() || !v.has_minor() || !v.has_build()) {
                return p.reportInvalidRecord("invalid EndpointVersion in MachineDataRecord");
            }
            event.pluginVersion.major = static_cast<std::uint16_t>(v.major());
            event.pluginVersion.minor = static_cast<std::uint16_t>(v.minor());
            event.pluginVersion.build = static_cast<std::uint16_t>(v.build());
            event.pluginVersion.revision = 0;
        }
        if (r.has_hipsversionuser()) {
            // The user version decides whether this part is read; a missing kernel version then
            // reads 0. The time first seen falls back to the log time when it is absent or empty.
            event.hipsVersionUser = r.hipsversionuser();
            event.hipsVersionKernel = r.hipsversionkernel();
            std::optional<utils::TimePoint> firstSeen;
            if (r.has_hipsfirstseen()) {
                firstSeen = timestampFromRecord(r.hipsfirstseen());
            }
            event.hipsFirstSeen = firstSeen.value_or(now());
        }
        if (r.has_scannerversion()) {
            event.scannerVersion = r.scannerversion();
        }
        return emit(event);
    }

    // Leads a record to its reader. The result says whether the kind is known, not whether the
    // record was good: a refused record gives true as well, so one damaged record does not end the
    // replay. A new kind needs its own case here, or it is skipped as unknown.
    bool dispatch(const pbEvents::Event& e) {
        using E = pbEvents::Event;
        switch (e.eventType_case()) {
            case E::kTimestamp:
                setTimestamp(e.timestamp());
                return true;
            case E::kProcessId:
                setProcessId(e.processid());
                return true;
            case E::kAlarmUuid:
                setAlarmUuid(e.alarmuuid());
                return true;
            case E::kProcess:
                defineProcess(e.process());
                return true;
            case E::kStartProcessRecord:
                startProcess(e.startprocessrecord());
                return true;
            case E::kTerminateProcess:
                terminateProcess(e.terminateprocess());
                return true;
            case E::kProcessInjectionRecord:
                injection(e.processinjectionrecord());
                return true;
            case E::kRemoteThreadDeprecated:
                remoteThread(e.remotethread_deprecated());
                return true;
            case E::kFileIoCreate:
                // The allowed opcodes are given here and not in fileRecord, because the two kinds
                // that share it accept different ones: 64 is valid here and not for the next kind.
                fileRecord<FileIoCreateEvent>(e.fileiocreate(), "invalid FileIoCreateRecord",
                                              {2, 64, 255});
                return true;
            case E::kFileIoInfo:
                fileRecord<FileIoInfoEvent>(e.fileioinfo(), "invalid FileIoInfoRecord",
                                            {69, 70, 71, 72});
                return true;
            case E::kFileIoReadWrite:
                fileReadWrite(e.fileioreadwrite());
                return true;
            case E::kFileRename:
                fileRename(e.filerename());
                return true;
            case E::kRegistry:
                registry(e.registry());
                return true;
            case E::kFileAttributeRecord:
                fileAttribute(e.fileattributerecord());
                return true;
            case E::kWinVirtualDiskMountedRecord:
                virtualDisk(e.winvirtualdiskmountedrecord());
                return true;
            case E::kTcpV4:
                tcp(e.tcpv4(), false, "invalid TcpV4Record");
                return true;
            case E::kTcpV6:
                tcp(e.tcpv6(), true, "invalid TcpV6Record");
                return true;
            case E::kTcpIpProtocolIdentifiedV4:
                protocolIdentified(e.tcpipprotocolidentifiedv4(), false,
                                   "invalid TcpIpProtocolIdentifiedV4Record");
                return true;
            case E::kTcpIpProtocolIdentifiedV6:
                protocolIdentified(e.tcpipprotocolidentifiedv6(), true,
                                   "invalid TcpIpProtocolIdentifiedV6Record");
                return true;
            case E::kHttpV4:
                http(e.httpv4(), false, "invalid HttpV4Record");
                return true;
            case E::kHttpV6:
                http(e.httpv6(), true, "invalid HttpV6Record");
                return true;
            case E::kOutboundTraffic:
                outboundTraffic(e.outboundtraffic());
                return true;
            case E::kDnsRecord:
                dns(e.dnsrecord());
                return true;
            case E::kDropEventRecord:
                // A dropped event has no process, so its rule is passed on without a lookup.
                ruleAction<DropEvent>(
                    false,
                    ruleOfId(e.dropeventrecord().has_ruleid() ? e.dropeventrecord().ruleid() : -1),
                    false);
                return true;
            case E::kScriptExecutedRecord: {
                const auto& r = e.scriptexecutedrecord();
                // ruleAction fails only when the context holds no known process; the lookup
                // it made has already reported the pid, so it is not looked up again here.
                if (!ruleAction<ScriptExecutedEvent>(
                        true, ruleOfId(r.has_ruleid() ? r.ruleid() : -1), false)) {
                    p.reportInvalidRecord("invalid ScriptExecutedRecord: process info");
                }
                return true;
            }
            case E::kHideCommandLineRecord: {
                const auto& r = e.hidecommandlinerecord();
                ruleAction<HideCommandLineEvent>(true, ruleOfId(r.has_ruleid() ? r.ruleid() : -1),
                                                 false);
                return true;
            }
            case E::kIsolationByRuleRecord:
                ruleAction<IsolationByRuleEvent>(
                    false,
                    triggeredRuleFromRecord(e.isolationbyrulerecord().alarmtriggeredeventrecord()),
                    true);
                return true;
            case E::kShutdownRecord:
                ruleAction<ShutdownEvent>(
                    false, triggeredRuleFromRecord(e.shutdownrecord().alarmtriggeredeventrecord()),
                    true);
                return true;
            case E::kRebootRecord:
                ruleAction<RebootEvent>(
                    false, triggeredRuleFromRecord(e.rebootrecord().alarmtriggeredeventrecord()),
                    true);
                return true;
            case E::kLogOutRecord:
                ruleAction<LogOutEvent>(
                    false, triggeredRuleFromRecord(e.logoutrecord().alarmtriggeredeventrecord()),
                    false);
                return true;
            case E::kExclusionFalseNegativeRecord:
                ruleAction<ExclusionFalseNegativeEvent>(
                    true,
                    triggeredRuleFromRecord(
                        e.exclusionfalsenegativerecord().alarmtriggeredeventrecord()),
                    false);
                return true;
            case E::kMarkAsCompromisedRecord: {
                const auto& r = e.markascompromisedrecord();
                // The rule number is required here, whereas most other actions put -1 in its
                // place. The two failures have separate messages, so the log shows which one it
                // was.
                if (!r.has_byrule()) {
                    p.reportInvalidRecord("invalid MarkAsCompromisedRecord");
                } else if (!ruleAction<MarkAsCompromisedEvent>(true, ruleOfId(r.byrule()), false)) {
                    p.reportInvalidRecord("invalid MarkAsCompromisedRecord: process info");
                }
                return true;
            }
            case E::kBlockProcessExecutableRecord:
                blockProcessExecutable(e.blockprocessexecutablerecord());
                return true;
            case E::kKillProcessRecord:
                killProcess(e.killprocessrecord());
                return true;
            case E::kStoreEventRecord:
                storeEvent(e.storeeventrecord());
                return true;
            case E::kBlockModuleRecord:
                blockModule(e.blockmodulerecord());
                return true;
            case E::kBlockProcessSuspiciousModulesEventRecord:
                blockSuspiciousModules(e.blockprocesssuspiciousmoduleseventrecord());
                return true;
            case E::kSubmitToSandvexRecord:
                submitToSandbox(e.submittosandvexrecord());
                return true;
            case E::kMarkAsResolvedRecord:
                markAsResolved(e.markasresolvedrecord());
                return true;
            case E::kReportIncidentRecord:
                reportIncident(e.reportincidentrecord());
                return true;
            case E::kRuleMarkedSuspiciousModuleRecord:
                ruleMarkedSuspiciousModule(e.rulemarkedsuspiciousmodulerecord());
                return true;
            case E::kDiagnosticRecord:
                diagnostic(e.diagnosticrecord());
                return true;
            case E::kRiskScoreIncreasedRecord:
                riskScoreIncreased(e.riskscoreincreasedrecord());
                return true;
            case E::kRuleHitCountRecord:
                ruleHitCount(e.rulehitcountrecord());
                return true;
            case E::kRuleMatchedSequenceStepRecord:
                sequenceStep(e.rulematchedsequencesteprecord());
                return true;
            case E::kRuleMatchedThresholdRecord:
                thresholdHit(e.rulematchedthresholdrecord());
                return true;
            case E::kActionTakenRecord:
                actionTaken(e.actiontakenrecord());
                return true;
            case E::kNimbra:
                nimbra(e.nimbra());
                return true;
            case E::kOriginUrl:
                originUrl(e.originurl());
                return true;
            case E::kDllLoad:
                dllLoad(e.dllload());
                return true;
            case E::kModuleDrop:
                moduleDrop(e.moduledrop());
                return true;
            case E::kDriverRecord:
                driver(e.driverrecord());
                return true;
            case E::kMetadata:
                metadata(e.metadata());
                return true;
            case E::kOpenProcessRecord:
                openProcess(e.openprocessrecord());
                return true;
            case E::kWmiExecutionRecord:
                wmiExecution(e.wmiexecutionrecord());
                return true;
            case E::kWmiPersistenceRecord:
                wmiPersistence(e.wmipersistencerecord());
                return true;
            case E::kWmiQueryRecord:
                wmiQuery(e.wmiqueryrecord());
                return true;
            case E::kSystemApiCallRecord:
                typedActivity<SystemApiCallEvent>(e.systemapicallrecord(),
                                                  "invalid SystemApiCallRecord");
                return true;
            case E::kBehavioralEventRecord:
                typedActivity<BehavioralEvent>(e.behavioraleventrecord(),
                                               "invalid BehavioralEventRecord");
                return true;
            case E::kWinServicesActivityRecord:
                service(e.winservicesactivityrecord());
                return true;
            case E::kWinScheduledTaskRecord:
                scheduledTask(e.winscheduledtaskrecord());
                return true;
            case E::kBitsJobAddFileRecord:
                bitsJob(e.bitsjobaddfilerecord());
                return true;
            case E::kVolumeShadowCopyDeleteRecord:
                shadowCopyDelete(e.volumeshadowcopydeleterecord());
                return true;
            case E::kUsbMountRecord:
                usbMount(e.usbmountrecord());
                return true;
            case E::kRuleActivatedAlarmRecord:
                ruleAlarm(e.ruleactivatedalarmrecord());
                return true;
            case E::kMalwareAlarmRecord:
                malwareAlarm(e.malwarealarmrecord());
                return true;
            case E::kExploitDetectedAlarm:
                exploitAlarm(e.exploitdetectedalarm());
                return true;
            case E::kCryptoBlockerDetectionAlarm:
                cryptoBlockerAlarm(e.cryptoblockerdetectionalarm());
                return true;
            case E::kFirewallDetectionAlarm:
                firewallAlarm(e.firewalldetectionalarm());
                return true;
            case E::kBlockedAddressAlarm:
                blockedAddressAlarm(e.blockedaddressalarm());
                return true;
            case E::kUserLogonRecord:
                userLogon(e.userlogonrecord());
                return true;
            case E::kUserRemoteLogonRecord:
                userRemoteLogon(e.userremotelogonrecord());
                return true;
            case E::kUserManagementRecord:
                // The event is sent from here because userManagement just builds it; userInGroup
                // does the same after adding its group.
                if (auto event = userManagement<UserManagementActivityEvent>(
                        e.usermanagementrecord(), "inavlid UserManagementRecord",
                        "invalid UserInfo in UserManagementRecord")) {
                    emit(*event);
                }
                return true;
            case E::kUserInGroupManagementRecord:
                userInGroup(e.useringroupmanagementrecord());
                return true;
            case E::kAmsiTriggerRecord:
                amsiTrigger(e.amsitriggerrecord());
                return true;
            case E::kMachineData:
                machineData(e.machinedata());
                return true;
            default:
                // Kinds this reader does not replay: skipped, as unknown types are.
                return false;
        }
    }
};

// The caller sets currentRecordType_ before the call, since the counter below uses it and the
// record is led to its reader by its own case instead. True means "go on" and is returned for
// refused and for unknown records too.
bool PBEParser::processRecord(const pbEvents::Event& record) {
    // Taken once per record and used for the pid table, so that the lookups and changes made for
    // one record agree on the moment. It is the clock of this machine, independent of the times in
    // the log.
    currentSteadyTime_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    try {
        Readers readers{*this};
        // An unknown kind is noted at Info and returns before the counter, so it does not show up
        // among the record counts.
        if (!readers.dispatch(record)) {
            if (reporting()->isEnabled(ReportingLevelInfo)) {
                logFormatted(reporting(), ReportingLevelInfo, "an unknown record type was found");
            }
            return true;
        }
    } catch (const std::exception& e) {
        // The text of the exception is passed as an argument and not as the format, so braces in
        // it do no harm. Returning false is what stops the replay.
        reportInvalidRecord("{}", std::string(e.what()));
        return false;
    }
    // The schema's end marker and unknown members fall outside the counters.
    if (currentRecordType_ < kRecordTypeCount) {
        // Counts the records of known kinds, including those a reader has refused, so the number
        // can be higher than that of the events they gave.
        ++recordCounts_[currentRecordType_];
    }
    return true;
}
