-- What the process reads need beside the tree links and details of 002 and 003: a process's end,
-- status, depth in its tree and number of children, the agent's parent pid (NULL when it named
-- none) and the uuid it stored (NULL: derived from pid, start, image and parent pid); the
-- machine's name and uuid; the statistics and loaded modules of a process; what a process-tree
-- view shows of an alarm; stored scripts and the directory information of users. Columns that
-- another file may add as well are added only when missing; tables that tests fill by position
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

-- A machine's name and uuid (NULL: none known), by its group id (clients.groupId).
CREATE TABLE computer_identities (
  groupId INT NOT NULL PRIMARY KEY,
  computerName VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  computerUuid BINARY(16) NULL,
  KEY computer_identities_uuid (computerUuid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The 32-bit hash of a stored command line that detections telemetry reports.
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

-- What a process tree shows of an alarm; an alarm without a row here is global and not silent.
-- Its rule family's name per language is in alarm_rule_family_names.
CREATE TABLE alarm_tree_details (
  alarmId INT NOT NULL PRIMARY KEY,
  alarmUuid BINARY(16) NULL,
  userType INT NOT NULL DEFAULT 0,
  threatType INT NOT NULL DEFAULT 0,
  severityScore INT NOT NULL DEFAULT 0,
  isGlobal TINYINT NOT NULL DEFAULT 1,
  isSilent TINYINT NOT NULL DEFAULT 0,
  ruleFamilyId INT NULL,
  threatName VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  blockedUrl VARCHAR(2048) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  description MEDIUMTEXT CHARACTER SET utf8mb4 NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE alarm_rule_family_names (
  familyId INT NOT NULL,
  language INT NOT NULL,
  name VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL,
  PRIMARY KEY (familyId, language)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The alarms of processes as the process-tree reads filter and order them.
CREATE VIEW process_tree_alarms AS
  SELECT al.alarmId, al.eventId, al.process, al.groupId, d.alarmUuid,
    COALESCE(d.userType, 0) AS userType, COALESCE(d.threatType, 0) AS threatType,
    COALESCE(d.severityScore, 0) AS severityScore, COALESCE(d.isGlobal, 1) AS isGlobal,
    COALESCE(d.isSilent, 0) AS isSilent, d.ruleFamilyId,
    COALESCE(d.threatName, '') AS threatName, COALESCE(d.blockedUrl, '') AS blockedUrl,
    COALESCE(d.description, '') AS description
  FROM alarms al LEFT JOIN alarm_tree_details d ON d.alarmId = al.alarmId;

CREATE TABLE scripts (
  scriptId BIGINT NOT NULL PRIMARY KEY,
  safe TINYINT NOT NULL DEFAULT 0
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
