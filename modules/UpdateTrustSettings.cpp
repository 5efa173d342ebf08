#include "modules/UpdateTrustSettings.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "crypto/pki/Pem.h"
#include "crypto/pki/TrustAnchors.h"
#include "update/app/CRepositoryClient.h"
#include "update/transport/CHttpTransport.h"

namespace {

constexpr std::wstring_view kTrustedKeySetting = L"Updater.TrustedKey";

std::string trustSettingText(IReporting* reporting, const ConfigurationManager& configuration,
                             std::wstring_view name) {
    std::string text = utils::wideToUtf8(configuration.getString(std::wstring(name), L""));
    if (text.empty()) {
        logFormatted(reporting, ReportingLevelError,
                     "UpdateTrustSettings: {} is empty; the checks that need it fail",
                     utils::wideToUtf8(std::wstring(name)));
    }
    return text;
}

// False, with the reason logged, when the key is missing, unreadable or unusable.
bool readTrustedKey(IReporting* reporting, const ConfigurationManager& configuration,
                    SignedContainerTrust& trust) {
    const std::string name = utils::wideToUtf8(std::wstring(kTrustedKeySetting));
    auto source = configuration.readPathOrInlineData(std::wstring(kTrustedKeySetting));
    const std::string key = source ? source->content() : std::string();
    if (key.empty()) {
        if (source && source->hasPath()) {
            logFormatted(reporting, ReportingLevelError,
                         "UpdateTrustSettings: {} names {}, which cannot be read; every "
                         "signature check fails",
                         name, source->resolvedPath());
        } else {
            logFormatted(reporting, ReportingLevelError,
                         "UpdateTrustSettings: {} is empty; every signature check fails", name);
        }
        return false;
    }
    if (const int code = ReadSignedContainerKey(key.data(), key.size(), &trust); code != 0) {
        logFormatted(reporting, ReportingLevelError,
                     "UpdateTrustSettings: {} holds no readable OpenPGP RSA key ({}); every "
                     "signature check fails",
                     name, code);
        return false;
    }
    return true;
}

// A root as DER: the first "CERTIFICATE" block of PEM text, else the bytes themselves.
std::string rootCertificateDer(const std::string& content) {
    if (content.find("-----BEGIN") == std::string::npos)
        return content;
    ByteArray text;
    ByteArray der;
    if (!text.assignBytes(static_cast<std::int64_t>(content.size()), content.data()) ||
        !DecodePem("CERTIFICATE", text, der)) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(der.data()),
                       static_cast<std::size_t>(der.length()));
}

std::string trustListRoot(IReporting* reporting, const ConfigurationManager& configuration,
                          std::wstring_view setting) {
    const std::string name = utils::wideToUtf8(std::wstring(setting));
    auto source = configuration.readPathOrInlineData(std::wstring(setting));
    const std::string content = source ? source->content() : std::string();
    if (content.empty()) {
        logFormatted(reporting, ReportingLevelError,
                     "UpdateTrustSettings: {} is empty; no trust list is trusted through it", name);
        return {};
    }
    std::string der = rootCertificateDer(content);
    if (der.empty()) {
        logFormatted(reporting, ReportingLevelError,
                     "UpdateTrustSettings: {} holds no certificate; no trust list is trusted "
                     "through it",
                     name);
    }
    return der;
}

// The table and the roots it points to stay alive for the process: a store may be made from
// an installed table at any time, and the program applies its settings once per start.
struct InstalledAnchors {
    std::string rootA;
    std::string rootB;
    TrustAnchorTable table{};
};

void installTrustListRoots(const std::string& rootA, const std::string& rootB) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<InstalledAnchors>> installed;
    const std::lock_guard<std::mutex> guard(lock);
    auto anchors = std::make_unique<InstalledAnchors>();
    anchors->rootA = rootA;
    anchors->rootB = rootB;
    // A root left unset keeps the built-in placeholder, whose key no one holds.
    SetTrustAnchorTable(nullptr);
    anchors->table = GetTrustAnchorTable();
    if (!anchors->rootA.empty()) {
        anchors->table.makerRootA = {reinterpret_cast<const unsigned char*>(anchors->rootA.data()),
                                     anchors->rootA.size()};
    }
    if (!anchors->rootB.empty()) {
        anchors->table.makerRootB = {reinterpret_cast<const unsigned char*>(anchors->rootB.data()),
                                     anchors->rootB.size()};
    }
    SetTrustAnchorTable(&anchors->table);
    installed.push_back(std::move(anchors));
}

}  // namespace

UpdateTrustSettings readUpdateTrustSettings(IReporting* reporting,
                                            const ConfigurationManager& configuration) {
    UpdateTrustSettings settings;
    settings.keyUsable = readTrustedKey(reporting, configuration, settings.trust);
    settings.trust.updateSignerUserId =
        trustSettingText(reporting, configuration, L"Updater.UpdateSignerUserId");
    settings.trust.moduleSignerUserId =
        trustSettingText(reporting, configuration, L"Updater.ModuleSignerUserId");
    settings.trust.repositorySignerUserId =
        trustSettingText(reporting, configuration, L"Updater.RepositorySignerUserId");
    settings.repositoryHost = trustSettingText(reporting, configuration, L"Updater.RepositoryHost");
    settings.repositoryCdnHost =
        trustSettingText(reporting, configuration, L"Updater.RepositoryCdnHost");
    settings.pkiBaseUrl = trustSettingText(reporting, configuration, L"Updater.PkiBaseUrl");
    settings.trustListRootA = trustListRoot(reporting, configuration, L"Updater.TrustListRootA");
    settings.trustListRootB = trustListRoot(reporting, configuration, L"Updater.TrustListRootB");
    return settings;
}

void applyUpdateTrustSettings(IReporting* reporting, const ConfigurationManager& configuration) {
    const UpdateTrustSettings settings = readUpdateTrustSettings(reporting, configuration);
    ClearSignedContainerTrust();
    if (settings.keyUsable && !SetSignedContainerTrust(settings.trust)) {
        logFormatted(reporting, ReportingLevelError,
                     "UpdateTrustSettings: {} is not a 2048-bit RSA key; every signature check "
                     "fails",
                     utils::wideToUtf8(std::wstring(kTrustedKeySetting)));
    }
    SetRepositoryHosts(settings.repositoryCdnHost, settings.repositoryHost);
    CHttpTransport::SetDefaultPkiBaseUrl(settings.pkiBaseUrl);
    installTrustListRoots(settings.trustListRootA, settings.trustListRootB);
}
