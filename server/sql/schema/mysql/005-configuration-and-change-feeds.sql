-- The stored configuration: plain values and policy values, each a key and a UTF-8 value.
CREATE TABLE config_values (
  name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  value MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE policy_config_values (
  name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  value MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The database's identity (one row, made with the database) and the server version that last
-- used it.
CREATE TABLE database_info (
  id TINYINT NOT NULL PRIMARY KEY,
  databaseId CHAR(36) NOT NULL,
  lastServerVersion VARCHAR(64) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO database_info (id, databaseId) VALUES (1, UUID());

-- Diagnostic messages by category.
CREATE TABLE debug_messages (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  message MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  category INT NOT NULL,
  time DATETIME NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Rules as revisions: every revision a row, the revisions of a rule sharing the family id (the
-- id of the first); status 0 current, 1 replaced, 2 removed. `revision` is the number the
-- agents' change feed orders by.
CREATE TABLE rules (
  ruleId INT NOT NULL PRIMARY KEY,
  familyId INT NOT NULL,
  status TINYINT NOT NULL DEFAULT 0,
  enabled TINYINT NOT NULL DEFAULT 1,
  revision INT NOT NULL DEFAULT 0,
  usersActions BIGINT NULL,
  auxValue INT NOT NULL DEFAULT 0,
  diagnosticTaskId INT NULL,
  diagnosticTaskActive TINYINT NOT NULL DEFAULT 0,
  body MEDIUMTEXT NULL,
  KEY rules_revision (revision),
  KEY rules_family (familyId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Exclusions; ruleFamilyIds lists the rule families an exclusion applies to, as decimal
-- numbers separated by blanks.
CREATE TABLE exclusions (
  exclusionId INT NOT NULL PRIMARY KEY,
  enabled TINYINT NOT NULL DEFAULT 1,
  removed TINYINT NOT NULL DEFAULT 0,
  ruleFamilyIds VARCHAR(4096) NOT NULL DEFAULT '',
  version INT NOT NULL DEFAULT 0,
  body MEDIUMTEXT NULL,
  KEY exclusions_version (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The version of each module's safe flag (the flag itself is in modules_metadata.moduleFlags).
CREATE TABLE modules_safe_flag_versions (
  moduleId BIGINT NOT NULL PRIMARY KEY,
  version INT NOT NULL,
  KEY modules_safe_flag_versions_version (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The computer groups (targetId) a rule, an exclusion or a module safe flag is aimed at, by the
-- object's type and id.
CREATE TABLE object_targets (
  objectType INT NOT NULL,
  objectId BIGINT NOT NULL,
  targetId INT NOT NULL,
  PRIMARY KEY (objectType, objectId, targetId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Tags, their translations by language, and the tags put on (or taken off, `removed`) objects,
-- each change with the tags-objects revision it was made in.
CREATE TABLE tags (
  tagId INT NOT NULL PRIMARY KEY,
  name VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE tag_translations (
  tagId INT NOT NULL,
  language INT NOT NULL,
  text VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL,
  PRIMARY KEY (tagId, language)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE object_tags (
  objectType INT NOT NULL,
  objectId BIGINT NOT NULL,
  tagId INT NOT NULL,
  removed TINYINT NOT NULL DEFAULT 0,
  revision INT NOT NULL,
  PRIMARY KEY (objectType, objectId, tagId),
  KEY object_tags_revision (revision)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Banned module hashes, each change with its banned version.
CREATE TABLE banned_hashes (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sha1 BINARY(20) NULL,
  sha256 BINARY(32) NULL,
  blocked TINYINT NOT NULL DEFAULT 0,
  shouldClean TINYINT NOT NULL DEFAULT 0,
  version INT NOT NULL,
  KEY banned_hashes_version (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
