-- What the rule operations keep beside a revision row: whether the rule is new to the console
-- (cleared once a user saw it), whether its detections are silent, and the marker of a rule
-- that came from outside the server (NULL for the server's own, internal rules).
ALTER TABLE rules
  ADD COLUMN IF NOT EXISTS isNew TINYINT NOT NULL DEFAULT 1,
  ADD COLUMN IF NOT EXISTS isSilent TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS markerUuid BINARY(16) NULL;

-- MITRE ATT&CK techniques by id; a technique linked to a rule before its name is known has
-- the empty name until the names are loaded.
CREATE TABLE mitre_techniques (
  mitreId VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  name VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The techniques of a rule revision.
CREATE TABLE rule_mitre_techniques (
  ruleId INT NOT NULL,
  mitreId VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (ruleId, mitreId),
  KEY rule_mitre_techniques_mitre (mitreId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
