-- What the process reads need beside the tree links and details of 002 and 003: a process's end,
-- status, depth in its tree and number of children, the agent's parent pid (NULL when it named
-- none) and the uuid it stored (NULL: derived from pid, start, image and parent pid); the
-- statistics and loaded modules of a process and the directory information of users. A
-- machine's name and uuid are those of its row in computer_groups (019). Columns that another
-- file may add as well are added only when missing; tables that tests fill by position
-- (clients, alarms, processes_command_lines) get tables beside them instead of new columns.
ALTER TABLE processes
  ADD COLUMN IF NOT EXISTS endTime DATETIME NULL,
  ADD COLUMN IF NOT EXISTS status INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS depth INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS subprocessesCount BIGINT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS parentPid INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS processUuid BINARY(16) NULL,
  ADD KEY IF NOT EXISTS processes_pid_start (pid, startTime),
  ADD KEY IF NOT EXISTS processes_uuid (processUuid);

-- The 32-bit hash of a stored command line that detections telemetry reports (filled outside
-- the system, README.md).
CREATE TABLE command_line_hashes (
  cmdLineId BIGINT NOT NULL PRIMARY KEY,
  cmdLineHash INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A process without a row here has all counters 0.
CREATE TABLE process_statistics (
  processId BIGINT NOT NULL PRIMARY KEY,
  connectionCount BIGINT UNSIGNED NOT NULL DEFAULT 0,
  outboundSize BIGINT UNSIGNED NOT NULL DEFAULT 0,
  outboundInterval BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifiedFilesCount BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifiedRegKeysCount BIGINT UNSIGNED NOT NULL DEFAULT 0,
  executableDrops BIGINT UNSIGNED NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The modules a process loaded, each path a directory (modules_directory) and a file
-- (modules_file).
CREATE TABLE process_loaded_modules (
  processId BIGINT NOT NULL,
  moduleId BIGINT NOT NULL,
  mdId BIGINT NOT NULL,
  mfId BIGINT NOT NULL,
  PRIMARY KEY (processId, moduleId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The directory information of users, one row per security identifier; lastUpdated is when
-- the directory was last asked about the user (NULL: never).
CREATE TABLE directory_users (
  userId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sid VARCHAR(184) NOT NULL,
  userName VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  description VARCHAR(200) CHARACTER SET utf8mb4 NULL,
  realName VARCHAR(100) CHARACTER SET utf8mb4 NULL,
  jobPosition VARCHAR(200) CHARACTER SET utf8mb4 NULL,
  orgPosition VARCHAR(200) CHARACTER SET utf8mb4 NULL,
  lastUpdated DATETIME NULL,
  UNIQUE KEY directory_users_sid (sid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Stores a user's directory information, adding the user when the sid is new.
CREATE PROCEDURE add_user_info(p_sid VARCHAR(184), p_realName VARCHAR(100),
                               p_jobPosition VARCHAR(200), p_orgPosition VARCHAR(200),
                               p_description VARCHAR(200))
  INSERT INTO directory_users (sid, realName, jobPosition, orgPosition, description, lastUpdated)
  VALUES (p_sid, p_realName, p_jobPosition, p_orgPosition, p_description, UTC_TIMESTAMP())
  ON DUPLICATE KEY UPDATE realName = p_realName, jobPosition = p_jobPosition,
    orgPosition = p_orgPosition, description = p_description, lastUpdated = UTC_TIMESTAMP();

-- What the cloud reputation service last said of a module's executable (NULL: nothing).
ALTER TABLE modules_metadata
  ADD COLUMN IF NOT EXISTS cloudReputation INT NULL,
  ADD COLUMN IF NOT EXISTS cloudPopularity INT NULL;
