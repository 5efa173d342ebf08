-- Diagnostic tasks: one row per task, created for an analysis (uuid NULL when there is none).
-- The rule that carries a task holds its id in rules.diagnosticTaskId; the task's detections
-- are counted in storedDetections and its report is kept in reportBody once written.
CREATE TABLE diagnostic_tasks (
  taskId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  analysisUuid BINARY(16) NULL,
  active TINYINT NOT NULL DEFAULT 1,
  creationTime DATETIME NOT NULL,
  storedDetections BIGINT NOT NULL DEFAULT 0,
  reportBody MEDIUMTEXT CHARACTER SET utf8mb4 NULL,
  KEY diagnostic_tasks_creation (creationTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

ALTER TABLE rules ADD KEY rules_diagnostic_task (diagnosticTaskId);

-- Modules submitted to the cloud sandbox, by the submission's 32-byte key: the key counts as
-- locked until expiresOn (UTC).
CREATE TABLE sandvex_submissions (
  hashKey BINARY(32) NOT NULL PRIMARY KEY,
  expiresOn DATETIME NOT NULL,
  KEY sandvex_submissions_expiry (expiresOn)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The access group (of the console's access rights) that rules, exclusions and computers belong
-- to; alarms and processes belong to their computer's. 0 is the default group.
ALTER TABLE rules ADD COLUMN accessGroupId INT NOT NULL DEFAULT 0;
ALTER TABLE exclusions ADD COLUMN accessGroupId INT NOT NULL DEFAULT 0;
ALTER TABLE clients ADD COLUMN accessGroupId INT NOT NULL DEFAULT 0;

-- The access group of a background task that was moved out of the default group.
CREATE TABLE background_task_access_groups (
  taskId INT NOT NULL PRIMARY KEY,
  accessGroupId INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
