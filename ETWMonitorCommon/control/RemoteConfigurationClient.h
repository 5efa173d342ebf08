#pragma once
// Lets the server set and delete single agent settings through the main control channel: each
// status request says when the last "remoteConf" reply came ("confTimestamp", the epoch until
// then), and a "remoteConf" reply's string members are written into the policy unit by their
// dotted names, where they win over the main settings file. An empty string removes the
// setting. A name that is not a plain "Section.Key" (see ConfigurationUnit::isStorablePath)
// is refused, and so is a value the policy unit refuses (one with a line break). Blanks around
// a value are dropped, as the next start would drop them. Names and values from the reply reach
// the log escaped, one line per setting.
//
// Names listed in Agent.IgnoreRemoteClientConfiguration (comma-separated, compared without
// regard to case, blanks around the pieces trimmed) are left alone. That list itself is always
// left alone, so that the server cannot lift the protection it describes.
//
// A user or password of a credential kind ("Proxy.Password") goes to the credentials store, never
// into the policy file, and its value is never logged; a clear-text copy the policy file held
// is removed. When the store cannot be had the setting is refused.
//
// Runs on the main channel's thread only; the time needs no lock.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ETWMonitorCommon/control/ControlCheckerInterfaces.h"

class ConfigurationManager;
class CredentialsStore;
class IReporting;

class RemoteConfigurationClient : public IControlCheckerSubscriber, public IControlCheckerHandler {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // A null clock is the system clock; a null store is the process-wide one, fetched when a
    // credential arrives.
    RemoteConfigurationClient(IReporting* reporting, ConfigurationManager* config,
                              Clock clock = nullptr,
                              std::shared_ptr<CredentialsStore> credentials = nullptr);

    void subscribe(ControlChecker& checker) override;
    void addRequestFields(ISerializer* serializer) override;
    // Members applied before a malformed one stay applied; the exception goes to the channel.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override;

private:
    // True when the store took it.
    bool storeCredential(const std::wstring& name, const std::string& value);

    IReporting* reporting_;
    ConfigurationManager* config_;
    Clock clock_;
    std::shared_ptr<CredentialsStore> credentials_;
    std::chrono::system_clock::time_point lastConfiguration_{};
};
