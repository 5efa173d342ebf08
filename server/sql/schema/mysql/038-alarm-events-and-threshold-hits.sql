-- The stored hits of threshold rules read back with their alarms.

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
