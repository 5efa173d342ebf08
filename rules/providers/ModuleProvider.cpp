// The groups "Module" and "ClientModule": what the module information cache knows about the
// module an event is evaluated on (signature, version texts, format flags, scores, tags).
// The two differ only in which module they pick. A provider binds by module identity, so a
// run of events on one module asks for its metadata record once; every value is computed on
// first read and kept until another module is bound. Absent values are not kept (except the
// file origin), so metadata that reaches the cache late is seen at the next read.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "rules/providers/EvaluatedOnVisitors.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"
#include "server/groups/INode.h"

namespace rules {
namespace {

struct WhitelistTypeName {
    std::wstring_view name;
    std::int64_t value;
};

constexpr std::array<WhitelistTypeName, 4> kWhitelistTypeNames{{
    {L"None", 0},
    {L"Authoritative", 1},
    {L"Nimbra", 2},
    {L"Certificate", 3},
}};

// Whole days from `since` to `now`, truncated toward zero; a difference beyond the 64-bit
// microsecond range saturates instead of wrapping.
std::int64_t wholeDaysBetween(utils::TimePoint since, utils::TimePoint now) {
    std::int64_t micros = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), since.time_since_epoch().count(),
                               &micros)) {
        micros = now > since ? std::numeric_limits<std::int64_t>::max()
                             : std::numeric_limits<std::int64_t>::min();
    }
    return micros / utils::kMicrosecondsPerDay;
}

