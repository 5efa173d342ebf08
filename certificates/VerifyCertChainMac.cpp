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
        utils::CFRef<SecPolicyRef> policy =
            type == SecLib::PolicyTable::Type::SslServer   ? SecLib::Policy::Ssl(true, host)
            : type == SecLib::PolicyTable::Type::BasicX509 ? SecLib::Policy::BasicX509()
                                                           : utils::CFRef<SecPolicyRef>();
        if (!policy) {
            return kEvaluationSetupFailed;
        }
        policies.push_back(std::move(policy));
    }
    const auto trust = SecLib::TrustObject::Create(certificate, policies);
    if (!trust) {
        return kEvaluationSetupFailed;
    }
    if (!accepted.empty() &&
        (!trust->SetAnchors(accepted) || (!anchorsOnly && !trust->SetAnchorsOnly(false)))) {
        return kEvaluationSetupFailed;
    }
    if (overrides != nullptr && overrides->verifyTime) {
        const utils::CFRef<CFDateRef> date(CFDateCreate(
            nullptr,
            static_cast<double>(*overrides->verifyTime) - kCFAbsoluteTimeIntervalSince1970));
        if (!date) {
            return errSecParam;
        }
        if (!trust->SetVerifyDate(date.get())) {
            return kEvaluationSetupFailed;
        }
    }
    return trust->EvaluateStatus();
}

}  // namespace

// Checked by their fingerprints when the build writes them (cmake/BuiltInAnchors.cmake): the
// roots that Debian's ca-certificates ships from the package, the others from anchors/. The
// maker's own two roots and the public roots we hold no copy of are left out (README).
const std::vector<std::vector<std::uint8_t>>& BuiltInAnchors() {
    static const std::vector<std::vector<std::uint8_t>> anchors = {
#include "certificates/BuiltInAnchors.inc"
    };
    return anchors;
}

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
            for (const std::vector<std::uint8_t>& der : BuiltInAnchors()) {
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
