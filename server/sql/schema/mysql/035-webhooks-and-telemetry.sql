-- Webhook receivers: one row per receiver, keyed by its two host/port pairs (the first pair is
-- the one the address lookups compare). The four positions say where the receiver's delivery
-- of the streams stands: new incidents and new alarms by id, incident changes and alarm
-- changes by action_history id. A receiver whose positions are NULL has not been started:
-- the start gives it the current ends of the streams, so that it is not sent the backlog. An
-- unreachable receiver keeps since when in unavailableSince; one unreachable for too long is
-- disabled. The events themselves come from incidents, alarms and action_history.
CREATE TABLE webhooks_receivers (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  host VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  port INT UNSIGNED NOT NULL,
  secondHost VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  secondPort INT UNSIGNED NOT NULL DEFAULT 0,
  extraText VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  incidentIdProgress INT NULL,
  alarmIdProgress INT NULL,
  incidentHistoryProgress BIGINT NULL,
  alarmHistoryProgress BIGINT NULL,
  failsCounter INT UNSIGNED NOT NULL DEFAULT 0,
  extraNumber INT UNSIGNED NULL,
  unavailableSince DATETIME NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  UNIQUE KEY webhooks_receivers_addresses (host, port, secondHost, secondPort)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