template <class P, class Visitor>
class ModuleProviderBase : public PropertiesProviderCRT<P> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    using IPropertiesProvider::parsePattern;
    enum : std::uint32_t {
        SignerName = 0,
        CompanyName = 1,
        FileDescription = 2,
        ProductName = 3,
        FileVersion = 4,
        ProductVersion = 5,
        InternalName = 6,
        OriginalFileName = 7,
        PackerName = 8,
        SFXName = 9,
        MachoSignatureId = 10,
        MachoUserId = 11,
        Sha1 = 12,
        MD5 = 13,
        Sha256 = 14,
        SignatureType = 15,
        Whitelist = 16,
        EmulationStatus = 17,
        FileSize = 18,
        FileOrigin = 19,
        IsDLL = 20,
        IsExe = 21,
        IsNative = 22,
        IsMacho = 23,
        IsElf = 24,
        IsPe = 25,
        DaysSinceLastNearMiss = 26,
        OmrinScore = 27,
        MachoSignerCns = 28,
        MachoIsProtected = 29,
        Tags = 30,
    };
    static constexpr std::uint32_t kStringPropertyCount = 12;
    static constexpr std::array<PropertyRow, 31> kProperties{{
        {SignerName, L"SignerName", PT_CaseInsensitiveString},
        {CompanyName, L"CompanyName", PT_CaseInsensitiveString},
        {FileDescription, L"FileDescription", PT_CaseInsensitiveString},
        {ProductName, L"ProductName", PT_CaseInsensitiveString},
        {FileVersion, L"FileVersion", PT_CaseInsensitiveString},
        {ProductVersion, L"ProductVersion", PT_CaseInsensitiveString},
        {InternalName, L"InternalName", PT_CaseInsensitiveString},
        {OriginalFileName, L"OriginalFileName", PT_CaseInsensitiveString},
        {PackerName, L"PackerName", PT_CaseInsensitiveString},
        {SFXName, L"SFXName", PT_CaseInsensitiveString},
        {MachoSignatureId, L"MachoSignatureId", PT_CaseInsensitiveString},
        {MachoUserId, L"MachoUserId", PT_CaseInsensitiveString},
        {Sha1, L"Sha1", PT_Hash},
        {MD5, L"MD5", PT_Hash},
        {Sha256, L"Sha256", PT_Hash},
        {SignatureType, L"SignatureType", PT_Integer},
        {Whitelist, L"Whitelist", PT_Integer},
        {EmulationStatus, L"EmulationStatus", PT_Integer},
        {FileSize, L"FileSize", PT_UnsignedInteger},
        {FileOrigin, L"FileOrigin", PT_Integer},
        {IsDLL, L"IsDLL", PT_Bool},
        {IsExe, L"IsExe", PT_Bool},
        {IsNative, L"IsNative", PT_Bool},
        {IsMacho, L"IsMacho", PT_Bool},
        {IsElf, L"IsElf", PT_Bool},
        {IsPe, L"IsPe", PT_Bool},
        {DaysSinceLastNearMiss, L"DaysSinceLastNearMiss", PT_Integer},
        {OmrinScore, L"OmrinScore", PT_UnsignedInteger},
        {MachoSignerCns, L"MachoSignerCns", PT_StringsSet},
        {MachoIsProtected, L"MachoIsProtected", PT_Bool},
        {Tags, L"Tags", PT_StringsSet},
    }};
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    // `cache` is borrowed and may be null (a translator's provider part reads nothing).
    ModuleProviderBase(IModuleInfoCache* cache, ModuleProviderClock clock)
        : cache_(cache), clock_(std::move(clock)) {}

    // The copy keeps every cache, so a clone answers without asking the module cache again.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<P>(static_cast<const P&>(*this));
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id >= kStringPropertyCount || !loadMetadata()) {
            return false;
        }
        return stringCache_.get(
            id, [this, id](std::wstring* text) { return produceText(id, text); }, value, false);
    }

    // The SHA values come with the event, so they answer even while the cache knows nothing.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Hash>& value) override {
        loadMetadata();
        const UniqueModuleIdentifier& source = record_ ? record_->identifier : moduleId_;
        switch (id) {
            case Sha1:
                if (!source.sha1().isValid()) {
                    return false;
                }
                value = std::span<const std::uint8_t>(source.sha1().buffer().data(),
                                                      source.sha1().buffer().size());
                return true;
            case Sha256:
                if (!source.sha256().isValid()) {
                    return false;
                }
                value = std::span<const std::uint8_t>(source.sha256().buffer().data(),
                                                      source.sha256().buffer().size());
                return true;
            case MD5:
                if (!record_ || !record_->md5.isValid()) {
                    return false;
                }
                value = std::span<const std::uint8_t>(record_->md5.buffer().data(),
                                                      record_->md5.buffer().size());
                return true;
            default:
                return false;
        }
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (!loadMetadata()) {
            return false;
        }
        switch (id) {
            case SignatureType:
                if (!record_->processSignType) {
                    return false;
                }
                value = static_cast<std::int32_t>(*record_->processSignType);
                return true;
            case Whitelist:
                return whitelistType(value);
            case EmulationStatus: {
                const PEMetadata* pe = peMetadata();
                if (pe == nullptr || !pe->emulationStatus) {
                    return false;
                }
                value = *pe->emulationStatus;
                return true;
            }
            case FileOrigin:
                // Asked once per binding, an absent answer included: on the server it is a
                // database query.
                if (!fileOriginFetched_) {
                    const std::optional<int> origin =
                        cache_->getModuleFileOrigin(moduleId_, nodeId_);
                    fileOrigin_ =
                        origin ? std::optional<ModuleOrigin>(static_cast<ModuleOrigin>(*origin))
                               : std::nullopt;
                    fileOriginFetched_ = true;
                }
                if (!fileOrigin_) {
                    return false;
                }
                value = static_cast<std::int32_t>(*fileOrigin_);
                return true;
            case DaysSinceLastNearMiss:
                // Never reported counts as longest ago, so "more than N days" holds.
                value = record_->lastNearMissReport
                            ? wholeDaysBetween(record_->lastNearMissReport->timePoint, clock_())
                            : std::numeric_limits<std::int64_t>::max();
                return true;
            default:
                return false;
        }
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_UnsignedInteger>& value) override {
        if (!loadMetadata()) {
            return false;
        }
        switch (id) {
            case FileSize:
                if (!record_->fileSize) {
                    return false;
                }
                value = *record_->fileSize;
                return true;
            case OmrinScore:
                if (!record_->omrinScore) {
                    return false;
                }
                value = *record_->omrinScore;
                return true;
            default:
                return false;
        }
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (!loadMetadata()) {
            return false;
        }
        std::optional<bool> flag;
        switch (id) {
            case IsDLL:
                flag = record_->isDll();
                break;
            case IsExe:
                flag = record_->isExe();
                break;
            case IsNative:
                flag = record_->isNative();
                break;
            case IsMacho:
                flag = record_->isMacho();
                break;
            case IsElf:
                flag = record_->isElf();
                break;
            case IsPe:
                flag = record_->isPe();
                break;
            case MachoIsProtected:
                if (const MachoMetadata* macho = machoMetadata()) {
                    flag = macho->machoIsProtected;
                }
                break;
            default:
                break;
        }
        if (!flag) {
            return false;
        }
        value = *flag;
        return true;
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_StringsSet>& value) override {
        switch (id) {
            case MachoSignerCns: {
                if (!loadMetadata()) {
                    return false;
                }
                const MachoMetadata* macho = machoMetadata();
                if (macho == nullptr || !macho->machoFileSignatureInfo) {
                    return false;
                }
                if (signerCnsCache_.empty()) {
                    for (const std::wstring& name : macho->machoFileSignatureInfo->signerCn) {
                        signerCnsCache_.insert(utils::toLower(name));
                    }
                }
                value = SetView<std::wstring>(signerCnsCache_);
                return true;
            }
            case Tags:
                if (!tagsCache_) {
                    if (cache_ == nullptr || !moduleId_.isValid()) {
                        return false;
                    }
                    const auto tags = cache_->getModuleTags(moduleId_);
                    if (!tags) {
                        return false;
                    }
                    // Tags are kept lower-cased, as the set patterns are.
                    tagsCache_.emplace();
                    for (const utils::ciwstring& tag : *tags) {
                        tagsCache_->insert(tag.str());
                    }
                }
                value = SetView<std::wstring>(*tagsCache_);
                return true;
            default:
                return false;
        }
    }

    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        switch (id) {
            case SignatureType:
                if (const auto type = parseSignatureType(text)) {
                    value = static_cast<std::int32_t>(*type);
                    return true;
                }
                return false;
            case FileOrigin:
                if (const auto origin = parseFileOrigin(text)) {
                    value = static_cast<std::int32_t>(*origin);
                    return true;
                }
                return false;
            case Whitelist:
                for (const WhitelistTypeName& row : kWhitelistTypeNames) {
                    if (boost::algorithm::iequals(text, row.name)) {
                        value = row.value;
                        return true;
                    }
                }
                return false;
            default:
                return false;
        }
    }

    // A hash pattern is the whole digest in hexadecimal, nothing shorter or longer.
    bool parsePattern(std::uint32_t id, std::wstring_view text,
                      PropertyTypePattern<PT_Hash>& pattern, std::uint32_t targetOs) override {
        std::size_t bytes = 0;
        switch (id) {
            case Sha1:
                bytes = 20;
                break;
            case MD5:
                bytes = 16;
                break;
            case Sha256:
                bytes = 32;
                break;
            default:
                return false;
        }
        PropertyTypePattern<PT_Hash> decoded;
        if (text.size() != 2 * bytes || !parseDefaultPattern<PT_Hash>(text, decoded, targetOs) ||
            decoded.size() != bytes) {
            return false;
        }
        pattern = std::move(decoded);
        return true;
    }

