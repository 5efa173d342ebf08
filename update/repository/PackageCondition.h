#pragma once
// PackageCondition: the named facts about the installed product and the machine that the
// repository manifest's decision tree tests. Each key maps to a parsed JSON value; the typed
// setters always store a one-element array, so the tree sees every condition as a list.
//
// Keys are ordered and matched ignoring the case of 'A'..'Z' (ascii_strcasecmp); the key text
// first stored is kept when a later write names it in another case. Values share their parsed
// documents, which never change, so copies are cheap and independent. A JSON text that does
// not parse is stored as the undefined value; nothing here reports an error.
//
// Every write logs "PackageCondition: adding key = ..." at level 2 through the borrowed
// logger (may be null). One thread at a time.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

#include "legacy/norvjson/Value.h"
#include "update/repository/RepositoryLogger.h"

class PackageCondition {
public:
    explicit PackageCondition(Repository::ILoggable* logger = nullptr) : logger_(logger) {}

    // Parses `json` (whole text, nesting limit 500) and stores its root under `key`.
    void add(const char* key, const char* json);
    // Whether a key was erased; logs either way.
    bool remove(const char* key);
    bool contains(const char* key) const;
    // The stored value, or the undefined value.
    norvjson::value get(const char* key) const;
    void clear() { values_.clear(); }

    // [text] with the text as a JSON string; a null text stores [null].
    void setString(const char* key, const char* text);
    // [number]; a null pointer stores [null]. The value forms are templates so that a
    // literal 0 picks the number, not the null pointer.
    void setInteger(const char* key, const std::int64_t* number);
    template <std::integral T>
    requires(!std::same_as<T, bool>) void setInteger(const char* key, T number) {
        storeInteger(key, static_cast<std::int64_t>(number));
    }
    // [number] in fixed notation with six decimals.
    void setDouble(const char* key, const double* number);
    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) void setDouble(const char* key,
                                                                               T number) {
        storeDouble(key, static_cast<double>(number));
    }
    void setBool(const char* key, const bool* flag);
    void setBool(const char* key, bool flag);

    // The keys the update engine fills.
    void setPlatform(const char* text) { setString("platform", text); }
    // Every '-' becomes '_' (en-US is stored as en_US).
    void setLanguage(const char* text);
    void setDealId(const char* text) { setString("deal_id", text); }
    void setOsType(const char* text) { setString("os.type", text); }
    void setOsEdition(const char* text) { setString("os.edition", text); }
    void setOsPackageSystem(const char* text) { setString("os.package_system", text); }
    void setOsBits(const char* text) { setString("os.bits", text); }
    // "base" and "app.version" hold versions packed by the caller into four 16-bit parts.
    void setBase(const std::int64_t* number) { setInteger("base", number); }
    void setAppCode(const std::int64_t* number) { setInteger("app.code", number); }
    void setAppVersion(const std::int64_t* number) { setInteger("app.version", number); }
    void setOsVersion(const std::int64_t* number) { setInteger("os.version", number); }
    template <std::integral T>
    void setBase(T number) {
        setInteger("base", number);
    }
    template <std::integral T>
    void setAppCode(T number) {
        setInteger("app.code", number);
    }
    template <std::integral T>
    void setAppVersion(T number) {
        setInteger("app.version", number);
    }
    template <std::integral T>
    void setOsVersion(T number) {
        setInteger("os.version", number);
    }

    Repository::ILoggable* logger() const { return logger_; }

private:
    struct KeyLess {
        bool operator()(const std::string& first, const std::string& second) const;
    };

    void storeInteger(const char* key, std::int64_t number);
    void storeDouble(const char* key, double number);

    std::map<std::string, norvjson::value, KeyLess> values_;
    Repository::ILoggable* logger_;
};
