#include "platform/EndpointSecurity/EndpointSecurity.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/EndpointSecurity/EndpointSecurity_control.h"
#include "support/EsMessageBuilder.h"

namespace {

using namespace std::chrono_literals;
using test_support::deliver;
using test_support::esMessage;

// A client that notes which messages reached it and on which threads.
struct Client {
    explicit Client(std::vector<es_event_type_t> types) {
        EXPECT_EQ(es_new_client(&client,
                                [this](es_client_t* from, const es_message_t* message) {
                                    std::lock_guard guard(mutex);
                                    EXPECT_EQ(from, client);
                                    seen.push_back(message->global_seq_num);
                                    threads.insert(std::this_thread::get_id());
                                }),
                  ES_NEW_CLIENT_RESULT_SUCCESS);
        EXPECT_EQ(es_subscribe(client, types.data(), static_cast<std::uint32_t>(types.size())),
                  ES_RETURN_SUCCESS);
    }
    ~Client() {
        if (client != nullptr) {
            es_delete_client(client);
        }
    }
    std::vector<std::uint64_t> messages() {
        std::lock_guard guard(mutex);
        return seen;
    }

    es_client_t* client = nullptr;
    std::mutex mutex;
    std::vector<std::uint64_t> seen;
    std::set<std::thread::id> threads;
};

class EndpointSecurityStandIn : public ::testing::Test {
protected:
    void SetUp() override { platform_control::resetEndpointSecurity(); }
    void TearDown() override { platform_control::resetEndpointSecurity(); }
};

std::shared_ptr<test_support::EsMessage> numbered(es_event_type_t type, std::uint64_t number) {
    auto built = esMessage(type);
    built->message.global_seq_num = number;
    return built;
}

TEST_F(EndpointSecurityStandIn, DeliversSubscribedTypesOnEachClientsOwnThread) {
    Client exits({ES_EVENT_TYPE_NOTIFY_EXIT});
    Client both({ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_FORK});
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 2u);

    EXPECT_EQ(deliver(numbered(ES_EVENT_TYPE_NOTIFY_EXIT, 1)), 2u);
    EXPECT_EQ(deliver(numbered(ES_EVENT_TYPE_NOTIFY_FORK, 2)), 1u);
    EXPECT_EQ(deliver(numbered(ES_EVENT_TYPE_NOTIFY_OPEN, 3)), 0u);
    EXPECT_EQ(deliver(numbered(ES_EVENT_TYPE_NOTIFY_EXIT, 4)), 2u);

    // Delivery has returned, so the handlers have run.
    EXPECT_EQ(exits.messages(), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(both.messages(), (std::vector<std::uint64_t>{1, 2, 4}));
    ASSERT_EQ(exits.threads.size(), 1u);
    ASSERT_EQ(both.threads.size(), 1u);
    EXPECT_NE(*exits.threads.begin(), *both.threads.begin());
    EXPECT_EQ(exits.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(EndpointSecurityStandIn, OneMessageAtATimeFromManySenders) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> handled{0};
    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client,
                            [&](es_client_t*, const es_message_t*) {
                                if (inside.fetch_add(1) != 0) {
                                    ++overlaps;
                                }
                                std::this_thread::yield();
                                inside.fetch_sub(1);
                                ++handled;
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t type = ES_EVENT_TYPE_NOTIFY_EXIT;
    ASSERT_EQ(es_subscribe(client, &type, 1), ES_RETURN_SUCCESS);

    std::vector<std::future<std::size_t>> senders;
    for (int sender = 0; sender < 4; ++sender) {
        senders.push_back(std::async(std::launch::async, [] {
            std::size_t total = 0;
            for (int i = 0; i < 50; ++i) {
                total += deliver(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT));
            }
            return total;
        }));
    }
    for (auto& sender : senders) {
        EXPECT_EQ(sender.get(), 50u);
    }
    EXPECT_EQ(handled.load(), 200);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(es_delete_client(client), ES_RETURN_SUCCESS);
}

// Deletion waits for the running handler; a message not yet handled then never is.
TEST_F(EndpointSecurityStandIn, DeleteWaitsForTheRunningHandlerAndDropsTheRest) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client,
                            [&](es_client_t*, const es_message_t*) {
                                if (calls.fetch_add(1) == 0) {
                                    entered.set_value();
                                    released.wait();
                                }
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t type = ES_EVENT_TYPE_NOTIFY_EXIT;
    ASSERT_EQ(es_subscribe(client, &type, 1), ES_RETURN_SUCCESS);

    auto first = std::async(std::launch::async, [] { return deliver(esMessage(type)); });
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    auto second = std::async(std::launch::async, [] { return deliver(esMessage(type)); });
    auto deletion = std::async(std::launch::async, [client] { return es_delete_client(client); });
    EXPECT_EQ(deletion.wait_for(50ms), std::future_status::timeout);

    release.set_value();
    ASSERT_EQ(deletion.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(deletion.get(), ES_RETURN_SUCCESS);
    EXPECT_EQ(first.get(), 1u);
    EXPECT_EQ(second.get(), 0u);  // queued behind the first, or too late: never handled
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 0u);
    EXPECT_EQ(deliver(esMessage(type)), 0u);
}

// A delivery that times out leaves the message alive for the handler still to come.
TEST_F(EndpointSecurityStandIn, TimedOutDeliveryKeepsTheMessageAlive) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::uint64_t> read;
    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client,
                            [&](es_client_t*, const es_message_t* message) {
                                released.wait();
                                read.set_value(message->global_seq_num);
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t type = ES_EVENT_TYPE_NOTIFY_EXIT;
    ASSERT_EQ(es_subscribe(client, &type, 1), ES_RETURN_SUCCESS);

    EXPECT_EQ(platform_control::deliverEndpointSecurityMessage(
                  [] {
                      auto built = numbered(ES_EVENT_TYPE_NOTIFY_EXIT, 77);
                      return std::shared_ptr<const es_message_t>(built, &built->message);
                  }(),
                  20ms),
              0u);
    release.set_value();
    auto value = read.get_future();
    ASSERT_EQ(value.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(value.get(), 77u);
    EXPECT_EQ(es_delete_client(client), ES_RETURN_SUCCESS);
}

TEST_F(EndpointSecurityStandIn, InjectedFailuresHitOnlyTheNextCall) {
    es_client_t* client = nullptr;
    platform_control::failNextEndpointSecurityClient(ES_NEW_CLIENT_RESULT_ERR_INTERNAL);
    EXPECT_EQ(es_new_client(&client, [](es_client_t*, const es_message_t*) {}),
              ES_NEW_CLIENT_RESULT_ERR_INTERNAL);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 0u);
    ASSERT_EQ(es_new_client(&client, [](es_client_t*, const es_message_t*) {}),
              ES_NEW_CLIENT_RESULT_SUCCESS);

    const es_event_type_t types[] = {ES_EVENT_TYPE_NOTIFY_FORK, ES_EVENT_TYPE_NOTIFY_EXEC};
    platform_control::failNextEndpointSecuritySubscription(ES_RETURN_ERROR);
    EXPECT_EQ(es_subscribe(client, types, 2), ES_RETURN_ERROR);
    EXPECT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_FORK)), 0u);  // nothing subscribed
    EXPECT_EQ(es_subscribe(client, types, 2), ES_RETURN_SUCCESS);
    EXPECT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_FORK)), 1u);

    const auto calls = platform_control::endpointSecuritySubscriptions();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.client, client);
        EXPECT_EQ(call.events, (std::vector<es_event_type_t>{ES_EVENT_TYPE_NOTIFY_FORK,
                                                             ES_EVENT_TYPE_NOTIFY_EXEC}));
    }
    EXPECT_EQ(calls[0].result, ES_RETURN_ERROR);
    EXPECT_EQ(calls[1].result, ES_RETURN_SUCCESS);
    EXPECT_EQ(es_delete_client(client), ES_RETURN_SUCCESS);
}