protected:
    // Process scope is not refused: the visitor then describes the image of the process
    // being evaluated. A module already bound keeps its binding and everything read for it.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        Visitor visitor(context, false);
        if (const BaseEvent* event = context.getEvent()) {
            event->accept(visitor);
        }
        const UniqueModuleIdentifier& found = visitor.moduleIdentifier();
        if (!found.isValid()) {
            return false;
        }
        if (found.matches(moduleId_)) {
            return true;
        }
        moduleId_ = found;
        const std::shared_ptr<INode>& computer = context.getComputer();
        nodeId_ = computer ? computer->getId() : 0;
        record_.reset();
        derivedWhitelistType_.reset();
        stringCache_.clear();
        signerCnsCache_.clear();
        tagsCache_.reset();
        fileOriginFetched_ = false;
        return true;
    }

private:
    // A failed load is not remembered, so a record the cache receives later is found. The
    // cache's record is held rather than copied: a record is never changed once the cache has
    // handed it out (a change makes a new one), so the hold reads what a copy would. A binding of
    // another module halves (ModuleProviderBench's alternating case, 197-293 ns to 100-115,
    // side by side on two cores); the agent's path, whose records copied cheaply, is flat
    // (callgrind, BM_AgentEventPath/ecs:1 over 2,000 processes: the local filter 7.70 M
    // instructions both). The ask is out of line, so that the reads of a bound record test
    // one pointer inline.
    bool loadMetadata() { return record_ != nullptr || askRecord(); }
    [[gnu::noinline]] bool askRecord() {
        if (cache_ != nullptr && moduleId_.isValid()) {
            record_ = cache_->getMetadata(moduleId_);
        }
        return record_ != nullptr;
    }

    // Looked up in the loaded record rather than kept as pointers, so a copied provider can
    // never point into the record it was copied from.
    const PEMetadata* peMetadata() const {
        return record_ ? boost::get<PEMetadata>(&record_->moduleTypeMetaData) : nullptr;
    }
    const MachoMetadata* machoMetadata() const {
        return record_ ? boost::get<MachoMetadata>(&record_->moduleTypeMetaData) : nullptr;
    }

    bool produceText(std::uint32_t id, std::wstring* text) const {
        const auto take = [text](const std::optional<std::wstring>& field) {
            if (!field) {
                return false;
            }
            *text = *field;
            return true;
        };
        const PEMetadata* pe = peMetadata();
        const MachoMetadata* macho = machoMetadata();
        switch (id) {
            case SignerName:
                // A Mach-O file is named by its signing identifier when no signer is known.
                return take(record_->processSignerName) ||
                       (macho != nullptr && take(macho->signatureId));
            case CompanyName:
                return pe != nullptr && take(pe->fileVersionInfo.companyName);
            case FileDescription:
                return pe != nullptr && take(pe->fileVersionInfo.fileDescription);
            case ProductName:
                return pe != nullptr && take(pe->fileVersionInfo.productName);
            case FileVersion:
                return pe != nullptr && take(pe->fileVersionInfo.fileVersion);
            case ProductVersion:
                return pe != nullptr && take(pe->fileVersionInfo.productVersion);
            case InternalName:
                return pe != nullptr && take(pe->fileVersionInfo.internalName);
            case OriginalFileName:
                return pe != nullptr && take(pe->fileVersionInfo.originalFileName);
            case PackerName:
                return take(record_->packerName);
            case SFXName:
                return take(record_->sfxName);
            case MachoSignatureId:
                return macho != nullptr && take(macho->signatureId);
            case MachoUserId:
                return macho != nullptr && macho->machoFileSignatureInfo &&
                       take(macho->machoFileSignatureInfo->userId);
            default:
                return false;
        }
    }

    // Derived from the cloud verdict and the signature when the record has none; the result
    // is kept for the binding, so the cloud is asked at most once per binding.
    bool whitelistType(std::int64_t& value) {
        if (record_->whitelistType) {
            value = static_cast<std::int32_t>(*record_->whitelistType);
            return true;
        }
        if (!derivedWhitelistType_) {
            cloudutils::CloudData cloud;
            if (!cache_->getCloudData(moduleId_, &cloud)) {
                return false;
            }
            // Derived on a copy: the held record is the cache's own.
            ModuleMetadata derived(*record_);
            derived.deriveWhitelistType(cloud);
            if (!derived.whitelistType) {
                return false;
            }
            derivedWhitelistType_ = derived.whitelistType;
        }
        value = static_cast<std::int32_t>(*derivedWhitelistType_);
        return true;
    }

    IModuleInfoCache* cache_;
    ModuleProviderClock clock_;
    UniqueModuleIdentifier moduleId_;
    int nodeId_ = 0;
    // The cache's record of the bound module; null until found.
    std::shared_ptr<const ModuleMetadata> record_;
    // What the record's whitelist type would be after deriving it, where it has none.
    std::optional<hv::AndvarWhitelistType> derivedWhitelistType_;
    // Asked of the cache per binding, not read from the record.
    std::optional<ModuleOrigin> fileOrigin_;
    ProviderPropertyCache<kStringPropertyCount> stringCache_;
    std::set<std::wstring> signerCnsCache_;
    std::optional<std::set<std::wstring>> tagsCache_;
    bool fileOriginFetched_ = false;
};

