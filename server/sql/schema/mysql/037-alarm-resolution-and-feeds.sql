-- What the changing side of alarms adds: an alarm's priority and its global mark, and the
-- detection states that the management console sent, kept one per detection uuid (the
-- console's latest state, non-zero meaning resolved, and the user who set it) until they are
-- merged into the alarms' resolution.
ALTER TABLE alarms
  ADD COLUMN IF NOT EXISTS priority INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS isGlobal TINYINT NOT NULL DEFAULT 0;

-- The alarms of processes as the process-tree reads filter and order them: global once marked
-- so, silent when their rule is, with the rule that raised them (its texts by language are in
-- rule_descriptions). No operation stores a user or threat type of an alarm.
CREATE VIEW process_tree_alarms AS
  SELECT al.alarmId, al.eventId, al.process, al.groupId, al.alarmUuid, al.ruleId, r.ruleGuid,
    COALESCE(r.name, '') AS ruleName, 0 AS userType, 0 AS threatType, al.score AS severityScore,
    al.isGlobal, COALESCE(r.isSilent, 0) AS isSilent, al.threatName,
    COALESCE(al.url, '') AS blockedUrl
  FROM alarms al LEFT JOIN rules r ON r.ruleId = al.ruleId;

CREATE TABLE pending_detection_events (
  alarmUuid BINARY(16) NOT NULL PRIMARY KEY,
  state TINYINT UNSIGNED NOT NULL,
  userUuid BINARY(16) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Whether an alarm is the primary one of what raised it; the target of a rule's malicious
-- action as the rule names it ("current", "parent", "module" or "none").
ALTER TABLE alarms ADD COLUMN IF NOT EXISTS isPrimary TINYINT NOT NULL DEFAULT 1;
ALTER TABLE rules ADD COLUMN IF NOT EXISTS maliciousTarget VARCHAR(16) NULL;

-- An alarm kind muted in one computer group until a date; one muting per kind and group.
CREATE TABLE alarms_muting (
  alarmType INT NOT NULL,
  ruleId INT NOT NULL,
  moduleId BIGINT NOT NULL,
  threatText VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL,
  groupId INT NOT NULL,
  mutedUntil DATETIME NOT NULL,
  PRIMARY KEY (alarmType, ruleId, moduleId, threatText, groupId),
  KEY alarms_muting_until (alarmType, mutedUntil)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
