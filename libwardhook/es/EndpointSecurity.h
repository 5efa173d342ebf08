#pragma once
// The EndpointSecurity event source: one client of the framework, subscribed to twelve
// notification types (exec, open, fork, create, exit, rename, signal, unlink, truncate,
// chdir, clone, copyfile), whose messages become library events in a bounded queue that
// the engine's event-loop thread drains through fetch_events.
//
// The source only observes: it subscribes no authorisation type, mutes nothing and logs
// nothing. A failure shows only as a false start and, to a fetching thread, as a
// StoppedEvent. Once stopped, waiting events are held back (not handed out) until the
// next successful start delivers them first; past 1,048,577 waiting events new ones are
// dropped.
//
// Threads: the framework runs the handlers on its delivery thread, one message at a
// time; one event-loop thread fetches; start, stop, reset, the recording calls and the
// destructor come from one control thread. The working-directory table and the name
// cache are touched only by the handlers and by start before a client exists.

#include <string>
#include <vector>

#include "libwardhook/events/EventProvider.h"
#include "libwardhook/process/CWDTracker.h"
#include "libwardhook/process/SSIDCache.h"
#include "libwardhook/queue/EventQueue.h"
#include "libwardhook/util/DataSourceSerializer.h"
#include "platform/EndpointSecurity/EndpointSecurity.h"

namespace macOS_hips {

class EndpointSecurity final : public EventProvider {
public:
    // `recording_name`: the file the message recording goes to, before the "_<pid>" the
    // serializer appends; by default "hips_data_es" in the agent's own data folder.
    explicit EndpointSecurity(std::string recording_name = default_recording_name());
    ~EndpointSecurity() override;

    EndpointSecurity(const EndpointSecurity&) = delete;
    EndpointSecurity& operator=(const EndpointSecurity&) = delete;

    // Opens the client and subscribes; false when either fails or a client is already
    // open. A client whose subscription failed stays open until stop.
    bool start() override;
    // Closes the client, if one is open, and releases the fetching thread.
    void stop() override;
    // Blocks until an event waits or the source is stopped; never empty.
    std::vector<EventVariant> fetch_events() override;
    bool serialize_start() override;
    bool serialize_stop() override;
    std::uint64_t dropped_events() const override { return queue.dropped(); }
    std::uint64_t records_read() const override { return queue.accepted(); }
    std::uint64_t records_fetched() const override { return fetched; }

    // The next event, or a StoppedEvent once the source is stopped.
    EventVariant fetch_event();

    // "<application support>/Norv/norvs_hva/hips_data_es".
    static std::string default_recording_name();

private:
    // The handlers. Each gets the client the message came on (only create uses it, to
    // answer) and a message with an acting process.
    void handle_execve(es_client_t* from, const es_message_t* message);
    void handle_open(es_client_t* from, const es_message_t* message);
    void handle_fork(es_client_t* from, const es_message_t* message);
    void handle_create(es_client_t* from, const es_message_t* message);
    void handle_exit(es_client_t* from, const es_message_t* message);
    void handle_rename(es_client_t* from, const es_message_t* message);
    void handle_signal(es_client_t* from, const es_message_t* message);
    void handle_unlink(es_client_t* from, const es_message_t* message);
    void handle_truncate(es_client_t* from, const es_message_t* message);
    void handle_chdir(es_client_t* from, const es_message_t* message);
    void handle_clone(es_client_t* from, const es_message_t* message);
    void handle_copyfile(es_client_t* from, const es_message_t* message);

    void push(EventVariant&& event);

    CWDTracker cwd_tracker;
    EventQueue<EventVariant> queue;
    // Events fetch_event has handed out; the fetching thread's alone.
    std::uint64_t fetched = 0;
    es_client_t* client = nullptr;
    SSIDCache ssid_cache;
    DataSourceSerializer serializer;
};

}  // namespace macOS_hips