class ModuleProvider : public ModuleProviderBase<ModuleProvider, GetEvaluatedOnModuleHashVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"Module";

    using ModuleProviderBase::ModuleProviderBase;

    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;
};

class ClientModuleProvider
    : public ModuleProviderBase<ClientModuleProvider, GetEvaluatedOnClientModuleHashVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"ClientModule";

    using ModuleProviderBase::ModuleProviderBase;
};

// How a Module property is read from the server's module rows.
enum class ModuleColumnKind { String, Hash, Integer, LibraryTest, ExeTest, FlagTest };

// The table a property's column is in: the module row (its hashes and size), the metadata row
// the writer stores with it, or the file origin it keeps per module and computer.
enum class ModuleTable { Modules, Metadata, FileOrigins };

struct ModuleColumn {
    ModuleColumnKind kind;
    ModuleTable table;
    // The column in "{}" form; for FlagTest the bit tested.
    std::string_view column;
    std::uint32_t flag;
    // 0, or the format bit (PE 256, Mach-O 512) the module's flags must also carry.
    std::uint32_t typeFlag;
};

constexpr std::uint32_t kPeTypeFlag = 256;
constexpr std::uint32_t kMachoTypeFlag = 512;

// Indexed by property id; ids 26 to 28 and 30 have no column. The metadata row holds the
// version texts of a PE image in text1 to text7 and its emulation status in detailsNumber; a
// Mach-O image's signature texts go to text1 and text2 and its protected mark to
// detailsNumber, which the format bit of moduleFlags tells apart.
constexpr std::array<std::optional<ModuleColumn>, 31> kModuleColumns{{
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.signerName",
                 0, 0},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text1", 0,
                 kPeTypeFlag},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text2", 0,
                 kPeTypeFlag},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text3", 0,
                 kPeTypeFlag},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text4", 0,
                 kPeTypeFlag},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text5", 0,
                 kPeTypeFlag},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text6", 0,
                 kPeTypeFlag},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text7", 0,
                 kPeTypeFlag},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.packerName",
                 0, 0},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.sfxName", 0,
                 0},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text1", 0,
                 kMachoTypeFlag},
    ModuleColumn{ModuleColumnKind::String, ModuleTable::Metadata, "{}_modules_metadata.text2", 0,
                 kMachoTypeFlag},
    ModuleColumn{ModuleColumnKind::Hash, ModuleTable::Modules, "{}_modules.sha1", 0, 0},
    ModuleColumn{ModuleColumnKind::Hash, ModuleTable::Modules, "{}_modules.md5", 0, 0},
    ModuleColumn{ModuleColumnKind::Hash, ModuleTable::Modules, "{}_modules.sha256", 0, 0},
    ModuleColumn{ModuleColumnKind::Integer, ModuleTable::Metadata, "{}_modules_metadata.signType",
                 0, 0},
    ModuleColumn{ModuleColumnKind::Integer, ModuleTable::Metadata,
                 "{}_modules_metadata.whitelistType", 0, 0},
    ModuleColumn{ModuleColumnKind::Integer, ModuleTable::Metadata,
                 "{}_modules_metadata.detailsNumber", 0, kPeTypeFlag},
    ModuleColumn{ModuleColumnKind::Integer, ModuleTable::Modules, "{}_modules.fileSize", 0, 0},
    ModuleColumn{ModuleColumnKind::Integer, ModuleTable::FileOrigins,
                 "{}_module_file_origins.fileOrigin", 0, 0},
    ModuleColumn{ModuleColumnKind::LibraryTest, ModuleTable::Metadata,
                 "{0}_modules_metadata.moduleFlags", 0, 0},
    ModuleColumn{ModuleColumnKind::ExeTest, ModuleTable::Metadata,
                 "{0}_modules_metadata.moduleFlags", 0, 0},
    ModuleColumn{ModuleColumnKind::FlagTest, ModuleTable::Metadata,
                 "{0}_modules_metadata.moduleFlags", 8, 0},
    ModuleColumn{ModuleColumnKind::FlagTest, ModuleTable::Metadata,
                 "{0}_modules_metadata.moduleFlags", 512, 0},
    ModuleColumn{ModuleColumnKind::FlagTest, ModuleTable::Metadata,
                 "{0}_modules_metadata.moduleFlags", 1024, 0},
    ModuleColumn{ModuleColumnKind::FlagTest, ModuleTable::Metadata,
                 "{0}_modules_metadata.moduleFlags", 256, 0},
    std::nullopt,
    std::nullopt,
    std::nullopt,
    ModuleColumn{ModuleColumnKind::Integer, ModuleTable::Metadata,
                 "{}_modules_metadata.detailsNumber", 0, kMachoTypeFlag},
    std::nullopt,
}};

