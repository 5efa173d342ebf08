-- What a rule keeps beside its revision rows: its GUID (shared by its revisions), its flags
-- word, its texts per language, the rules it refers to, and for sequence and threshold rules
-- the definition with the threshold's distinct-value counts.
ALTER TABLE rules
  ADD COLUMN ruleGuid BINARY(16) NULL,
  ADD COLUMN flags INT UNSIGNED NOT NULL DEFAULT 0,
  ADD KEY rules_guid (ruleGuid);

-- kind: 0 description, 1 malicious causes, 2 benign causes, 3 recommended actions, 4 name,
-- 5 category.
CREATE TABLE rule_descriptions (
  ruleGuid BINARY(16) NOT NULL,
  language INT NOT NULL,
  kind TINYINT UNSIGNED NOT NULL,
  text MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  PRIMARY KEY (ruleGuid, language, kind)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The rules a rule revision refers to, by their GUID.
CREATE TABLE rule_references (
  ruleId INT NOT NULL,
  referencedGuid BINARY(16) NOT NULL,
  PRIMARY KEY (ruleId, referencedGuid),
  KEY rule_references_guid (referencedGuid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- kind 1 sequence, 2 threshold; timeSpan in whole seconds (a sequence's longest span, a
-- threshold's interval).
CREATE TABLE hvr_rule_definitions (
  ruleId INT NOT NULL PRIMARY KEY,
  kind TINYINT UNSIGNED NOT NULL,
  count INT UNSIGNED NOT NULL,
  timeSpan BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A threshold rule's distinct-value count per dimension (0 computer name ... 8 category).
CREATE TABLE hvr_rule_cardinalities (
  ruleId INT NOT NULL,
  dimension INT UNSIGNED NOT NULL,
  count INT UNSIGNED NOT NULL,
  PRIMARY KEY (ruleId, dimension)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Tags get their ids from the table and keep their rows when removed (the machines' tag
-- history and the agents' change feed still name them). Names compare byte for byte, and one
-- tag that is not removed holds a name.
ALTER TABLE tags
  MODIFY tagId INT NOT NULL AUTO_INCREMENT,
  MODIFY name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  ADD COLUMN removed TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN activeName VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin
    AS (IF(removed = 0, name, NULL)) PERSISTENT,
  ADD UNIQUE KEY tags_active_name (activeName);
