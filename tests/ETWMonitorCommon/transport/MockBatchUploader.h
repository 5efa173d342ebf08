#pragma once
// A gmock stand-in for the batch uploader, for the components that hand it batches.

#include <string>

#include <gmock/gmock.h>

#include "ETWMonitorCommon/transport/IBatchUploader.h"

class MockBatchUploader : public IBatchUploader {
public:
    MOCK_METHOD(void, start, (bool purge), (override));
    MOCK_METHOD(void, stop, (), (override));
    MOCK_METHOD(void, addBatch, (const std::string& batch), (override));
    MOCK_METHOD(bool, requestUpload, (), (override));
};
