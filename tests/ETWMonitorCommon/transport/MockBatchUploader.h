#pragma once
// A gmock stand-in for the batch uploader, for the components that hand it batches.

#include <string>
#include <string_view>

#include <gmock/gmock.h>

#include "ETWMonitorCommon/transport/IBatchUploader.h"

class MockBatchUploader : public IBatchUploader {
public:
    MOCK_METHOD(void, start, (bool purge), (override));
    MOCK_METHOD(void, stop, (), (override));
    // The batch as a string, so that expectations and actions compare and keep its bytes.
    void addBatch(std::string_view batch) override { addBatch(std::string(batch)); }
    MOCK_METHOD(void, addBatch, (const std::string& batch));
    MOCK_METHOD(bool, requestUpload, (), (override));
};
