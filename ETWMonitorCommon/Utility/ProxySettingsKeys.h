#pragma once
// Configuration key names of the three proxy definitions kept side by side in the "Proxy"
// section. Components that treat all three alike look the names up here instead of
// spelling them. The texts are static literals; a record only points at them.

namespace utils {

struct ProxySettingsKeys {
    int kind;                   // 5 own connection, 6 global, 7 replication
    const wchar_t* section;     // L"Proxy"
    const wchar_t* enabledKey;  // the switch that turns the proxy on
    const wchar_t* addressKey;  // proxy host address
    const wchar_t* portKey;     // proxy port
    const wchar_t* useDirectConnectionIfNotAvailableKey;  // direct fallback switch
};

// The keys of one proxy kind. Any other kind gives a record whose kind is 0 and whose texts
// are all null: callers check the kind before they touch a text.
ProxySettingsKeys proxySettingsKeys(int kind);

}  // namespace utils
