-- What the event writer's alarm step stores beside the alarm rows: the risk-score increases
-- that the rules of a detection made (one row per process raised, often the process and its
-- parent), and the incident rules that a detection's alarm took part in.
--
-- actionCode tells whether the process itself or its parent was raised.
CREATE TABLE alarm_risk_scores (
  riskScoreId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  alarmId INT NOT NULL,
  processId BIGINT NOT NULL,
  riskValue INT NOT NULL,
  actionCode INT NOT NULL,
  KEY alarm_risk_scores_alarm (alarmId),
  KEY alarm_risk_scores_process (processId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- An alarm is linked to an incident rule once, however often the rule reported it; `assigned`
-- keeps the order the links were made in.
CREATE TABLE detection_incident_rules (
  alarmId INT NOT NULL,
  incidentRuleId INT NOT NULL,
  assigned BIGINT NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (alarmId, incidentRuleId),
  UNIQUE KEY detection_incident_rules_assigned (assigned),
  KEY detection_incident_rules_rule (incidentRuleId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //

-- The events partition that took the events of inTime: the newest one begun by then, or the
-- first one for a time before every partition's start (it holds everything older). No row when
-- the events are not partitioned.
CREATE PROCEDURE get_events_partition_for_timestamp(IN inTime DATETIME)
BEGIN
  SELECT partitionName FROM events_partitions
  WHERE startTime <= inTime
     OR firstEventId = (SELECT MIN(firstEventId) FROM events_partitions)
  ORDER BY firstEventId DESC
  LIMIT 1;
END //

DELIMITER ;
