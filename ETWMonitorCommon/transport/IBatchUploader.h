#pragma once
// The delivery half of the server output as the batch serializer and the control channel see
// it: finished batches go in, in order, and reach the main server and the debug servers from
// a thread of the uploader's own.
//
// Any thread may call it; calls wait for the uploader's lock, which an upload cycle holds
// for its network exchanges. `start` is only called while the uploader is stopped.

#include <string_view>

class IBatchUploader {
public:
    virtual ~IBatchUploader() = default;
    // Loads the offline folder and the recorded progress and starts uploading; `purge`
    // deletes every stored batch first.
    virtual void start(bool purge) = 0;
    // Returns once the upload thread has ended (after its final sending, when configured).
    virtual void stop() = 0;
    // Queues a copy of one serialised event log. A view: the serializer's batch lives in a
    // string of another allocator, which a `const std::string&` had it copy first, only to be
    // copied again here.
    virtual void addBatch(std::string_view batch) = 0;
    // Makes every target due now, back-off restarted; always true.
    virtual bool requestUpload() = 0;
};
