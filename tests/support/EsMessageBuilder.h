#pragma once
// Builds EndpointSecurity messages the way the kernel would hand them over, for tests.
//
// An EsMessage owns its message and every part the message points to. Parts a test does
// not set stay absent (null pointers, texts without data), so any member can be left out.
// deliver() hands the message to the stand-in, which keeps it alive while it is pending.

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/EndpointSecurity/EndpointSecurity.h"
#include "platform/EndpointSecurity/EndpointSecurity_control.h"

namespace test_support {

class EsMessage {
public:
    // A message of `type` whose acting process is `actor`, at 1,700,000,000.123456789 s.
    EsMessage(es_event_type_t type, pid_t actor) {
        std::memset(&message, 0, sizeof(message));
        message.event_type = type;
        message.time = {1'700'000'000, 123'456'789};
        message.seq_num = 3;
        message.global_seq_num = 41;
        message.process = process(actor);
    }

    es_message_t message;

    es_string_token_t text(std::string value) {
        const std::string& kept = texts.emplace_back(std::move(value));
        return {kept.size(), kept.c_str()};
    }
    // A file; without a path its token has no data.
    es_file_t* file(std::optional<std::string> path) {
        es_file_t& made = files.emplace_back();
        made.path = path ? text(std::move(*path)) : es_string_token_t{0, nullptr};
        return &made;
    }
    es_process_t* process(pid_t pid, uid_t ruid = 0, gid_t rgid = 0,
                          es_file_t* executable = nullptr) {
        return &processes.emplace_back(es_process_t{{pid, ruid, rgid}, executable});
    }
    // The exec's argument vector.
    void arguments(const std::vector<std::string>& argv) {
        for (const auto& argument : argv) {
            args.push_back(text(argument));
        }
        message.event.exec.args = args.data();
        message.event.exec.arg_count = static_cast<std::uint32_t>(args.size());
    }

private:
    std::deque<std::string> texts;
    std::deque<es_file_t> files;
    std::deque<es_process_t> processes;
    std::vector<es_string_token_t> args;
};

inline std::shared_ptr<EsMessage> esMessage(es_event_type_t type, pid_t actor = 100) {
    return std::make_shared<EsMessage>(type, actor);
}

// How many clients handled it.
inline std::size_t deliver(const std::shared_ptr<EsMessage>& built) {
    return platform_control::deliverEndpointSecurityMessage(
        std::shared_ptr<const es_message_t>(built, &built->message));
}

}  // namespace test_support
