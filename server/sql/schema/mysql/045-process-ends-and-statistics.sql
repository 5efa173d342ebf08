-- What the event writer stores of processes that already have a row: the script a process ran,
-- the rule that marked it compromised, its event counters, the access masks of process-open
-- events and the processes that dropped a module.

-- The script text a process ran, the process it came from (NULL: none known) and whether the
-- console marked it safe. A script is known by the id of the process that ran it.
CREATE TABLE process_scripts (
  processId BIGINT NOT NULL PRIMARY KEY,
  sourceProcessId BIGINT NULL,
  scriptText MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  safe TINYINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The first rule that marked a process compromised and the stored event the mark belongs to
-- (NULL: none found).
CREATE TABLE process_compromise_marks (
  processId BIGINT NOT NULL PRIMARY KEY,
  eventId BIGINT NULL,
  ruleId INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The access a process-open event asked for, by the event's row.
CREATE TABLE events_process_access (
  eventId BIGINT NOT NULL,
  timestamp DATETIME NOT NULL,
  access INT UNSIGNED NOT NULL,
  KEY events_process_access_event (eventId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A module drop's own id, so that the processes which made it can refer to it. Invisible, so
-- that rows written by position keep their three columns.
ALTER TABLE module_drops
  ADD COLUMN IF NOT EXISTS dropId BIGINT NOT NULL AUTO_INCREMENT INVISIBLE,
  ADD UNIQUE KEY IF NOT EXISTS module_drops_id (dropId);

-- The processes that made a module drop.
CREATE TABLE module_drop_processes (
  dropId BIGINT NOT NULL,
  processId BIGINT NOT NULL,
  PRIMARY KEY (dropId, processId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //

-- Adds one batch's counters to a process: the kept statistics row (made when missing) and the
-- process's own count of children.
CREATE PROCEDURE add_process_statistics(IN inProcessId BIGINT, IN inConnections BIGINT,
                                        IN inTrafficSize BIGINT, IN inTrafficInterval BIGINT,
                                        IN inFiles BIGINT, IN inRegistry BIGINT,
                                        IN inExeDrops BIGINT, IN inSubprocesses BIGINT)
BEGIN
  INSERT INTO process_statistics (processId, connectionCount, outboundSize, outboundInterval,
                                  modifiedFilesCount, modifiedRegKeysCount, executableDrops)
  VALUES (inProcessId, inConnections, inTrafficSize, inTrafficInterval, inFiles, inRegistry,
          inExeDrops)
  ON DUPLICATE KEY UPDATE connectionCount = connectionCount + inConnections,
    outboundSize = outboundSize + inTrafficSize,
    outboundInterval = outboundInterval + inTrafficInterval,
    modifiedFilesCount = modifiedFilesCount + inFiles,
    modifiedRegKeysCount = modifiedRegKeysCount + inRegistry,
    executableDrops = executableDrops + inExeDrops;
  IF inSubprocesses <> 0 THEN
    UPDATE processes SET subprocessesCount = subprocessesCount + inSubprocesses
    WHERE processId = inProcessId;
  END IF;
END //

DELIMITER ;
