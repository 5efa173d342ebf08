-- Event saving: the token rows that the events' directory and file-name texts resolve to, the
-- registry values of registry events and the users of user-activity events.

-- Token rows are made by the writer's set-based insert (the id comes from the table) and found
-- again by their text; the day an event last named one goes to directory_last_use and
-- file_last_use.
ALTER TABLE directories MODIFY dirId BIGINT NOT NULL AUTO_INCREMENT,
  ADD KEY directories_name (dirName(255));
ALTER TABLE files MODIFY fileId BIGINT NOT NULL AUTO_INCREMENT,
  ADD KEY files_name (fileName(255));

-- Each distinct registry text and byte value once, compared byte by byte; the events' values
-- themselves stay in registry_values, which the readers read.
CREATE TABLE registry_string_values (
  stringId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  stringValue VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  UNIQUE KEY registry_string_values_value (stringValue)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE registry_binary_values (
  binaryId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  binaryValue VARBINARY(255) NOT NULL,
  UNIQUE KEY registry_binary_values_value (binaryValue)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The users of a user-activity event, which the reader takes back from here: the user acted on,
-- the one who acted and the group (rows of process_owners and user_groups; NULL when the event
-- names none), and what a logon reported (logonType NULL: none).
CREATE TABLE events_user_data (
  eventId BIGINT NOT NULL PRIMARY KEY,
  timestamp DATETIME NOT NULL,
  targetUserId INT NOT NULL,
  doneByUserId INT NULL,
  userGroupId INT NULL,
  logonType INT NULL,
  authPackageName VARCHAR(256) CHARACTER SET utf8mb4 NULL,
  logonProcessName VARCHAR(256) CHARACTER SET utf8mb4 NULL,
  elevatedToken TINYINT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
