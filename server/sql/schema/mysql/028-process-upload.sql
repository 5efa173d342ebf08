-- What the event writer's upload of new processes loads into "processes" beside the columns of
-- 002, 003, 008 and 016: the agent's pid, start and stop, the image's directory and mount point,
-- the alarm counters, the day the process was last used and the working directory, under the
-- names of the upload's column list. The readers keep their own names (pid, startTime, endTime,
-- imageMountPoint, imageDirId, currentDirMountPoint, currentDirId): the upload loads those too,
-- with the same values.
ALTER TABLE processes
  ADD COLUMN IF NOT EXISTS systemPid INT NULL,
  ADD COLUMN IF NOT EXISTS start DATETIME NULL,
  ADD COLUMN IF NOT EXISTS stop DATETIME NULL,
  ADD COLUMN IF NOT EXISTS dirId BIGINT NULL,
  ADD COLUMN IF NOT EXISTS mountPoint BIGINT NULL,
  ADD COLUMN IF NOT EXISTS alarmsResolved INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS alarmsUnresolved INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS p_last_used DATE NULL,
  ADD COLUMN IF NOT EXISTS currDirMountPoint BIGINT NULL,
  ADD COLUMN IF NOT EXISTS currDirId BIGINT NULL;

-- One row per stored command line text, found by the SHA-256 of its text: the id of its row in
-- processes_command_lines. Beside that table, which tests fill by position.
CREATE TABLE command_line_digests (
  cmdLineId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  digest BINARY(32) NOT NULL,
  UNIQUE KEY command_line_digests_digest (digest)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //
-- Finds the command line by its text or inserts it, last used on the day of p_usedAt; one row
-- back: its id. p_reserved must be 0. Two writers inserting the same text at once get the same
-- id: the digest's unique key decides. A row of processes_command_lines made without a digest
-- may hold the id the digest drew: the digest then moves to an id past every stored row, which
-- also moves the digests' counter past it.
CREATE PROCEDURE insert_cmdline(p_cmdLine MEDIUMTEXT CHARACTER SET utf8mb4, p_usedAt DATETIME,
                                p_reserved INT)
BEGIN
  DECLARE v_digest BINARY(32) DEFAULT UNHEX(SHA2(p_cmdLine, 256));
  DECLARE v_id BIGINT;
  INSERT INTO command_line_digests (digest) VALUES (v_digest)
    ON DUPLICATE KEY UPDATE cmdLineId = LAST_INSERT_ID(cmdLineId);
  SET v_id = LAST_INSERT_ID();
  INSERT IGNORE INTO processes_command_lines (cmdLineId, cmdLineData, lastUsed)
    VALUES (v_id, p_cmdLine, DATE(p_usedAt));
  IF ROW_COUNT() = 0 AND EXISTS (SELECT 1 FROM processes_command_lines
      WHERE cmdLineId = v_id AND CAST(cmdLineData AS BINARY) <> CAST(p_cmdLine AS BINARY)) THEN
    SET v_id = GREATEST((SELECT MAX(cmdLineId) FROM processes_command_lines),
                        (SELECT MAX(cmdLineId) FROM command_line_digests)) + 1;
    DELETE FROM command_line_digests WHERE digest = v_digest;
    INSERT INTO command_line_digests (cmdLineId, digest) VALUES (v_id, v_digest);
    INSERT INTO processes_command_lines (cmdLineId, cmdLineData, lastUsed)
      VALUES (v_id, p_cmdLine, DATE(p_usedAt));
  END IF;
  SELECT v_id;
END //
DELIMITER ;

-- Where a module was seen on a computer (clients.groupId): a mount point with a directory
-- (modules_directory) and a file (modules_file).
CREATE TABLE modules_seen (
  moduleId BIGINT NOT NULL,
  clientId INT NOT NULL,
  knownPathId INT UNSIGNED NOT NULL,
  mdId BIGINT NOT NULL,
  mfId BIGINT NOT NULL,
  PRIMARY KEY (moduleId, clientId, knownPathId, mdId, mfId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
