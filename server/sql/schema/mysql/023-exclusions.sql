-- What an exclusion keeps beside its body and version: its name (cut to 256 characters) and
-- comment, its global identifier (NULL: none), two further uuids and numbers stored for its
-- callers, whether it is advanced, the number of items of each list kind of its simple
-- definition, its state (1: deleted, the row stays) and when it was last written (UTC). Its
-- ids come from the database.
ALTER TABLE exclusions
  MODIFY COLUMN exclusionId INT NOT NULL AUTO_INCREMENT,
  ADD COLUMN IF NOT EXISTS name VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS comment MEDIUMTEXT CHARACTER SET utf8mb4 NULL,
  ADD COLUMN IF NOT EXISTS extraUuid1 BINARY(16) NULL,
  ADD COLUMN IF NOT EXISTS extraUuid2 BINARY(16) NULL,
  ADD COLUMN IF NOT EXISTS isAdvanced TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS fileNamesCount INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS filePathsCount INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS cmdLinesCount INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS signersCount INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS sha1HashesCount INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS sha256HashesCount INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS usersCount INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS guid BINARY(16) NULL,
  ADD COLUMN IF NOT EXISTS extraNumber1 INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS extraNumber2 INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS state INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS timestamp DATETIME NULL,
  ADD KEY IF NOT EXISTS exclusions_guid (guid),
  ADD KEY IF NOT EXISTS exclusions_name (name);

-- The rule families an exclusion applies to, one row per link. The agents' change feed reads
-- them in place of the exclusion's own ruleFamilyIds text when it has any.
CREATE TABLE exclusions_to_rules (
  exclusionId INT NOT NULL,
  ruleFamilyId INT NOT NULL,
  PRIMARY KEY (exclusionId, ruleFamilyId),
  KEY exclusions_to_rules_family (ruleFamilyId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- What the summary of an exclusion's rules shows of each rule beyond its texts.
ALTER TABLE rules
  ADD COLUMN IF NOT EXISTS severityScore INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS author VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL DEFAULT '';

-- Alarm resolution from a batch in tmp_alarms_to_resolve (alarmId, resolved, resolutionCode)
-- on the caller's session: the alarms whose state the batch changes are noted in
-- tmp_alarms_resolution_changed first, then updated; the count of changed alarms is the one
-- row returned.
DELIMITER //
CREATE PROCEDURE update_alarms_resolution(p_origin INT)
BEGIN
  CREATE TEMPORARY TABLE IF NOT EXISTS tmp_alarms_resolution_changed (
    alarmId INT NOT NULL PRIMARY KEY
  ) ENGINE=InnoDB;
  DELETE FROM tmp_alarms_resolution_changed;
  INSERT IGNORE INTO tmp_alarms_resolution_changed (alarmId)
    SELECT a.alarmId FROM alarms a JOIN tmp_alarms_to_resolve t ON t.alarmId = a.alarmId
    WHERE a.resolved <> t.resolved;
  UPDATE alarms a JOIN tmp_alarms_to_resolve t ON t.alarmId = a.alarmId
    JOIN tmp_alarms_resolution_changed c ON c.alarmId = a.alarmId
    SET a.resolved = t.resolved, a.resolutionType = t.resolutionCode;
  SELECT ROW_COUNT();
END //
DELIMITER ;
