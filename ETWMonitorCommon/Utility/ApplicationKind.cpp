#include "ETWMonitorCommon/Utility/ApplicationKind.h"

std::string applicationKindName(ApplicationKind kind) {
    switch (kind) {
        case ApplicationKind::Agent:
            return "Agent";
        case ApplicationKind::Server:
            return "Server";
        default:
            return "Other";
    }
}
