#include "certificates/MacOSKeychainCertsProvider.h"

#include "ETWMonitorCommon/Utility/CoreFoundationText.h"
#include "ETWMonitorCommon/Utility/ErrorUtils.h"
#include "ETWMonitorCommon/Utility/FoundationObjects.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "platform/Security/SecItem.h"
#include "platform/Security/SecKeychain.h"

namespace {

constexpr char kSystemRootCertificatesKeychain[] =
    "/System/Library/Keychains/SystemRootCertificates.keychain";

class MacOSKeychainCertsProvider final : public ICertsProvider {
public:
    bool open(IReporting* reporting) override {
        const auto pool = utils::makeAutoreleasePool();
        items_.reset();
        next_ = 0;

        SecKeychainRef roots = nullptr;
        OSStatus status = SecKeychainOpen(kSystemRootCertificatesKeychain, &roots);
        const utils::CFRef<SecKeychainRef> rootsHolder(roots);
        if (status != errSecSuccess) {
            reportStatus(reporting, "Failed to open a keychain: {} ({})", status);
            return false;
        }
        SecKeychainRef fallback = nullptr;
        status = SecKeychainCopyDefault(&fallback);
        const utils::CFRef<SecKeychainRef> defaultHolder(fallback);
        if (status != errSecSuccess) {
            reportStatus(reporting, "Failed to copy default keychain: {} ({})", status);
            return false;
        }

        const void* searched[] = {roots, fallback};
        const utils::CFRef<CFArrayRef> searchList(
            CFArrayCreate(kCFAllocatorDefault, searched, 2, &kCFTypeArrayCallBacks));
        const utils::CFRef<CFMutableDictionaryRef> query(
            CFDictionaryCreateMutable(kCFAllocatorDefault, 5, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(query.get(), kSecClass, kSecClassCertificate);
        CFDictionarySetValue(query.get(), kSecReturnRef, kCFBooleanTrue);
        CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitAll);
        CFDictionarySetValue(query.get(), kSecMatchTrustedOnly, kCFBooleanTrue);
        CFDictionarySetValue(query.get(), kSecMatchSearchList, searchList.get());

        CFTypeRef result = nullptr;
        status = SecItemCopyMatching(query.get(), &result);
        utils::CFRef<CFTypeRef> resultHolder(result);
        if (status != errSecSuccess) {
            reportStatus(reporting, "Failed to copy items from keychain: {} ({})", status);
            return false;
        }
        if (CFGetTypeID(result) == CFArrayGetTypeID()) {
            items_ = utils::CFRef<CFArrayRef>(static_cast<CFArrayRef>(CFRetain(result)));
        }
        return true;
    }

    certificates::X509Ptr nextCertificate(IReporting* reporting) override {
        const auto pool = utils::makeAutoreleasePool();
        while (items_ && next_ < CFArrayGetCount(items_.get())) {
            auto item =
                static_cast<SecCertificateRef>(CFArrayGetValueAtIndex(items_.get(), next_++));
            const utils::CFRef<CFDataRef> der(SecCertificateCopyData(item));
            const unsigned char* bytes = der ? CFDataGetBytePtr(der.get()) : nullptr;
            certificates::X509Ptr certificate(
                bytes != nullptr ? d2i_X509(nullptr, &bytes, CFDataGetLength(der.get())) : nullptr);
            if (certificate) {
                return certificate;
            }
            const auto error = utils::makeSslError();
            CFStringRef name = nullptr;
            SecCertificateCopyCommonName(item, &name);
            const utils::CFRef<CFStringRef> nameHolder(name);
            logFormatted(reporting, error, ReportingLevelError,
                         "Faled to convert SecCertificate into X509 {}",
                         utils::cfStringToString(name));
        }
        return nullptr;
    }

private:
    static void reportStatus(IReporting* reporting, fmt::format_string<std::string, int> message,
                             OSStatus status) {
        logFormatted(reporting, ReportingLevelError, message, utils::securityErrorText(status),
                     static_cast<int>(status));
    }

    // The matched certificate items and the index of the next one to hand out.
    utils::CFRef<CFArrayRef> items_;
    CFIndex next_ = 0;
};

}  // namespace

std::unique_ptr<ICertsProvider> createMacOSKeychainCertsProvider() {
    return std::make_unique<MacOSKeychainCertsProvider>();
}
