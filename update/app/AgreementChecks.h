#pragma once
// Whether an accepted agreement is current, and whether a stored agreement document still
// covers an agreement package: pure checks over the caller's records.

#include <set>
#include <string>
#include <vector>

#include "update/repository/ResourceInfo.h"

struct AcceptedAgreement {
    std::string agreementHash;
    std::string documentHash;
    std::string kind;
    std::string acceptedVersion;  // three dotted numbers
};

struct AgreementDocument {
    std::int32_t format = 0;
    std::string targetPath;
    std::string kind;
    std::string version;
    std::string language;
};

// 1 current; 2 an older third number; 3 an older second number; 4 an older first number or
// nothing of these kinds accepted. The best record decides.
int AgreementStatus(const std::set<std::string>& kinds, const std::string& version,
                    const std::vector<AcceptedAgreement>& accepted);
bool HasAcceptedAgreementHash(const std::string& hash,
                              const std::vector<AcceptedAgreement>& accepted);
bool HasAcceptedDocumentHash(const std::string& hash,
                             const std::vector<AcceptedAgreement>& accepted);
// Same length, equal ignoring ASCII case, with '-' and '_' as one.
bool AgreementLanguageMatches(const std::string& code, const std::string& language);
// The stored document is of one of the package's kinds, not older, and in the language.
bool IsDocumentCovered(const AgreementDocument& document, const ResourceInfo& application,
                       const std::string& language);
