-- An edge whose uuid is not known is stored without one (each such row an edge of its own),
-- and the extra nodes' texts are kept per incident, so that an incident's can be removed
-- together.
ALTER TABLE incident_edges
  MODIFY edgeUuid BINARY(16) NULL;

ALTER TABLE incident_extra_nodes
  MODIFY nodeType INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS incidentId INT NULL,
  ADD INDEX IF NOT EXISTS incident_extra_nodes_incident (incidentId);

-- The incidents handed to the external incident store: their uuid there and the uuid of the
-- computer the incident was reported for (either NULL when not known).
CREATE TABLE IF NOT EXISTS incident_kyr_identities (
  incidentId INT NOT NULL PRIMARY KEY,
  kyrUuid BINARY(16) NULL,
  computerUuid BINARY(16) NULL,
  KEY incident_kyr_identities_uuid (kyrUuid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The highest stored match that the evaluator has processed for each rule.
ALTER TABLE hvr_rule_definitions
  ADD COLUMN IF NOT EXISTS maxProcessedId BIGINT NOT NULL DEFAULT 0;

-- Matches of extended incident rules that the event writer stores (kind 1 a sequence step,
-- 2 a threshold hit): the key (rule, aggregate hash, scope) with the rule's count and time
-- window in whole seconds, the alarm, and for a step its position of the sequence's steps.
CREATE TABLE IF NOT EXISTS hvr_rule_matches (
  matchId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  kind INT NOT NULL,
  ruleId INT NOT NULL,
  alarmId INT NOT NULL,
  triggerTime DATETIME NULL,
  aggregateHash VARBINARY(32) NULL,
  sequenceStepCount INT NOT NULL DEFAULT 0,
  currentStep INT UNSIGNED NOT NULL DEFAULT 0,
  count INT NOT NULL DEFAULT 1,
  timeWindow BIGINT NOT NULL DEFAULT 60,
  scope INT NOT NULL DEFAULT 0,
  KEY hvr_rule_matches_kind (kind, ruleId),
  KEY hvr_rule_matches_time (triggerTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- How many times a rule key was hit.
CREATE TABLE IF NOT EXISTS hvr_rule_match_counts (
  ruleId INT NOT NULL,
  aggregateHash BINARY(20) NOT NULL,
  scope INT NOT NULL,
  count INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (ruleId, aggregateHash, scope)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The alarms stored against a rule key, in the order stored.
CREATE TABLE IF NOT EXISTS hvr_rule_triggering_alarms (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  alarmId INT NOT NULL,
  ruleId INT NOT NULL,
  aggregateHash BINARY(20) NOT NULL,
  scope INT NOT NULL,
  KEY hvr_rule_triggering_alarms_key (ruleId, aggregateHash, scope)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The evaluation windows of threshold rule keys, each under the id of the incident it raised
-- (stateId); the incidents handed to the external store are told apart by their identity row.
CREATE TABLE IF NOT EXISTS hvr_rule_eval_states (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ruleId BIGINT NOT NULL,
  stateId BIGINT NOT NULL,
  aggregateHash BINARY(20) NOT NULL,
  startTime DATETIME NULL,
  endTime DATETIME NULL,
  scope INT NOT NULL,
  KEY hvr_rule_eval_states_key (ruleId, aggregateHash, scope)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
