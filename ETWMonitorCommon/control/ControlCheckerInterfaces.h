#pragma once
// How other components take part in the control channel, and the error its command handlers
// throw.
//
// A subscriber registers its handlers with the checker once, while the checker is built. A
// handler adds members to every status request the main channel sends and executes the
// commands it claims; all three of its operations run on the channel's thread, so state that
// a handler shares with other threads is its own to guard. The checker never owns a handler:
// handlers outlive the checker's channels (the start-up stops the checker first).
//
// Header only, so that the checker's users (the response actions among them) need not link
// the channel itself.

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

class ControlChecker;
class ISerializer;
class JsonObject;
struct MachineInfo;

class IControlCheckerChannel {
public:
    virtual ~IControlCheckerChannel() = default;
    // The identity the channel reports itself under.
    virtual MachineInfo machineInfo() const = 0;
};

class IControlCheckerHandler {
public:
    virtual ~IControlCheckerHandler() = default;
    // Writes zero or more members into the open request object, leaving the serializer at the
    // same nesting level.
    virtual void addRequestFields(ISerializer* serializer) = 0;
    // Executes the command. A JsonParserError skips the reply's remaining handlers; any other
    // exception makes the channel wait before its next exchange.
    virtual void handleResponse(const std::string& name, const JsonObject* arguments,
                                const IControlCheckerChannel* channel) = 0;
    virtual bool canHandle(const std::string& name) = 0;
};

class IControlCheckerSubscriber {
public:
    virtual ~IControlCheckerSubscriber() = default;
    // Calls ControlChecker::registerControlCheckerHandler for each handler it offers.
    virtual void subscribe(ControlChecker& checker) = 0;
};

// "<context>: <detail>".
class ControlCheckerError : public std::runtime_error {
public:
    ControlCheckerError(const std::string& context, const std::string& detail)
        : std::runtime_error(fmt::format("{}: {}", context, detail)) {}
};
