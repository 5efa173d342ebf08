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
