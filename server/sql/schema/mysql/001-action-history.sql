-- The audit trail: one row per audited change. The codes (object type, operation, result,
-- origin) fit one byte each; the name keeps its first 256 characters.
CREATE TABLE action_history (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  objectId BIGINT NOT NULL,
  secondaryId BIGINT NOT NULL DEFAULT -1,
  objectType TINYINT UNSIGNED NOT NULL,
  operation TINYINT UNSIGNED NOT NULL,
  result TINYINT UNSIGNED NOT NULL DEFAULT 0,
  userUuid BINARY(16) NULL,
  name VARCHAR(256) CHARACTER SET utf8mb4 NULL,
  origin TINYINT UNSIGNED NOT NULL DEFAULT 0,
  time DATETIME NOT NULL,
  KEY action_history_object (objectType, objectId),
  KEY action_history_time (time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
