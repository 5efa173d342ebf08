#pragma once
// The receiver of the incident requests of one computer's events, which whoever builds the
// server event writer may supply. The worker hands it the events while it visits a batch, and at
// the end of the batch's flush a resolver from an alarm's uuid to the row id stored for it, then
// asks it to commit. Everything is called on the writer's thread, under its lock; the resolver
// is valid only until `commit` returns.

#include <cstdint>
#include <functional>

#include <boost/uuid/uuid.hpp>

class ReportIncidentEvent;
class AttachAlarmsToIncidentEvent;

class IIncidentsWriter {
public:
    // The alarm row id of an alarm uuid of the batch; -1 when the batch stored no such alarm.
    using AlarmIdResolver = std::function<std::int32_t(const boost::uuids::uuid&)>;

    virtual ~IIncidentsWriter() = default;
    virtual void addReportIncident(const ReportIncidentEvent& event) = 0;
    virtual void commit() = 0;
    virtual void addAttachAlarmsToIncident(const AttachAlarmsToIncidentEvent& event) = 0;
    virtual void setAlarmIdResolver(AlarmIdResolver resolver) = 0;
};
