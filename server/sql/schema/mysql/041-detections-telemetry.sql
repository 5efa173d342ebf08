-- The event ids of one detections telemetry sample. A table of its own, not a temporary one:
-- the events behind the ids are read on another connection of the pool. Emptied when the
-- sample ends.
CREATE TABLE IF NOT EXISTS detections_telemetry_event_ids (
  id BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
