// Trust evaluation of a server chain, one certificate at a time from the root end.
#include <cstring>

#include "certificates/MacSslImplementation.h"
#include "certificates/SecLib.h"

namespace MacSslImplementation {

namespace {

constexpr OSStatus kEvaluationSetupFailed = -9849;
constexpr std::uint32_t kChainStatusNotTrusted = 0x20;
constexpr std::uint32_t kChainStatusExpired = 0x1;
constexpr std::uint32_t kChainStatusIncomplete = 0x10000;

// The anchors of the anchors-only mode when the caller brings none. The product's roots that
// once stood here have long expired; the table stays as data and is empty.
const std::vector<std::vector<std::uint8_t>>& builtInAnchors() {
    static const std::vector<std::vector<std::uint8_t>> anchors;
    return anchors;
}

bool parseChain(const std::uint8_t* bytes, std::size_t length,
                std::vector<SecLib::Certificate>& chain) {
    std::size_t offset = 0;
    while (offset < length) {
        if (length - offset < 4) {
            return false;
        }
        std::uint32_t entry = 0;
        std::memcpy(&entry, bytes + offset, 4);
        offset += 4;
        if (entry == 0 || entry > length - offset) {
            return false;
        }
        auto certificate = SecLib::Certificate::FromDer(bytes + offset, entry);
        if (!certificate) {
            return false;
        }
        chain.push_back(std::move(*certificate));
        offset += entry;
    }
    return !chain.empty();
}

OSStatus evaluateOne(const SecLib::Certificate& certificate, const SecLib::PolicyTypes& types,
                     const std::vector<SecLib::Certificate>& accepted, bool anchorsOnly,
                     const char* host, const VerifyCertChainMacOverrides* overrides) {
    std::vector<utils::CFRef<SecPolicyRef>> policies;
    for (SecLib::PolicyTable::Type type : types) {
        utils::CFRef<CFStringRef> name;
        if (type == SecLib::PolicyTable::Type::SslServer && host != nullptr) {
            name = utils::makeCFString(host, std::strlen(host));
            if (!name) {
                return kEvaluationSetupFailed;
            }
        }
        SecPolicyRef policy =
            type == SecLib::PolicyTable::Type::SslServer   ? SecPolicyCreateSSL(true, name.get())
            : type == SecLib::PolicyTable::Type::BasicX509 ? SecPolicyCreateBasicX509()
                                                           : nullptr;
        if (policy == nullptr) {
            return kEvaluationSetupFailed;
        }
        policies.emplace_back(policy);
    }
    std::vector<const void*> policyRefs;
    for (const auto& policy : policies) {
        policyRefs.push_back(policy.get());
    }
    const utils::CFRef<CFArrayRef> policyArray(
        CFArrayCreate(nullptr, policyRefs.data(), static_cast<CFIndex>(policyRefs.size()),
                      &kCFTypeArrayCallBacks));
    SecTrustRef raw = nullptr;
    if (!policyArray || SecTrustCreateWithCertificates(certificate.ref(), policyArray.get(),
                                                       &raw) != errSecSuccess) {
        return kEvaluationSetupFailed;
    }
    const utils::CFRef<SecTrustRef> trust(raw);
    if (!accepted.empty()) {
        std::vector<const void*> anchorRefs;
        for (const auto& anchor : accepted) {
            anchorRefs.push_back(anchor.ref());
        }
        const utils::CFRef<CFArrayRef> anchors(
            CFArrayCreate(nullptr, anchorRefs.data(), static_cast<CFIndex>(anchorRefs.size()),
                          &kCFTypeArrayCallBacks));
        if (!anchors || SecTrustSetAnchorCertificates(raw, anchors.get()) != errSecSuccess ||
            (!anchorsOnly && SecTrustSetAnchorCertificatesOnly(raw, false) != errSecSuccess)) {
            return kEvaluationSetupFailed;
        }
    }
    if (overrides != nullptr && overrides->verifyTime) {
        const utils::CFRef<CFDateRef> date(CFDateCreate(
            nullptr,
            static_cast<double>(*overrides->verifyTime) - kCFAbsoluteTimeIntervalSince1970));
        if (!date) {
            return errSecParam;
        }
        if (SecTrustSetVerifyDate(raw, date.get()) != errSecSuccess) {
            return kEvaluationSetupFailed;
        }
    }
    CFErrorRef error = nullptr;
    const bool trusted = SecTrustEvaluateWithError(raw, &error);
    const utils::CFRef<CFErrorRef> errorHolder(error);
    if (trusted) {
        return errSecSuccess;
    }
    return error != nullptr ? static_cast<OSStatus>(CFErrorGetCode(error)) : errSecInternalError;
}

}  // namespace

int VerifyCertChainMacImpl(const void* chain, std::size_t chainLength, std::uint32_t flags,
                           const char* host, std::uint32_t* status,
                           const VerifyCertChainMacOverrides* overrides) {
    if (status != nullptr) {
        *status = kChainStatusNotTrusted;
    }
    if (chain == nullptr || chainLength == 0) {
        return 21;
    }
    std::vector<SecLib::Certificate> certificates;
    if (!parseChain(static_cast<const std::uint8_t*>(chain), chainLength, certificates)) {
        return 22;
    }
    const bool anchorsOnly = (flags & kVerifyAnchorsOnly) != 0;
    std::vector<SecLib::Certificate> accepted;
    if (anchorsOnly) {
        if (overrides != nullptr && overrides->anchors) {
            for (const auto& der : *overrides->anchors) {
                if (auto anchor = SecLib::Certificate::FromDer(der.data(), der.size())) {
                    accepted.push_back(std::move(*anchor));
                }
            }
        } else {
            for (const auto& der : builtInAnchors()) {
                auto anchor = SecLib::Certificate::FromDer(der.data(), der.size());
                if (!anchor) {
                    return 24;
                }
                accepted.push_back(std::move(*anchor));
            }
        }
    }
    for (std::size_t i = certificates.size(); i-- > 0;) {
        const SecLib::PolicyTypes types =
            i == 0 ? SecLib::PolicyTypes{SecLib::PolicyTable::Type::BasicX509,
                                         SecLib::PolicyTable::Type::SslServer}
                   : SecLib::PolicyTypes{SecLib::PolicyTable::Type::BasicX509};
        const OSStatus result = certificates[i].EvaluateTrust(
            SecLib::Trust::Domain::Admin, types, [&](const SecLib::PolicyTypes& wanted) {
                return evaluateOne(certificates[i], wanted, accepted, anchorsOnly, host, overrides);
            });
        if (result == errSecSuccess) {
            accepted.push_back(certificates[i]);
            continue;
        }
        switch (result) {
            case kEvaluationSetupFailed:
                return 24;
            case errSecParam:
                return 21;
            case errSecCertificateExpired:
                if (status != nullptr) {
                    *status = kChainStatusExpired;
                }
                return 45;
            case errSecHostNameMismatch:
                return 46;
            case errSecCreateChainFailed:
                if (status != nullptr) {
                    *status = kChainStatusIncomplete;
                }
                return 9;
            default:
                return i == 0 ? 42 : 6;
        }
    }
    if (status != nullptr) {
        *status = 0;
    }
    return 0;
}

}  // namespace MacSslImplementation
