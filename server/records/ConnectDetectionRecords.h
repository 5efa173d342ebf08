#pragma once
// The detections that the connect service reads, in its two record versions, and the filters
// of its lists. Fields named after a column hold what the statement file puts in that column
// (see the NORV_CONNECT_* and GET_DETECTION_V2_* statements); the comments say what the
// project's own texts select. IDataAccess.h includes this header, since the operations take
// the records and their containers.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace norv_connect {

// A detection of the first version. Paths are UTF-8 text of a known-path id and its remainder.
struct Detection {
    std::string path;              // the image of the process that raised it
    std::string column18;          // its rule family's name in the data layer's language
    boost::uuids::uuid column8{};  // the process's uuid
    std::string column19;          // the detected object
    std::int16_t column12 = 0;     // the score (low 16 bits)
    std::string column13;          // the computer's name
    std::int16_t column14 = 0;     // the priority (low 16 bits)
    std::string column15;          // the user of the process
    std::uint32_t column16 = 0;    // the destination port (low 16 bits)
    std::tm column4{};             // when it was raised (UTC)
    std::int32_t column21 = 0;     // the computer's group id
    std::string column3;           // the threat name
    // The hashes of its module; left as they were when the stored hashes identify no file.
    UniqueModuleIdentifier moduleIdentifier;
    std::string column17;          // the destination address
    std::int32_t column2 = 0;      // the alarm type
    boost::uuids::uuid column1{};  // the detection's uuid
    std::int32_t column20 = 0;     // the resolution type
    std::int32_t column0 = 0;      // the alarm id
};

// What a list of first-version detections is limited to. Absent parts limit nothing.
struct DetectionsRequestData {
    std::optional<boost::uuids::uuid> uuid;
    // At most firstNumber detections, with ids above secondNumber.
    int firstNumber = 0;
    int secondNumber = 0;
    // Raised at firstTime or later, and before secondTime.
    std::optional<utils::TimePoint> firstTime;
    std::optional<utils::TimePoint> secondTime;
};

// A delta of second-version detections: at most firstNumber, with ids above secondNumber.
struct DetectionsDeltaRequestData {
    int firstNumber = 0;
    int secondNumber = 0;
};

namespace v2 {

// A detection of the second version.
struct Detection {
    bool column1 = false;                     // resolved
    std::int32_t column2 = 0;                 // the alarm type
    boost::uuids::uuid column3{};             // the detection's uuid
    std::int32_t column4 = 0;                 // the score
    std::string extraText;                    // not read from the database
    std::string column5;                      // the threat name
    std::string column6;                      // its rule family's name in the data layer's language
    std::string column22;                     // its rule's category in that language
    std::string column23;                     // the name of the computer's parent group
    UniqueModuleIdentifier moduleIdentifier;  // the hashes of its module
    boost::uuids::uuid column9{};             // the process's uuid
    std::int32_t column10 = 0;                // the priority
    std::tm column11{};                       // when it was raised (UTC)
    std::tm column12{};                       // when the console first stored it (UTC)
    std::string column13;                     // the computer's name
    std::int32_t column14 = 0;                // the computer's group id
    std::string column15;                     // the user of the process
    std::int64_t column16 = 0;                // the module id
    std::string column17;                     // the detected object
    std::string path;                         // the process's image as the console shows it
    boost::uuids::uuid column21{};            // the computer's uuid
    std::string column20;                     // its rule's description in that language
    std::int32_t column0 = 0;                 // the alarm id
};

}  // namespace v2
}  // namespace norv_connect
