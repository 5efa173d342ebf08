-- The kind-specific data of stored events, kept beside their rows in events and keyed by
-- events.eventId. A table whose rows the reader takes as they are declares its columns in the
-- order the reader reads them; a new column goes at the end. Users are rows of process_owners;
-- a path is a mount point (mount_points) with a directory (directories) and a file name
-- (files), as an event's own path is.

-- The path a file was renamed to.
CREATE TABLE file_rename_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  fileId BIGINT NULL,
  dirId BIGINT NULL,
  mountpoint BIGINT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The module a module load, module drop, driver, service or scheduled-task event names.
-- hashFlags bit value 4: the event's hashes were not computed from the file's contents.
CREATE TABLE module_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  moduleId BIGINT NOT NULL,
  hashFlags INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A user group as a computer (scopeId, -1 for the domain's groups) reported it.
CREATE TABLE user_groups (
  groupId BIGINT NOT NULL PRIMARY KEY,
  scopeId INT NOT NULL,
  sid VARCHAR(184) NOT NULL,
  name VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  sidNameUse INT NOT NULL DEFAULT 0,
  KEY user_groups_scope_sid (scopeId, sid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The data a registry value was set to: one of the three columns holds it.
CREATE TABLE registry_values (
  eventId BIGINT NOT NULL PRIMARY KEY,
  integerData BIGINT NULL,
  textData MEDIUMTEXT CHARACTER SET utf8mb4 NULL,
  binaryData MEDIUMBLOB NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- DNS answers, each stored once, and the answers of each resolution in their order. An answer
-- is found by its type and the hash of its bytes, which no collation folds.
CREATE TABLE dns_replies (
  replyId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  replyType INT NOT NULL,
  replyText VARCHAR(4000) CHARACTER SET utf8mb4 NOT NULL,
  replyHash BINARY(32) AS (UNHEX(SHA2(replyText, 256))) PERSISTENT,
  UNIQUE KEY dns_replies_reply (replyType, replyHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE events_dns_replies (
  eventId BIGINT NOT NULL,
  position SMALLINT UNSIGNED NOT NULL,
  replyId BIGINT NOT NULL,
  PRIMARY KEY (eventId, position)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A scanned script in fragments, in fragment order. The hashes, the application and the
-- script name are on the fragments that carry them (the first, usually).
CREATE TABLE amsi_script_fragments (
  eventId BIGINT NOT NULL,
  fragment INT NOT NULL,
  sha1 BINARY(20) NULL,
  sha256 BINARY(32) NULL,
  content MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  applicationName VARCHAR(512) CHARACTER SET utf8mb4 NULL,
  scriptName VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  PRIMARY KEY (eventId, fragment)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The short names of WMI activity (classes, methods, filters, consumers, machines), each
-- stored once; queries, handlers and command lines are kept with their events. The hash of a
-- name's bytes finds the names that many events store at once.
CREATE TABLE wmi_strings (
  stringId BIGINT NOT NULL PRIMARY KEY,
  text VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL,
  textHash BINARY(32) AS (UNHEX(SHA2(text, 256))) PERSISTENT,
  KEY wmi_strings_hash (textHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE wmi_persistence_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  userId BIGINT NULL,
  eventFilterNameId BIGINT NULL,
  query MEDIUMTEXT CHARACTER SET utf8mb4 NULL,
  eventConsumerNameId BIGINT NULL,
  handler MEDIUMTEXT CHARACTER SET utf8mb4 NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- clientProcessId is processes.processId, NULL when the client process is not known.
CREATE TABLE wmi_execution_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  classNameId BIGINT NULL,
  methodNameId BIGINT NULL,
  isLocal TINYINT NOT NULL DEFAULT 0,
  clientMachineId BIGINT NULL,
  clientProcessId BIGINT NULL,
  commandLine MEDIUMTEXT CHARACTER SET utf8mb4 NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE wmi_query_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  query MEDIUMTEXT CHARACTER SET utf8mb4 NULL,
  isLocal TINYINT NOT NULL DEFAULT 0,
  clientMachineId BIGINT NULL,
  clientProcessId BIGINT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Protocol names, each stored once, and the protocol a connection was identified as
-- (inbound NULL: the direction is not known).
CREATE TABLE protocols (
  protocolId INT NOT NULL PRIMARY KEY,
  name VARCHAR(128) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE protocol_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  protocolId INT NOT NULL,
  inbound TINYINT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE service_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  serviceName VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  serviceType INT NOT NULL DEFAULT 0,
  serviceStartType INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A task runs a program (arguments and working directory) or a COM handler (its class id).
CREATE TABLE scheduled_task_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  taskName VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL,
  taskLocation VARCHAR(2048) CHARACTER SET utf8mb4 NOT NULL,
  enabled TINYINT NOT NULL DEFAULT 0,
  boundary DATETIME NULL,
  arguments MEDIUMTEXT CHARACTER SET utf8mb4 NULL,
  workingDirectory VARCHAR(2048) CHARACTER SET utf8mb4 NULL,
  comHandler BINARY(16) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A file added to a transfer job: the job's owner and title and the remote path.
CREATE TABLE bits_job_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  ownerId BIGINT NULL,
  jobTitle VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL,
  fileCount INT NOT NULL DEFAULT 0,
  remoteFileId BIGINT NULL,
  remoteDirId BIGINT NULL,
  remoteMountpoint BIGINT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE shadow_copy_delete_events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  shadowId BINARY(16) NULL,
  snapshotDeviceObject VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL,
  originalVolumeName VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL,
  originatingMachine VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  serviceMachine VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  providerName VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A mounted or removed device (vendor and product 0 when it reported neither), the device
-- interfaces, each stored once, and the interfaces of each event in their order.
CREATE TABLE usb_devices (
  eventId BIGINT NOT NULL PRIMARY KEY,
  deviceName VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  className VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL,
  vendorId INT UNSIGNED NOT NULL DEFAULT 0,
  productId INT UNSIGNED NOT NULL DEFAULT 0,
  bluetoothAddress VARCHAR(64) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE usb_interfaces (
  interfaceId BIGINT NOT NULL PRIMARY KEY,
  name VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  path VARCHAR(2048) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE usb_event_interfaces (
  eventId BIGINT NOT NULL,
  position SMALLINT UNSIGNED NOT NULL,
  interfaceId BIGINT NOT NULL,
  PRIMARY KEY (eventId, position)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