// Every "{}" and "{0}" of `text` replaced by `prefix`.
std::string withModulePrefix(std::string_view text, std::string_view prefix) {
    return fmt::format(fmt::runtime(text), prefix);
}

// Reads the module rows joined for the event's process, its parent or, for operation
// conditions, the module the operation is about. The text is the same for every dialect.
class ModuleProviderSQLTranslator : public ModuleProvider,
                                    public IRulesPropertiesProvidersSQLTranslator {
public:
    explicit ModuleProviderSQLTranslator(const ISqlTranslationContext* context)
        : ModuleProvider(nullptr, utils::systemNow),
          IRulesPropertiesProvidersSQLTranslator(context) {}

    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType operation) override {
        if (context()->conditionTarget() == SqlConditionTarget::Operation) {
            return operationJoins(id, operation);
        }
        return processJoins(id);
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType) override {
        if (id >= kModuleColumns.size() || !kModuleColumns[id]) {
            throw UnsupportedRuleSyntax(
                "ModuleProviderSQLTranslator::getProcessPropertyConditionStatement unsupported "
                "translation");
        }
        const ModuleColumn& row = *kModuleColumns[id];
        const std::string column = withModulePrefix(row.column, aliasPrefix_);
        const std::string comparison =
            toComparison(SQLPropertyAccessStatement(access(row, column), context()));
        if (row.typeFlag == 0) {
            return comparison;
        }
        return fmt::format("({} AND {}_modules_metadata.moduleFlags & {} > 0)", comparison,
                           aliasPrefix_, row.typeFlag);
    }

