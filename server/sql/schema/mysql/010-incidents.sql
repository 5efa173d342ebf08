-- Incident types by their lower-cased names. The names compare byte for byte: the data layer
-- lower-cases them before it looks them up, so "Malware" and "malware" share one row.
CREATE TABLE incident_types (
  incidentTypeId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  UNIQUE KEY incident_types_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Incidents. A nil author, assignee or recommended-actions uuid is stored as NULL; a missing
-- creation time is the time of the insert.
CREATE TABLE incidents (
  incidentId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL,
  description MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  recommendedActions MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  recommendedActionsUuid BINARY(16) NULL,
  status INT NOT NULL DEFAULT 0,
  statusReason INT NULL,
  severity INT NOT NULL,
  authorUuid BINARY(16) NULL,
  assigneeUuid BINARY(16) NULL,
  investigatedByNorv TINYINT(1) NOT NULL DEFAULT 0,
  accessGroupId INT NOT NULL DEFAULT 0,
  incidentTypeId INT NULL,
  creationTime DATETIME NOT NULL,
  lastUpdateTime DATETIME NOT NULL,
  KEY incidents_author (authorUuid),
  KEY incidents_creation (creationTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The incident each console user works on; the nil user (NULL) has a key of its own.
CREATE TABLE current_incidents (
  userUuid BINARY(16) NULL,
  userKey BINARY(16) AS (COALESCE(userUuid, 0x00000000000000000000000000000000)) PERSISTENT,
  incidentId INT NOT NULL,
  UNIQUE KEY current_incidents_user (userKey)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
