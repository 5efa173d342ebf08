-- What the changing side of alarms adds: an alarm's priority and its global mark, and the
-- detection states that the management console sent, kept one per detection uuid (the
-- console's latest state, non-zero meaning resolved, and the user who set it) until they are
-- merged into the alarms' resolution.
ALTER TABLE alarms
  ADD COLUMN IF NOT EXISTS priority INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS isGlobal TINYINT NOT NULL DEFAULT 0;

CREATE TABLE pending_detection_events (
  alarmUuid BINARY(16) NOT NULL PRIMARY KEY,
  state TINYINT UNSIGNED NOT NULL,
  userUuid BINARY(16) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
