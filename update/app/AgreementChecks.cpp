#include "update/app/AgreementChecks.h"

#include <algorithm>
#include <cctype>

#include "update/engine/UpdaterVersions.h"

namespace {

char foldLanguageChar(char c) {
    return c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

int AgreementStatus(const std::set<std::string>& kinds, const std::string& version,
                    const std::vector<AcceptedAgreement>& accepted) {
    const std::uint64_t wanted = ParseDocumentVersion(version.c_str());
    int status = 4;
    for (const AcceptedAgreement& record : accepted) {
        if (kinds.count(record.kind) == 0)
            continue;
        const std::uint64_t have = ParseDocumentVersion(record.acceptedVersion.c_str());
        int found = 2;
        if (have >= wanted)
            found = 1;
        else if ((have >> 48) < (wanted >> 48))
            found = 4;
        else if (((have >> 32) & 0xFFFF) < ((wanted >> 32) & 0xFFFF))
            found = 3;
        status = std::min(status, found);
    }
    return status;
}

bool HasAcceptedAgreementHash(const std::string& hash,
                              const std::vector<AcceptedAgreement>& accepted) {
    return std::any_of(accepted.begin(), accepted.end(), [&](const AcceptedAgreement& record) {
        return record.agreementHash == hash;
    });
}

bool HasAcceptedDocumentHash(const std::string& hash,
                             const std::vector<AcceptedAgreement>& accepted) {
    return std::any_of(accepted.begin(), accepted.end(), [&](const AcceptedAgreement& record) {
        return record.documentHash == hash;
    });
}

bool AgreementLanguageMatches(const std::string& code, const std::string& language) {
    return code.size() == language.size() &&
           std::equal(code.begin(), code.end(), language.begin(),
                      [](char a, char b) { return foldLanguageChar(a) == foldLanguageChar(b); });
}

bool IsDocumentCovered(const AgreementDocument& document, const ResourceInfo& application,
                       const std::string& language) {
    return std::find(application.tags.begin(), application.tags.end(), document.kind) !=
               application.tags.end() &&
           ParseDocumentVersion(document.version.c_str()) >=
               ParseDocumentVersion(application.version.c_str()) &&
           AgreementLanguageMatches(document.language, language);
}
