#include "server/eventwriter/worker/ModuleInsertParameters.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/variant/get.hpp>

#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/PathTokenReference.h"
#include "server/sql/Connection.h"
#include "server/sql/StatementFunctions.h"

// A named namespace: the unity unit of the library holds the worker's other helpers.
namespace module_insert {

struct Inputs {
    const NewModuleReference& module;
    // The metadata's identifier when the module has metadata, else its own.
    UniqueModuleIdentifier identifier;
    const ModuleMetadata* metadata = nullptr;
    const PEMetadata* pe = nullptr;
    const NewModuleReference::CloudBlock* cloud = nullptr;
    std::optional<std::uint32_t> moduleFlags;
};

// One value; absent binds the kind's NULL. Signed numbers travel as their two's complement.
struct Value {
    bool present = false;
    std::uint64_t number = 0;
    std::wstring text;
    std::vector<std::uint8_t> bytes;
    utils::TimePoint time{};
};

Value none() {
    return Value{};
}

template <typename T>
Value number(const std::optional<T>& value) {
    Value out;
    if (!value) {
        return out;
    }
    out.present = true;
    if constexpr (std::is_enum_v<T>) {
        out.number = static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(*value));
    } else {
        out.number = static_cast<std::uint64_t>(*value);
    }
    return out;
}

Value text(const std::optional<std::wstring>& value) {
    Value out;
    if (value) {
        out.present = true;
        out.text = *value;
    }
    return out;
}

template <typename Digest>
Value hashBytes(const Digest& digest) {
    Value out;
    if (digest.isValid()) {
        out.present = true;
        out.bytes.assign(digest.buffer().data(), digest.buffer().data() + digest.buffer().size());
    }
    return out;
}

Value dateTime(const std::optional<utils::time::NoSubsecondPrecision>& value) {
    Value out;
    if (value) {
        out.present = true;
        out.time = value->timePoint;
    }
    return out;
}

Value fileTokenId(const NewModuleReference& module) {
    if (module.fileToken == nullptr) {
        return none();
    }
    return number(
        std::optional<std::uint32_t>(static_cast<std::uint32_t>(module.fileToken->getId())));
}

// Both when the metadata names a signer under a type; the type alone only when it is None.
Value signerNameOf(const ModuleMetadata* metadata) {
    if (metadata == nullptr || !metadata->processSignType || !metadata->processSignerName) {
        return none();
    }
    return text(metadata->processSignerName);
}

Value signTypeOf(const ModuleMetadata* metadata) {
    if (metadata == nullptr || !metadata->processSignType) {
        return none();
    }
    if (!metadata->processSignerName && *metadata->processSignType != ModuleSignType::None) {
        return none();
    }
    return number(metadata->processSignType);
}

// A module without cloud data is stored as queried long ago, so that any answer replaces it.
Value cloudTimeOf(const NewModuleReference::CloudBlock* cloud) {
    Value out;
    out.present = true;
    if (cloud != nullptr) {
        out.time = cloud->cloudTime;
    } else {
        out.time = std::chrono::time_point_cast<utils::Duration>(
            std::chrono::sys_days(std::chrono::year(2015) / 1 / 1));
    }
    return out;
}

void bind(dbc::PreparedStatement* statement, int index, ModuleInsertKind kind, const Value& value) {
    if (!value.present) {
        if (kind == ModuleInsertKind::Bytes) {
            statement->setNullBinary(index);
        } else {
            statement->setNull(index);
        }
        return;
    }
    switch (kind) {
        case ModuleInsertKind::Bytes:
            statement->setBytes(index, value.bytes.data(), value.bytes.size());
            break;
        case ModuleInsertKind::UInt:
            statement->setUInt(index, static_cast<unsigned int>(value.number));
            break;
        case ModuleInsertKind::Int:
            statement->setInt(index, static_cast<int>(static_cast<std::int64_t>(value.number)));
            break;
        case ModuleInsertKind::Int64:
            statement->setInt64(index, static_cast<long long>(value.number));
            break;
        case ModuleInsertKind::UInt64:
            statement->setUInt64(index, value.number);
            break;
        case ModuleInsertKind::Text:
            setStringParameter(statement, index, value.text, 0);
            break;
        case ModuleInsertKind::DateTime:
            setTimePointParameter(statement, index, value.time, false);
            break;
    }
}

}  // namespace module_insert

void bindModuleInsertParameters(dbc::PreparedStatement* statement,
                                const NewModuleReference& module) {
    using namespace module_insert;
    const ModuleMetadata* metadata = module.metadata ? &*module.metadata : nullptr;
    const Inputs in{
        module,
        metadata != nullptr ? metadata->identifier : module.identifier_,
        metadata,
        metadata != nullptr ? boost::get<PEMetadata>(&metadata->moduleTypeMetaData) : nullptr,
        module.cloud ? &*module.cloud : nullptr,
        (static_cast<std::uint32_t>(module.fakeHashFlag) << 2) |
            static_cast<std::uint32_t>(module.systemFlag)};
#define MODULE_INSERT_PARAMETER(index, name, kind, sqlType, value) \
    bind(statement, index, ModuleInsertKind::kind, value);
#include "server/eventwriter/worker/ModuleInsertParameters.def"
}
