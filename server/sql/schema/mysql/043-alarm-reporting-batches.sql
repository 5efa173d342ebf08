-- What the reporting of alarms reads beside the alarm rows: the incident rules of the alarms of
-- one batch, looked up by alarm id range.
ALTER TABLE hvr_rule_triggering_alarms
  ADD KEY IF NOT EXISTS hvr_rule_triggering_alarms_alarm (alarmId);

-- Counts the alarms of the computers that the temporary table subgroups lists, and of the
-- computers directly in a group it lists, from inSince on ("YYYY-MM-DD hh:mm:ss"; '' counts
-- every alarm), into the temporary table res_unres_alarms: one row of the resolved alarms, the
-- unresolved ones and the computers with unresolved alarms. A start that is no date-time is an
-- error rather than a count of nothing.
DELIMITER //
CREATE PROCEDURE resolved_unresolved_alarms(IN inSince VARCHAR(64))
MODIFIES SQL DATA
BEGIN
  DECLARE since DATETIME DEFAULT NULL;
  IF inSince <> '' THEN
    SET since = CAST(inSince AS DATETIME);
    IF since IS NULL THEN
      SIGNAL SQLSTATE '45000'
        SET MESSAGE_TEXT = 'resolved_unresolved_alarms: the start is no date-time';
    END IF;
  END IF;
  INSERT INTO res_unres_alarms (resolvedAlarms, unresolvedAlarms, computersCount)
  SELECT COALESCE(SUM(a.resolved <> 0), 0), COALESCE(SUM(a.resolved = 0), 0),
         COUNT(DISTINCT IF(a.resolved = 0, a.groupId, NULL))
  FROM alarms a
  WHERE (since IS NULL OR a.alarmTime >= since)
    AND EXISTS (SELECT 1 FROM computer_groups c JOIN subgroups s ON s.groupId IN (c.groupId, c.parentId)
                WHERE c.groupId = a.groupId);
END //
DELIMITER ;
