-- The events are kept in partitions by ranges of their ids, one partition per period (a day
-- unless the settings say otherwise), so that a purge drops whole partitions instead of
-- deleting rows. The newest partition takes every id above the last bound; a rotation closes
-- it at the highest id stored and opens a new one. Ranges of ids keep the table's keys as they
-- are (a partitioning column must be part of every unique key).
ALTER TABLE events PARTITION BY RANGE (eventId) (PARTITION p0 VALUES LESS THAN MAXVALUE);

-- One row per partition of events: the lowest id it holds and when it began to take events.
-- The first partition takes every id below its successor's bound, hence the lowest BIGINT.
CREATE TABLE events_partitions (
  partitionName VARCHAR(64) NOT NULL PRIMARY KEY,
  ordinal INT NOT NULL,
  firstEventId BIGINT NOT NULL,
  startTime DATETIME(3) NOT NULL,
  UNIQUE KEY events_partitions_first (firstEventId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO events_partitions (partitionName, ordinal, firstEventId, startTime)
VALUES ('p0', 0, -9223372036854775807 - 1, '1970-01-01 00:00:00');

-- The fixed facts of partitioning, one row: how many partitions are kept beside those of the
-- storage days, how long a partition takes events, and how many days of purge runs the console
-- shows.
CREATE TABLE event_partition_settings (
  extraPartitions INT NOT NULL,
  partitionIntervalSeconds INT NOT NULL,
  purgeTimelineDays INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO event_partition_settings (extraPartitions, partitionIntervalSeconds,
                                      purgeTimelineDays)
VALUES (10, 86400, 30);

-- One row per purge run. status: -1 running, 0 finished, 1 failed, 2 left running by a server
-- that stopped. cutoffTime: events older than this were dropped.
CREATE TABLE purge_status (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  startTime DATETIME NOT NULL,
  endTime DATETIME NULL,
  status INT NOT NULL DEFAULT -1,
  cutoffTime DATETIME NULL,
  message VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  KEY purge_status_start (startTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The tables that the maintenance optimises and when each was last optimised.
CREATE TABLE optimize_tables_queue (
  tableName VARCHAR(64) NOT NULL PRIMARY KEY,
  lastOptimized DATETIME NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO optimize_tables_queue (tableName) VALUES
  ('directories'), ('files'), ('modules'), ('modules_file'), ('mount_points'), ('processes'),
  ('processes_command_lines');

DELIMITER //

-- The partitions of events whose periods meet [rangeStart, rangeEnd], as "p1,p2" in id order;
-- no row when none does.
CREATE PROCEDURE build_events_partition_list(IN rangeStart DATETIME, IN rangeEnd DATETIME)
BEGIN
  SELECT GROUP_CONCAT(p.partitionName ORDER BY p.firstEventId SEPARATOR ',')
  FROM (SELECT partitionName, firstEventId, startTime,
               LEAD(startTime) OVER (ORDER BY firstEventId) AS nextStart
        FROM events_partitions) p
  WHERE p.startTime <= rangeEnd AND (p.nextStart IS NULL OR p.nextStart > rangeStart)
  HAVING COUNT(*) > 0;
END //

-- At the server's start: events partitioned (once more, should a repair have made it plain)
-- and the partition rows agreeing with the table's partitions. Answers whether events is
-- partitioned.
CREATE PROCEDURE on_partitions_check_on_start(IN inNow DATETIME(3), IN inPid INT UNSIGNED,
                                              IN inFlag BOOLEAN)
BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.PARTITIONS
                 WHERE table_schema = DATABASE() AND table_name = 'events'
                   AND partition_name IS NOT NULL) THEN
    ALTER TABLE events PARTITION BY RANGE (eventId) (PARTITION p0 VALUES LESS THAN MAXVALUE);
    DELETE FROM events_partitions;
    INSERT INTO events_partitions (partitionName, ordinal, firstEventId, startTime)
    VALUES ('p0', 0, -9223372036854775807 - 1, inNow);
  END IF;
  DELETE FROM events_partitions WHERE partitionName NOT IN (
    SELECT partition_name FROM information_schema.PARTITIONS
    WHERE table_schema = DATABASE() AND table_name = 'events' AND partition_name IS NOT NULL);
  SELECT EXISTS (SELECT 1 FROM information_schema.PARTITIONS
                 WHERE table_schema = DATABASE() AND table_name = 'events'
                   AND partition_name IS NOT NULL);
END //

-- Opens a new partition when the newest one holds events and its period is over (at once with
-- inForce), then drops the partitions whose events are all older than the events storage days
-- and records the cut-off in the purge run inPurgeId. Answers (status, partitions dropped);
-- status 0. The last two arguments are reserved.
CREATE PROCEDURE rotate_events(IN inNow DATETIME(3), IN inPid INT UNSIGNED, IN inForce BOOLEAN,
                               IN inPurgeId INT, IN inReserved1 INT, IN inReserved2 INT)
BEGIN
  DECLARE intervalSeconds INT;
  DECLARE storageDays INT;
  DECLARE lastName VARCHAR(64);
  DECLARE lastOrdinal INT;
  DECLARE lastFirst BIGINT;
  DECLARE lastStart DATETIME(3);
  DECLARE maxId BIGINT;
  DECLARE newName VARCHAR(64);
  DECLARE cutoff DATETIME(3);
  DECLARE dropList TEXT;
  DECLARE dropped INT DEFAULT 0;

  SET intervalSeconds = COALESCE((SELECT partitionIntervalSeconds FROM event_partition_settings
                                  LIMIT 1), 86400);
  SET storageDays = (SELECT CAST(value AS SIGNED) FROM config_values
                     WHERE name = 'eventsAndProcessesStorageDays');
  -- A row whose partition the table no longer has (dropped by hand, or a repair) would fail
  -- the statements below for good: it goes, as at the server's start.
  DELETE FROM events_partitions WHERE partitionName NOT IN (
    SELECT partition_name FROM information_schema.PARTITIONS
    WHERE table_schema = DATABASE() AND table_name = 'events' AND partition_name IS NOT NULL);
  SELECT partitionName, ordinal, firstEventId, startTime
    INTO lastName, lastOrdinal, lastFirst, lastStart
    FROM events_partitions ORDER BY firstEventId DESC LIMIT 1;
  SET maxId = (SELECT MAX(eventId) FROM events);

  IF lastName IS NOT NULL AND maxId IS NOT NULL AND maxId >= lastFirst
     AND (inForce OR lastStart <= inNow - INTERVAL intervalSeconds SECOND) THEN
    SET newName = CONCAT('p', lastOrdinal + 1);
    SET @rotate_events_sql = CONCAT('ALTER TABLE events REORGANIZE PARTITION `', lastName,
                                    '` INTO (PARTITION `', lastName, '` VALUES LESS THAN (',
                                    maxId + 1, '), PARTITION `', newName,
                                    '` VALUES LESS THAN MAXVALUE)');
    PREPARE rotateStatement FROM @rotate_events_sql;
    EXECUTE rotateStatement;
    DEALLOCATE PREPARE rotateStatement;
    INSERT INTO events_partitions (partitionName, ordinal, firstEventId, startTime)
    VALUES (newName, lastOrdinal + 1, maxId + 1, inNow);
  END IF;

  IF storageDays IS NOT NULL AND storageDays > 0 THEN
    SET cutoff = inNow - INTERVAL storageDays DAY;
    -- A partition whose successor began before the cut-off holds nothing newer.
    SELECT GROUP_CONCAT(partitionName SEPARATOR ','), COUNT(*) INTO dropList, dropped
    FROM (SELECT partitionName, LEAD(startTime) OVER (ORDER BY firstEventId) AS nextStart
          FROM events_partitions) p
    WHERE p.nextStart IS NOT NULL AND p.nextStart <= cutoff;
    IF dropped > 0 THEN
      SET @rotate_events_sql = CONCAT('ALTER TABLE events DROP PARTITION ', dropList);
      PREPARE dropStatement FROM @rotate_events_sql;
      EXECUTE dropStatement;
      DEALLOCATE PREPARE dropStatement;
      DELETE FROM events_partitions WHERE FIND_IN_SET(partitionName, dropList) > 0;
    END IF;
    UPDATE purge_status SET cutoffTime = cutoff WHERE id = inPurgeId;
  END IF;
  SELECT 0, dropped;
END //

CREATE PROCEDURE insert_new_purge(IN inStart DATETIME, IN inStatus INT)
BEGIN
  INSERT INTO purge_status (startTime, status) VALUES (inStart, inStatus);
  SELECT LAST_INSERT_ID();
END //

-- Runs that a stopped server left running (all but the newest) are marked as such.
CREATE PROCEDURE fix_purge_status()
BEGIN
  DECLARE newest INT;
  SET newest = (SELECT MAX(id) FROM purge_status);
  UPDATE purge_status SET status = 2 WHERE status = -1 AND id < newest;
END //

-- Up to inLimit processes that ended before inCutoff and that no stored event, alarm or
-- other process points to; answers how many went.
CREATE PROCEDURE purge_processes(IN inCutoff DATETIME, IN inLimit BIGINT)
BEGIN
  DELETE FROM processes
  WHERE endTime IS NOT NULL AND endTime < inCutoff
    AND NOT EXISTS (SELECT 1 FROM events e WHERE e.process = processes.processId)
    AND NOT EXISTS (SELECT 1 FROM events e WHERE e.targetProcess = processes.processId)
    AND NOT EXISTS (SELECT 1 FROM alarms a WHERE a.process = processes.processId)
    AND NOT EXISTS (SELECT 1 FROM processes c WHERE c.parentId = processes.processId)
  ORDER BY processId
  LIMIT inLimit;
  SELECT ROW_COUNT();
END //

-- Optimises one table of this database that the queue names (any other name does nothing, so
-- the caller's text never reaches the statement unchecked) and stamps it; the rows are those
-- of OPTIMIZE TABLE.
CREATE PROCEDURE optimize_table(IN inTable VARCHAR(64))
BEGIN
  IF EXISTS (SELECT 1 FROM optimize_tables_queue q JOIN information_schema.TABLES t
               ON t.table_schema = DATABASE() AND t.table_name = q.tableName
             WHERE q.tableName = inTable AND t.table_type = 'BASE TABLE') THEN
    SET @optimize_table_sql = CONCAT('OPTIMIZE TABLE `', REPLACE(inTable, '`', '``'), '`');
    PREPARE optimizeStatement FROM @optimize_table_sql;
    EXECUTE optimizeStatement;
    DEALLOCATE PREPARE optimizeStatement;
    UPDATE optimize_tables_queue SET lastOptimized = UTC_TIMESTAMP() WHERE tableName = inTable;
  END IF;
END //

DELIMITER ;
