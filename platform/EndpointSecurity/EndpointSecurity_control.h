#pragma once
// Test-only steering of the stand-in in EndpointSecurity.h. Not for production code.
//
// A test plays the kernel: it delivers messages to the open clients, makes the next
// client creation or subscription fail, and reads back what the clients subscribed and
// which messages they answered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/EndpointSecurity/EndpointSecurity.h"

namespace platform_control {

// Hands the message to every open client that subscribed its type, each on the client's
// own delivery thread, and waits until those handlers have returned or the timeout has
// passed. Returns how many handlers ran to the end within the timeout. The stand-in keeps
// the message alive while a delivery is still pending, so the timeout never leaves a
// handler with a dangling message.
std::size_t deliverEndpointSecurityMessage(
    std::shared_ptr<const es_message_t> message,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The next es_new_client (or es_subscribe) returns `result` and does nothing else; later
// calls succeed again.
void failNextEndpointSecurityClient(es_new_client_result_t result);
void failNextEndpointSecuritySubscription(es_return_t result);

struct EndpointSecuritySubscription {
    es_client_t* client;
    std::vector<es_event_type_t> events;  // as passed, in order
    es_return_t result;
};

struct EndpointSecurityAuthAnswer {
    es_client_t* client;
    es_event_type_t event_type;
    std::uint64_t global_seq_num;
    es_auth_result_t result;
    bool cache;
};

// Every es_subscribe call and every es_respond_auth_result call so far, oldest first.
std::vector<EndpointSecuritySubscription> endpointSecuritySubscriptions();
std::vector<EndpointSecurityAuthAnswer> endpointSecurityAuthAnswers();
// Clients created and not yet deleted.
std::size_t openEndpointSecurityClients();

// Forgets the records and the pending failures; open clients stay open.
void resetEndpointSecurity();

}  // namespace platform_control