TEST_F(EndpointSecurityStandIn, AnswersAreRecordedAndBadCallsRefused) {
    std::promise<es_return_t> fromHandler;
    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client,
                            [&](es_client_t* from, const es_message_t* message) {
                                EXPECT_EQ(es_respond_auth_result(from, message,
                                                                 ES_AUTH_RESULT_ALLOW, true),
                                          ES_RESPOND_RESULT_SUCCESS);
                                fromHandler.set_value(es_delete_client(from));
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t type = ES_EVENT_TYPE_NOTIFY_CREATE;
    ASSERT_EQ(es_subscribe(client, &type, 1), ES_RETURN_SUCCESS);
    EXPECT_EQ(deliver(numbered(type, 9)), 1u);
    // A handler cannot delete its own client: it would wait for itself.
    EXPECT_EQ(fromHandler.get_future().get(), ES_RETURN_ERROR);

    const auto answers = platform_control::endpointSecurityAuthAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].client, client);
    EXPECT_EQ(answers[0].event_type, ES_EVENT_TYPE_NOTIFY_CREATE);
    EXPECT_EQ(answers[0].global_seq_num, 9u);
    EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_ALLOW);
    EXPECT_TRUE(answers[0].cache);

    es_client_t* none = nullptr;
    EXPECT_EQ(es_new_client(&none, nullptr), ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(es_subscribe(nullptr, &type, 1), ES_RETURN_ERROR);
    EXPECT_EQ(es_delete_client(nullptr), ES_RETURN_ERROR);
    EXPECT_EQ(es_delete_client(client), ES_RETURN_SUCCESS);
    EXPECT_EQ(es_delete_client(client), ES_RETURN_ERROR);  // already gone
}

TEST(EndpointSecurityExecArguments, CountIndexAndPastTheEnd) {
    auto built = esMessage(ES_EVENT_TYPE_NOTIFY_EXEC);
    const es_event_exec_t* exec = &built->message.event.exec;
    EXPECT_EQ(es_exec_arg_count(exec), 0u);
    built->arguments({"/bin/ls", "-l"});
    ASSERT_EQ(es_exec_arg_count(exec), 2u);
    EXPECT_STREQ(es_exec_arg(exec, 0).data, "/bin/ls");
    EXPECT_EQ(es_exec_arg(exec, 1).length, 2u);
    EXPECT_EQ(es_exec_arg(exec, 2).data, nullptr);
    EXPECT_EQ(es_exec_arg_count(nullptr), 0u);
}

TEST(EndpointSecurityAuditToken, ReadsItsThreeValues) {
    const audit_token_t token{4321, 501, 20};
    EXPECT_EQ(audit_token_to_pid(token), 4321);
    EXPECT_EQ(audit_token_to_ruid(token), 501u);
    EXPECT_EQ(audit_token_to_rgid(token), 20u);
}

}  // namespace
