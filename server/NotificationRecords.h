#pragma once
// The console's notifications as the data layer stores them: their kinds, their states and one
// current notification as read back. A notification refers to a localised description stored
// once per language (server/dataaccess/NotificationDescriptions.h).

#include <cstdint>
#include <string>

// The kind of a notification.
enum class NotificationType : std::int32_t {
    AutomaticExclusionCreated = 0,
    EnableExclusionSuggestion = 1,
    NimbraConnectivityProblem = 2,
    PurgeFailed = 3,
    FullDisk = 4,
    TooLargeEstimatedDbSize = 5,
    DbSettingOn = 6,
    AutomaticFilterCreated = 7,
    FullDatabase = 8,
    DetectionsMute = 9,
    RulesExclusionsUpdate = 10,
    OpenSslSecurityLevelZero = 11,
    Sha1SignatureAlgorithmUsed = 12,
};

// The state of a stored notification: 0 active, the others given when it is resolved (6 to an
// active notification whose expiration has passed). TypeDefault asks for the default state of
// each notification's type and is never stored; None answers for a notification that is not.
enum class NotificationState : std::int32_t {
    Active = 0,
    Accepted = 1,
    Rejected = 2,
    Resolved = 3,
    Dismissed = 4,
    TypeDefault = 5,
    Expired = 6,
    None = 7,
};

// The action-history operation that records a notification resolved into `state`.
constexpr std::int32_t notificationStateToOperation(NotificationState state) {
    switch (static_cast<std::int32_t>(state)) {
        case 1:
            return 113;
        case 2:
            return 114;
        case 0:
        case 3:
        case 4:
        case 6:
            return 115;
        default:
            return 255;
    }
}

namespace da {

struct NotificationInfo {
    std::int32_t id = 0;
    NotificationType type{};
    std::int64_t objectId = 0;
    std::int64_t secondaryObjectId = 0;
    std::int64_t tertiaryObjectId = 0;
    std::wstring additionalInfo;
    NotificationState state{};

    friend bool operator==(const NotificationInfo&, const NotificationInfo&) = default;
};

}  // namespace da
