-- The reports of a diagnostic task: each kept report is appended to the task's body and
-- counted, until the task holds as many as the limit the writer passes; lastReportTime is the
-- time of the newest kept report (UTC). A report past the limit changes nothing.
ALTER TABLE diagnostic_tasks
  ADD COLUMN IF NOT EXISTS lastReportTime DATETIME NULL;

DELIMITER //
CREATE PROCEDURE store_diagnostic_report(p_taskId INT, p_reportTime DATETIME, p_limit INT,
  p_report MEDIUMTEXT CHARACTER SET utf8mb4)
BEGIN
  UPDATE diagnostic_tasks
    SET reportBody = IF(reportBody IS NULL OR reportBody = '', p_report,
                        CONCAT(reportBody, '\n', p_report)),
        storedDetections = storedDetections + 1,
        lastReportTime = p_reportTime
    WHERE taskId = p_taskId AND storedDetections < p_limit;
END //

-- One match of a sequence or threshold rule that raised an alarm, as the rule evaluators read
-- it back: a sequence step (kind 1) when it has a step, else a threshold hit (kind 2), with the
-- count and time window of the rule's stored definition (1 and 60 s without one) and the
-- computer's group as its scope.
CREATE PROCEDURE store_rule_match(p_ruleId INT, p_alarmId INT, p_triggerTime DATETIME,
  p_aggregateHash VARBINARY(32), p_step INT, p_stepCount INT, p_scope INT)
BEGIN
  INSERT INTO hvr_rule_matches (kind, ruleId, alarmId, triggerTime, aggregateHash,
      sequenceStepCount, currentStep, count, timeWindow, scope)
    SELECT IF(p_step IS NULL, 2, 1), p_ruleId, p_alarmId, p_triggerTime, p_aggregateHash,
        COALESCE(p_stepCount, 0), GREATEST(COALESCE(p_step, 0), 0), COALESCE(d.count, 1),
        COALESCE(d.timeSpan, 60), p_scope
      FROM (SELECT 1 AS one) o LEFT JOIN hvr_rule_definitions d ON d.ruleId = p_ruleId;
END //
DELIMITER ;
