-- What a stored process carries beside its tree links, and the metadata of stored modules. A
-- process's image and link paths are a mount point (mount_points) with a directory
-- (modules_directory) and a file (modules_file); its working directory is a mount point with a
-- directory (directories).
CREATE TABLE modules_directory (
  mdId BIGINT NOT NULL PRIMARY KEY,
  mdName VARCHAR(2048) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE processes_command_lines (
  cmdLineId BIGINT NOT NULL PRIMARY KEY,
  cmdLineData MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One user record: the SID, its name use, the user name and the user principal name.
CREATE TABLE process_owners (
  ownerId BIGINT NOT NULL PRIMARY KEY,
  sid VARCHAR(184) NOT NULL,
  sidNameUse INT NOT NULL DEFAULT 0,
  username VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  upn VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- processFlags keeps the agent's process bits (0, 2 and 5 are read back); flags keeps the
-- server's marks (bit value 2: compromised). sentBytes is the outbound traffic of the process,
-- sentAfterSeconds when it was seen, counted from the start.
ALTER TABLE processes
  ADD COLUMN pid INT NOT NULL DEFAULT 0,
  ADD COLUMN startTime DATETIME NULL,
  ADD COLUMN imageMountPoint BIGINT NULL,
  ADD COLUMN imageDirId BIGINT NULL,
  ADD COLUMN currentDirMountPoint BIGINT NULL,
  ADD COLUMN currentDirId BIGINT NULL,
  ADD COLUMN integrityLevel INT UNSIGNED NULL,
  ADD COLUMN ownerId BIGINT NULL,
  ADD COLUMN cmdLineId BIGINT NULL,
  ADD COLUMN processFlags INT NOT NULL DEFAULT 0,
  ADD COLUMN flags INT NOT NULL DEFAULT 0,
  ADD COLUMN lnkMountPoint BIGINT NULL,
  ADD COLUMN lnkDirId BIGINT NULL,
  ADD COLUMN lnkFileId BIGINT NULL,
  ADD COLUMN sentBytes BIGINT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN sentAfterSeconds BIGINT UNSIGNED NOT NULL DEFAULT 0;

ALTER TABLE modules
  ADD COLUMN md5 BINARY(16) NULL,
  ADD COLUMN fileSize BIGINT NULL;

-- The format-specific texts (text1 to text7) and number of a module, and what the module
-- information service last said of it. A module without a row here has none of these.
CREATE TABLE modules_metadata (
  moduleId BIGINT NOT NULL PRIMARY KEY,
  text1 VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  text2 VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  text3 VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  text4 VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  text5 VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  text6 VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  text7 VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  signerName VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  signType INT NULL,
  packerName VARCHAR(255) CHARACTER SET utf8mb4 NULL,
  sfxName VARCHAR(255) CHARACTER SET utf8mb4 NULL,
  detailsNumber INT NULL,
  fileOrigin INT NULL,
  lastNearMissReport DATETIME NULL,
  omrinScore INT UNSIGNED NULL,
  moduleFlags INT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