private:
    static bool translatable(std::uint32_t id) { return id <= IsPe || id == MachoIsProtected; }

    static std::string flagTest(std::string_view column, std::uint32_t flag) {
        return fmt::format("{} & {} > 0", column, flag);
    }
    static std::string libraryTest(std::string_view column) {
        return fmt::format("{} OR {} OR {}", flagTest(column, 4), flagTest(column, 4096),
                           flagTest(column, 8192));
    }

    SQLPropertyAccessStatement::Access access(const ModuleColumn& row,
                                              const std::string& column) const {
        switch (row.kind) {
            case ModuleColumnKind::String:
                return SqlLowerCaseStringColumn{column, {}};
            case ModuleColumnKind::Hash:
                return SqlHashColumn{column};
            case ModuleColumnKind::Integer:
                return SqlNumberColumn{column};
            case ModuleColumnKind::LibraryTest:
                return SqlBooleanExpression{
                    fmt::format("(NOT {} AND ({}))", flagTest(column, 8), libraryTest(column))};
            case ModuleColumnKind::ExeTest:
                return SqlBooleanExpression{
                    fmt::format("(NOT {} AND NOT ({}))", flagTest(column, 8), libraryTest(column))};
            case ModuleColumnKind::FlagTest:
                return SqlBooleanExpression{flagTest(column, row.flag)};
        }
        throw UnsupportedRuleSyntax(
            "ModuleProviderSQLTranslator::getProcessPropertyConditionStatement unsupported "
            "translation");
    }

    // The module rows of the event's own process, or of its parent: the query joins those
    // process rows itself.
    std::vector<JoinStatement> processJoins(std::uint32_t id) {
        aliasPrefix_ =
            context()->conditionTarget() == SqlConditionTarget::Process ? "event" : "parent_event";
        if (!translatable(id)) {
            throw UnsupportedRuleSyntax(
                "ModuleProviderSQLTranslator::getProcessPropertyTableJoinStatement unsupported "
                "translation");
        }
        return {moduleJoin(id, withModulePrefix("{}_processes.moduleId", aliasPrefix_),
                           withModulePrefix("{}_processes.clientId", aliasPrefix_))};
    }

    std::vector<JoinStatement> operationJoins(std::uint32_t id, EOperationType operation) {
        if (!translatable(id)) {
            throw UnsupportedRuleSyntax(
                "ModuleProviderSQLTranslator::getOperationPropertyTableJoinStatement unsupported "
                "translation");
        }
        OperationModuleSource source = operationModuleSource(operation);
        aliasPrefix_ = std::move(source.aliasPrefix);
        return {std::move(source.join), moduleJoin(id, source.moduleColumn, source.groupColumn)};
    }

    // The file origin is kept per module and computer, everything else per module.
    JoinStatement moduleJoin(std::uint32_t id, std::string_view moduleColumn,
                             std::string_view groupColumn) const {
        switch (kModuleColumns[id]->table) {
            case ModuleTable::FileOrigins:
                return JoinStatementBuilder("module_file_origins", LeftJoin)
                    .as(withModulePrefix("{}_module_file_origins", aliasPrefix_))
                    .on("moduleId", moduleColumn)
                    .on("clientId", groupColumn)
                    .build();
            case ModuleTable::Metadata:
                return JoinStatementBuilder("modules_metadata", LeftJoin)
                    .as(withModulePrefix("{}_modules_metadata", aliasPrefix_))
                    .on("moduleId", moduleColumn)
                    .build();
            case ModuleTable::Modules:
                break;
        }
        return JoinStatementBuilder("modules", LeftJoin)
            .as(withModulePrefix("{}_modules", aliasPrefix_))
            .on("moduleId", moduleColumn)
            .build();
    }

    std::string aliasPrefix_;
};

std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> ModuleProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    return std::make_unique<ModuleProviderSQLTranslator>(context);
}

}  // namespace

std::unique_ptr<IPropertiesProvider> createModuleProvider(IModuleInfoCache* cache,
                                                          ModuleProviderClock clock) {
    return std::make_unique<ModuleProvider>(cache, std::move(clock));
}

std::unique_ptr<IPropertiesProvider> createClientModuleProvider(IModuleInfoCache* cache,
                                                                ModuleProviderClock clock) {
    return std::make_unique<ClientModuleProvider>(cache, std::move(clock));
}

}  // namespace rules
