/*
 * Turns one crash-report form into a request to the service and builds the uploader that sends
 * such forms. createDumpUploader picks the uploader from the configured mode; for the sending one
 * it gathers the endpoint, machine id and transport and binds them into the callable that
 * makeCrashReportSender returns. Each call of that callable runs sendCrashReportForm, which lays
 * the fields out as parts, submits them and parses the text reply. The configuration is kept as a
 * plain pointer, so it must outlive the uploader.
 */
#include "ETWMonitorCommon/telemetry/crash/CrashReportSender.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/modinfo/CloudForm.h"
#include "ETWMonitorCommon/telemetry/crash/CrashHandler.h"
#include "ETWMonitorCommon/telemetry/crash/CrashReportTransport.h"
#include "ETWMonitorCommon/telemetry/crash/MachineGuid.h"
#include "ETWMonitorCommon/transport/ConnectionSettings.h"
#include "certificates/CredentialsStore.h"

namespace crash {

namespace {

constexpr std::size_t kCrashReplyCapacity = 4096;
constexpr std::int32_t kCrashTextPart = 0;
constexpr std::int32_t kCrashFilePart = 7;
constexpr std::size_t kMachineGuidCapacity = 48;

// The parts carry pointers as 64-bit integers. The number owns nothing, so the text behind it must
// stay in place until submitCloudForm returns.
std::uint64_t crashFormValue(const void* pointer) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

std::optional<CrashReportReply> sendCrashReportForm(ILegacyTransport& transport,
                                                    const CrashReportTarget& target,
                                                    const ConfigurationManager* configuration,
                                                    const std::vector<CrashReportField>& form) {
    ServiceProxyConfig proxy;
    if (configuration != nullptr) {
        proxy = readServiceProxyConfig(kServicesProxyService, *configuration);
    }
    // The parts point into these for the whole exchange.
    std::vector<std::u16string> paths;
    // One slot per field is the most that can be needed, so push_back never reallocates. Growth
    // would move the strings, and a short one stored inside its own object would change address,
    // leaving the valueA of an earlier file part dangling.
    paths.reserve(form.size());
    std::vector<CloudFormPart> parts;
    for (const CrashReportField& field : form) {
        CloudFormPart part{};
        part.recordSize = sizeof(CloudFormPart);
        part.fieldName = field.name.c_str();
        part.scramble = field.scramble ? 1 : 0;
        // A file part needs two pointers, the UTF-16 path in valueA and the field's fileName in
        // valueB; a text part sets only valueA, and its valueB stays zero from the initialisation.
        if (field.file) {
            paths.push_back(utils::utf8ToUtf16(field.value));
            part.partKind = kCrashFilePart;
            part.valueA = crashFormValue(paths.back().c_str());
            part.valueB = crashFormValue(field.fileName.c_str());
        } else {
            part.partKind = kCrashTextPart;
            part.valueA = crashFormValue(field.value.c_str());
        }
        parts.push_back(part);
    }
    std::array<char, kCrashReplyCapacity> reply{};
    std::size_t received = 0;
    // An enabled proxy with an empty address counts as no proxy: the address, user and password
    // then all go as null.
    const bool viaProxy = proxy.enabled && !proxy.address.empty();
    if (submitCloudForm(transport, target.host.c_str(), target.port, kCrashReportPath, parts.data(),
                        static_cast<std::uint32_t>(parts.size()), reply.data(), reply.size(),
                        &received, true, viaProxy ? proxy.address.c_str() : nullptr, proxy.port,
                        viaProxy ? proxy.user.c_str() : nullptr,
                        viaProxy ? proxy.password.c_str() : nullptr, 0, 0, 0,
                        proxy.useDirectConnectionIfServerNotAvailable ? 1 : 0) != 0) {
        return std::nullopt;
    }
    CrashReportReply parsed;
    if (parseCloudReply(reply.data(), reply.size(), received, &parsed.reply, &parsed.exitCode,
                        &parsed.waitMinutes, &parsed.sessionId) != 0) {
        return std::nullopt;
    }
    return parsed;
}

QuillonDumpUploader::FormSender makeCrashReportSender(std::shared_ptr<ILegacyTransport> transport,
                                                      CrashReportTarget target,
                                                      const ConfigurationManager* configuration,
                                                      std::shared_ptr<void> held) {
    // The callable owns the transport, the target and `held`, but only borrows the configuration.
    // The transport is dereferenced on each call, so it must not be null.
    return [transport = std::move(transport), target = std::move(target), configuration,
            held = std::move(held)](const std::vector<CrashReportField>& form) {
        return sendCrashReportForm(*transport, target, configuration, form);
    };
}

std::unique_ptr<IDumpUploader> createDumpUploader(IReporting* reporting,
                                                  const ConfigurationManager* configuration,
                                                  bool listOnly) {
    // A null configuration is not accepted here, although sendCrashReportForm takes one to mean no
    // proxy.
    const DumpUploadMode mode = readDumpUploadMode(*configuration);
    if (mode == DumpUploadMode::No) {
        return std::make_unique<DummyUploader>();
    }
    const std::string folder = utils::wideToUtf8(getDumpsFolder(configuration));
    // Decided before the credentials store is asked for, so listing works even where there is no
    // keychain.
    if (listOnly) {
        return std::make_unique<DummyAgentUploader>(folder);
    }
    // Throws when there is no keychain: then there is no uploader either.
    std::shared_ptr<CredentialsStore> credentials = getCredentialsStore();
    const CrashReportEndpoint endpoint = readCrashReportEndpoint(*configuration);
    // Debug mode changes only the host; the port and the TLS choice are the same for both hosts.
    CrashReportTarget target{mode == DumpUploadMode::Debug ? endpoint.testingHost : endpoint.host,
                             endpoint.port};
    char machineId[kMachineGuidCapacity] = {};
    // Failing to get a machine id does not stop the upload: kZeroGuidText is used in its place.
    if (OsGetMachineGuid(machineId, sizeof machineId) != 0) {
        std::copy(std::begin(kZeroGuidText), std::end(kZeroGuidText), machineId);
    }
    auto transport = std::make_shared<CrashReportTransport>(reporting, endpoint.tls, configuration);
    return std::make_unique<QuillonDumpUploader>(
        reporting, folder, machineId,
        makeCrashReportSender(std::move(transport), std::move(target), configuration,
                              std::move(credentials)));
}

}  // namespace crash
