#pragma once
// The guard against floods of alarms of one computer, which whoever builds the server event
// writer may supply. The worker asks it about every alarm it visits (true drops the alarm), and
// at the end of the batch's flush hands it a resolver from an alarm's uuid to the alarm row the
// batch stored or folded the alarm into. Called on the writer's thread, under its lock; the
// resolver is valid only for the call.

#include <cstdint>
#include <functional>

#include <boost/uuid/uuid.hpp>

class AlarmEvent;

class AlarmsFloodPrevention {
public:
    // -1 when the batch stored no alarm for the uuid or was told to skip it.
    using AlarmIdResolver = std::function<std::int32_t(const boost::uuids::uuid&)>;

    virtual ~AlarmsFloodPrevention() = default;
    virtual bool check(const AlarmEvent& alarm) = 0;
    virtual void complete(const AlarmIdResolver& resolver) = 0;
};
