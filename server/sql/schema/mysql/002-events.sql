-- The stored events of the agents and the records they point to. One row per event; its
-- operation code (opcode) says what kind of event it is. A file event's path is its mount point,
-- directory and file name joined; an HTTP event keeps its URL in the directory and file parts.
-- A mount point column, here and in the tables beside events, holds the path's known-path id
-- itself: the writer stores it so, and the reader takes it as it is. mount_points names a known
-- folder under that id where a row for it exists; a fresh database has none.
CREATE TABLE clients (
  groupId INT NOT NULL PRIMARY KEY,
  removed TINYINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE modules (
  moduleId BIGINT NOT NULL PRIMARY KEY,
  sha1 BINARY(20) NULL,
  sha256 BINARY(32) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE modules_file (
  mfId BIGINT NOT NULL PRIMARY KEY,
  mfName VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A process's parent is another row of the table (NULL for none).
CREATE TABLE processes (
  processId BIGINT NOT NULL PRIMARY KEY,
  clientId INT NULL,
  parentId BIGINT NULL,
  moduleId BIGINT NULL,
  fileId BIGINT NULL,
  KEY processes_parent (parentId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE mount_points (
  mountpointId BIGINT NOT NULL PRIMARY KEY,
  knownPathId INT NOT NULL DEFAULT 0,
  mountpointname VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE directories (
  dirId BIGINT NOT NULL PRIMARY KEY,
  dirName VARCHAR(2048) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE files (
  fileId BIGINT NOT NULL PRIMARY KEY,
  fileName VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- client is the computer's group id (clients.groupId); process and targetProcess are
-- processes.processId. smallValue and kindByte hold what an event kind stores beside its path.
CREATE TABLE events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  timestamp DATETIME NOT NULL,
  client INT NOT NULL,
  opcode TINYINT UNSIGNED NOT NULL,
  process BIGINT NULL,
  targetProcess BIGINT NULL,
  smallValue INT UNSIGNED NOT NULL DEFAULT 0,
  kindByte INT NOT NULL DEFAULT 0,
  mountpoint BIGINT NULL,
  dirId BIGINT NULL,
  fileId BIGINT NULL,
  KEY process_complex_idx (process, eventId),
  KEY events_client (client),
  KEY events_timestamp (timestamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- An alarm raised by one event (eventId) of one process of one computer (groupId).
CREATE TABLE alarms (
  alarmId INT NOT NULL PRIMARY KEY,
  eventId BIGINT NOT NULL,
  process BIGINT NULL,
  groupId INT NOT NULL,
  KEY alarms_process (process, groupId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The computers (groupId) whose events a background search task may read.
CREATE TABLE background_task_search_access (
  bgts_taskId INT NOT NULL,
  bgts_groupId INT NOT NULL,
  PRIMARY KEY (bgts_taskId, bgts_groupId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
