#include "server/sql/ModuleDetailsStorage.h"

#include <algorithm>
#include <utility>

namespace sql_common {

namespace {

// The PE texts in their stored order.
using StoredVersionInfo = PEMetadata::FileVersionInfo;
constexpr std::array<std::optional<std::wstring> StoredVersionInfo::*,
                     StoredModuleDetails::kTextCount>
    kStoredVersionTexts{&StoredVersionInfo::companyName,     &StoredVersionInfo::fileDescription,
                        &StoredVersionInfo::productName,     &StoredVersionInfo::fileVersion,
                        &StoredVersionInfo::productVersion,  &StoredVersionInfo::internalName,
                        &StoredVersionInfo::originalFileName};

struct StoringVisitor : boost::static_visitor<void> {
    explicit StoringVisitor(StoredModuleDetails& target) : stored(target) {}
    StoredModuleDetails& stored;

    void operator()(const boost::blank&) const {}
    void operator()(const PEMetadata& pe) const {
        stored.kind = StoredModuleDetails::Kind::Pe;
        stored.number = pe.emulationStatus;
        for (std::size_t i = 0; i < kStoredVersionTexts.size(); ++i) {
            stored.texts[i] = pe.fileVersionInfo.*kStoredVersionTexts[i];
        }
    }
    void operator()(const MachoMetadata& macho) const {
        stored.kind = StoredModuleDetails::Kind::Macho;
        if (macho.machoIsProtected) {
            stored.number = *macho.machoIsProtected ? 1 : 0;
        }
        stored.texts[0] = macho.signatureId;
        if (macho.machoFileSignatureInfo) {
            const auto& signature = *macho.machoFileSignatureInfo;
            stored.texts[1] = signature.userId;
            auto slot = stored.texts.begin() + StoredModuleDetails::kFirstSignerText;
            for (auto signer = signature.signerCn.begin();
                 signer != signature.signerCn.end() && slot != stored.texts.end();
                 ++signer, ++slot) {
                *slot = *signer;
            }
        }
    }
};

}  // namespace

StoredModuleDetails toStoredModuleDetails(const ModuleMetadata& metadata) {
    StoredModuleDetails stored;
    boost::apply_visitor(StoringVisitor(stored), metadata.moduleTypeMetaData);
    return stored;
}

ModuleMetadata::ModuleTypeMetaData fromStoredModuleDetails(
    const StoredModuleDetails& stored, const std::optional<hv::ScannerModuleFlags>& moduleFlags) {
    const auto present = [](const std::optional<std::wstring>& text) { return text.has_value(); };
    if (!stored.number && std::none_of(stored.texts.begin(), stored.texts.end(), present)) {
        return boost::blank{};
    }
    if (ModuleFileFlags::isPe(moduleFlags).value_or(false)) {
        PEMetadata pe;
        pe.emulationStatus = stored.number;
        for (std::size_t i = 0; i < kStoredVersionTexts.size(); ++i) {
            pe.fileVersionInfo.*kStoredVersionTexts[i] = stored.texts[i];
        }
        return pe;
    }
    if (ModuleFileFlags::isMacho(moduleFlags).value_or(false)) {
        MachoMetadata macho;
        if (stored.number) {
            macho.machoIsProtected = *stored.number != 0;
        }
        macho.signatureId = stored.texts[0];
        const auto signers = stored.texts.begin() + StoredModuleDetails::kFirstSignerText;
        if (stored.texts[1] || std::any_of(signers, stored.texts.end(), present)) {
            MachoMetadata::MachoFileSignatureInfo signature;
            signature.userId = stored.texts[1];
            for (auto signer = signers; signer != stored.texts.end(); ++signer) {
                if (*signer) {
                    signature.signerCn.insert(**signer);
                }
            }
            macho.machoFileSignatureInfo = std::move(signature);
        }
        return macho;
    }
    return boost::blank{};
}

}  // namespace sql_common
