#include "platform/EndpointSecurity/EndpointSecurity.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/EndpointSecurity/EndpointSecurity_control.h"

struct es_client_s {
    struct Delivery {
        std::shared_ptr<const es_message_t> message;
        std::promise<bool> handled;
    };

    es_handler_block_t handler;
    std::set<es_event_type_t> subscribed;  // guarded by the registry's mutex
    std::mutex mutex;                      // guards pending and closing
    std::condition_variable wake;
    std::deque<Delivery> pending;
    bool closing = false;
    std::thread thread;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::set<es_client_t*> clients;  // open ones
    std::optional<es_new_client_result_t> clientFailure;
    std::optional<es_return_t> subscribeFailure;
    std::vector<platform_control::EndpointSecuritySubscription> subscriptions;
    std::vector<platform_control::EndpointSecurityAuthAnswer> answers;
};

// Never destroyed: a handler still running while the process exits may answer a message.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

bool isOpen(Registry& state, es_client_t* client) {
    return state.clients.count(client) != 0;
}

void deliverAll(es_client_t* client) {
    std::unique_lock lock(client->mutex);
    for (;;) {
        client->wake.wait(lock, [client] { return client->closing || !client->pending.empty(); });
        if (client->closing) {
            return;
        }
        es_client_s::Delivery delivery = std::move(client->pending.front());
        client->pending.pop_front();
        lock.unlock();
        bool completed = true;
        try {
            client->handler(client, delivery.message.get());
        } catch (...) {
            // A throwing handler must not take the delivery thread down with it.
            completed = false;
        }
        delivery.handled.set_value(completed);
        lock.lock();
    }
}

}  // namespace

extern "C" es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) {
    if (client == nullptr || !handler) {
        return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    }
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    if (state.clientFailure) {
        const auto result = *state.clientFailure;
        state.clientFailure.reset();
        return result;
    }
    auto* created = new es_client_s;
    created->handler = std::move(handler);
    try {
        created->thread = std::thread(deliverAll, created);
    } catch (...) {
        delete created;
        return ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
    }
    state.clients.insert(created);
    *client = created;
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

extern "C" es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events,
                                    std::uint32_t event_count) {
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    std::vector<es_event_type_t> asked;
    if (events != nullptr) {
        asked.assign(events, events + event_count);
    }
    es_return_t result = ES_RETURN_SUCCESS;
    if (!isOpen(state, client) || (events == nullptr && event_count != 0)) {
        result = ES_RETURN_ERROR;
    } else if (state.subscribeFailure) {
        result = *state.subscribeFailure;
        state.subscribeFailure.reset();
    } else {
        client->subscribed.insert(asked.begin(), asked.end());
    }
    state.subscriptions.push_back({client, std::move(asked), result});
    return result;
}

extern "C" es_return_t es_delete_client(es_client_t* client) {
    Registry& state = registry();
    {
        std::lock_guard guard(state.mutex);
        if (!isOpen(state, client) || client->thread.get_id() == std::this_thread::get_id()) {
            return ES_RETURN_ERROR;
        }
        state.clients.erase(client);
    }
    // No delivery can be added from here on; the running handler, if any, finishes first.
    {
        std::lock_guard guard(client->mutex);
        client->closing = true;
    }
    client->wake.notify_all();
    client->thread.join();
    for (auto& delivery : client->pending) {
        delivery.handled.set_value(false);
    }
    delete client;
    return ES_RETURN_SUCCESS;
}

extern "C" es_respond_result_t es_respond_auth_result(es_client_t* client,
                                                      const es_message_t* message,
                                                      es_auth_result_t result, bool cache) {
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    if (message == nullptr || !isOpen(state, client)) {
        return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    }
    state.answers.push_back({client, message->event_type, message->global_seq_num, result, cache});
    return ES_RESPOND_RESULT_SUCCESS;
}

extern "C" std::uint32_t es_exec_arg_count(const es_event_exec_t* event) {
    return event != nullptr && event->args != nullptr ? event->arg_count : 0;
}

extern "C" es_string_token_t es_exec_arg(const es_event_exec_t* event, std::uint32_t index) {
    if (index >= es_exec_arg_count(event)) {
        return {0, nullptr};
    }
    return event->args[index];
}

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

std::size_t deliverEndpointSecurityMessage(std::shared_ptr<const es_message_t> message,
                                           std::chrono::milliseconds timeout) {
    if (!message) {
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::future<bool>> results;
    {
        Registry& state = registry();
        std::lock_guard guard(state.mutex);
        for (es_client_t* client : state.clients) {
            if (client->subscribed.count(message->event_type) == 0) {
                continue;
            }
            es_client_s::Delivery delivery{message, {}};
            results.push_back(delivery.handled.get_future());
            {
                std::lock_guard clientGuard(client->mutex);
                client->pending.push_back(std::move(delivery));
            }
            client->wake.notify_one();
        }
    }
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [&](auto& result) {
            return result.wait_until(deadline) == std::future_status::ready && result.get();
        }));
}

void failNextEndpointSecurityClient(es_new_client_result_t result) {
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    state.clientFailure = result;
}

void failNextEndpointSecuritySubscription(es_return_t result) {
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    state.subscribeFailure = result;
}

std::vector<EndpointSecuritySubscription> endpointSecuritySubscriptions() {
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    return state.subscriptions;
}

std::vector<EndpointSecurityAuthAnswer> endpointSecurityAuthAnswers() {
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    return state.answers;
}

std::size_t openEndpointSecurityClients() {
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    return state.clients.size();
}

void resetEndpointSecurity() {
    Registry& state = registry();
    std::lock_guard guard(state.mutex);
    state.clientFailure.reset();
    state.subscribeFailure.reset();
    state.subscriptions.clear();
    state.answers.clear();
}

}  // namespace platform_control
#endif
