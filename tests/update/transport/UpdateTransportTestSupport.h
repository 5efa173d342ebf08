#pragma once
// A settings block for the update transports' tests: a state callback that names the
// updater for the user agent and records progress, and that can abort a transfer at its
// first progress record; and readers of the loopback server's request records.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "update/engine/UpdaterSettings.h"
#include "update/transport/ITransport.h"
#include "update/transport/UpdateTransferLimits.h"

namespace update_transport_test {

struct CallbackLog {
    int phases = 0;
    int progress = 0;
    std::uint64_t progressBytes = 0;
    std::vector<std::uint64_t> progressSteps;
    std::vector<std::uint32_t> progressKinds;
    ITransport* abortOnProgress = nullptr;
};

inline std::int64_t recordTransportCallback(std::uint32_t code, void* payload,
                                            std::uintptr_t context) {
    auto* log = reinterpret_cast<CallbackLog*>(context);
    if (code == updater_callback::kUserAgentName) {
        std::strcpy(static_cast<UpdaterUserAgentPayload*>(payload)->name, "NorvUpdater/2.1");
    } else if (code == updater_callback::kPhaseBegins) {
        ++log->phases;
    } else if (code == updater_callback::kItemProgress) {
        const auto* progress = static_cast<UpdaterProgressPayload*>(payload);
        ++log->progress;
        log->progressBytes += progress->done;
        log->progressSteps.push_back(progress->done);
        log->progressKinds.push_back(progress->kind);
        if (log->abortOnProgress != nullptr) {
            log->abortOnProgress->Abort();
        }
    }
    return 0;
}

// The transfer limits a test sets, in force until it ends.
class ScopedTransferLimits {
public:
    explicit ScopedTransferLimits(const UpdateTransferLimits& limits) {
        SetUpdateTransferLimitsForTests(limits);
    }
    ~ScopedTransferLimits() { SetUpdateTransferLimitsForTests(std::nullopt); }
    ScopedTransferLimits(const ScopedTransferLimits&) = delete;
    ScopedTransferLimits& operator=(const ScopedTransferLimits&) = delete;
};

inline UPDATER_SETTINGS transportSettings(CallbackLog* log) {
    UPDATER_SETTINGS settings{};
    settings.stateCallback = &recordTransportCallback;
    settings.callbackContext = reinterpret_cast<std::uintptr_t>(log);
    return settings;
}

// The value of a request header as the server recorded it, JSON escapes undone.
inline std::string recordedHeader(const std::string& request, const std::string& name) {
    const std::string key = "[\"" + name + "\", \"";
    std::size_t from = request.find(key);
    if (from == std::string::npos) {
        return "<none>";
    }
    from += key.size();
    std::string value;
    for (std::size_t i = from; i < request.size() && request[i] != '"'; ++i) {
        if (request[i] == '\\' && i + 1 < request.size()) {
            ++i;
        }
        value += request[i];
    }
    return value;
}

// The value of one field of a Digest credentials line, its quotes dropped; "<none>" when
// the line lacks it.
inline std::string digestField(const std::string& line, const std::string& name) {
    std::size_t from = line.find(" " + name + "=");
    if (from == std::string::npos) {
        return "<none>";
    }
    from += name.size() + 2;
    if (line[from] == '"') {
        ++from;
        return line.substr(from, line.find('"', from) - from);
    }
    return line.substr(from, line.find_first_of(",\r", from) - from);
}

// The Digest response as python3's hashlib computes it from RFC 7616's formulas, as an
// oracle independent of our hashes. `algorithm` is the challenge's; `qop` empty for none.
inline std::string pythonDigestResponse(const std::string& algorithm, const std::string& user,
                                        const std::string& realm, const std::string& password,
                                        const std::string& method, const std::string& uri,
                                        const std::string& nonce, const std::string& cnonce,
                                        const std::string& qop) {
    static const char* const kScript =
        "import hashlib,sys\n"
        "alg,user,realm,pw,method,uri,nonce,cnonce,qop=sys.argv[1:]\n"
        "base=alg.lower().removesuffix('-sess')\n"
        "name={'sha-256':'sha256','sha-512-256':'sha512_256'}.get(base,'md5')\n"
        "H=lambda s: hashlib.new(name,s.encode()).hexdigest()\n"
        "ha1=H(f'{user}:{realm}:{pw}')\n"
        "if alg.lower().endswith('-sess'): ha1=H(f'{ha1}:{nonce}:{cnonce}')\n"
        "a2=f'{method}:{uri}'\n"
        "if qop=='auth-int': a2+=':'+hashlib.new(name,b'').hexdigest()\n"
        "ha2=H(a2)\n"
        "print(H(f'{ha1}:{nonce}:00000001:{cnonce}:{qop}:{ha2}') if qop else "
        "H(f'{ha1}:{nonce}:{ha2}'))\n";
    std::string command = std::string("/usr/bin/python3 -c \"") + kScript + "\"";
    for (const std::string* arg :
         {&algorithm, &user, &realm, &password, &method, &uri, &nonce, &cnonce, &qop}) {
        command += " '" + *arg + "'";
    }
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        out += buffer;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

}  // namespace update_transport_test
