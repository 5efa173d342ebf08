#include "libwardhook/es/EndpointSecurity.h"

#include <functional>
#include <map>
#include <utility>

#include "platform/Foundation/Foundation.h"

namespace macOS_hips {

namespace {

using Handler = std::function<void(es_client_t*, const es_message_t*)>;

}  // namespace

EndpointSecurity::EndpointSecurity(std::string recording_name)
    : serializer(std::move(recording_name)) {}

EndpointSecurity::~EndpointSecurity() {
    // Not through the virtual call: this class is final, and the client must be gone
    // before any member its handlers use is destroyed.
    EndpointSecurity::stop();
}

std::string EndpointSecurity::default_recording_name() {
    return platform::foundation::systemPath(
        "/Library/Application Support/Norv/norvs_hva/hips_data_es");
}

bool EndpointSecurity::start() {
    if (client != nullptr) {
        return false;
    }
    cwd_tracker.discover_cwds();

    // Ascending keys: also the order in which the types are subscribed.
    using Method = void (EndpointSecurity::*)(es_client_t*, const es_message_t*);
    static constexpr std::pair<es_event_type_t, Method> kMethods[] = {
        {ES_EVENT_TYPE_NOTIFY_EXEC, &EndpointSecurity::handle_execve},
        {ES_EVENT_TYPE_NOTIFY_OPEN, &EndpointSecurity::handle_open},
        {ES_EVENT_TYPE_NOTIFY_FORK, &EndpointSecurity::handle_fork},
        {ES_EVENT_TYPE_NOTIFY_CREATE, &EndpointSecurity::handle_create},
        {ES_EVENT_TYPE_NOTIFY_EXIT, &EndpointSecurity::handle_exit},
        {ES_EVENT_TYPE_NOTIFY_RENAME, &EndpointSecurity::handle_rename},
        {ES_EVENT_TYPE_NOTIFY_SIGNAL, &EndpointSecurity::handle_signal},
        {ES_EVENT_TYPE_NOTIFY_UNLINK, &EndpointSecurity::handle_unlink},
        {ES_EVENT_TYPE_NOTIFY_TRUNCATE, &EndpointSecurity::handle_truncate},
        {ES_EVENT_TYPE_NOTIFY_CHDIR, &EndpointSecurity::handle_chdir},
        {ES_EVENT_TYPE_NOTIFY_CLONE, &EndpointSecurity::handle_clone},
        {ES_EVENT_TYPE_NOTIFY_COPYFILE, &EndpointSecurity::handle_copyfile},
    };
    std::map<es_event_type_t, Handler> handlers;
    for (const auto& [type, method] : kMethods) {
        handlers.emplace(type, [this, method](es_client_t* from, const es_message_t* message) {
            (this->*method)(from, message);
        });
    }

    // Events held back by an earlier stop are delivered first.
    queue.reopen();

    // The framework keeps the handler for the client's life, so it owns its own table.
    es_handler_block_t block = [handlers](es_client_t* from, const es_message_t* message) {
        if (message == nullptr || message->process == nullptr) {
            return;
        }
        if (auto it = handlers.find(message->event_type); it != handlers.end()) {
            it->second(from, message);
        }
    };
    es_client_t* opened = nullptr;
    if (es_new_client(&opened, std::move(block)) != ES_NEW_CLIENT_RESULT_SUCCESS) {
        queue.stop();
        return false;
    }
    client = opened;

    std::vector<es_event_type_t> types;
    types.reserve(handlers.size());
    for (const auto& entry : handlers) {
        types.push_back(entry.first);
    }
    if (es_subscribe(client, types.data(), static_cast<std::uint32_t>(types.size())) !=
        ES_RETURN_SUCCESS) {
        queue.stop();
        return false;
    }
    return true;
}

void EndpointSecurity::stop() {
    if (client != nullptr) {
        // Returns only once no handler runs any more.
        es_delete_client(client);
        queue.stop();
    }
    client = nullptr;
}

EventVariant EndpointSecurity::fetch_event() {
    if (auto event = queue.pop_event()) {
        ++fetched;
        return std::move(*event);
    }
    return StoppedEvent{};
}

std::vector<EventVariant> EndpointSecurity::fetch_events() {
    std::vector<EventVariant> events;
    events.push_back(fetch_event());
    return events;
}

bool EndpointSecurity::serialize_start() {
    return serializer.start();
}

bool EndpointSecurity::serialize_stop() {
    return serializer.stop();
}

void EndpointSecurity::push(EventVariant&& event) {
    queue.push_event(std::move(event));
}

}  // namespace macOS_hips
