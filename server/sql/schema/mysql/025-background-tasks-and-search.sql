-- The server's background tasks: one row per task of any kind in background_tasks (its kind
-- in taskType: 1 rule matching, 2 search, 3 test, 4 resolve exclusions; state 5 marks a deleted
-- task, whose rows stay), and the kind's own row beside it. A nil creator is stored as NULL.
CREATE TABLE background_tasks (
  taskId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  taskType INT NOT NULL,
  name VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  state INT NOT NULL DEFAULT 0,
  creatorUuid BINARY(16) NULL,
  created DATETIME NULL,
  progress INT UNSIGNED NOT NULL DEFAULT 0,
  KEY background_tasks_type (taskType, state)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A rule-matching task: the period and the group whose stored data it matches, its alarm
-- limits and where it got to. The rules it was created with are rows of background_task_rules.
CREATE TABLE rule_matching_tasks (
  taskId INT NOT NULL PRIMARY KEY,
  fromDate DATETIME NULL,
  toDate DATETIME NULL,
  groupId INT NOT NULL DEFAULT 0,
  maxAlarms INT UNSIGNED NOT NULL DEFAULT 0,
  globalAlarms TINYINT NOT NULL DEFAULT 0,
  ignoreExclusions TINYINT NOT NULL DEFAULT 0,
  alarmsRaised INT UNSIGNED NOT NULL DEFAULT 0,
  totalAlarms INT UNSIGNED NOT NULL DEFAULT 0,
  objectPosition1 BIGINT NOT NULL DEFAULT 0,
  currentObjectId BIGINT NOT NULL DEFAULT 0,
  objectPosition2 BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE background_task_rules (
  taskId INT NOT NULL,
  ruleId INT NOT NULL,
  KEY background_task_rules_task (taskId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The alarms a rule-matching task raised; deleting the task lets them go (taskId NULL).
ALTER TABLE alarms
  ADD COLUMN IF NOT EXISTS ruleMatchingTaskId INT NULL,
  ADD COLUMN IF NOT EXISTS resolveTaskId INT NULL,
  ADD KEY alarms_rule_matching_task (ruleMatchingTaskId),
  ADD KEY alarms_resolve_task (resolveTaskId);

-- A search task: its query text and the language it was made in, the group (and the groups
-- below it) whose computers it may read (background_task_search_access), its period once it
-- has one, and where it got to. What it found are rows of search_task_objects.
CREATE TABLE search_tasks (
  taskId INT NOT NULL PRIMARY KEY,
  fromDate DATETIME NULL,
  toDate DATETIME NULL,
  groupId INT NOT NULL DEFAULT 0,
  query MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  language INT NOT NULL DEFAULT 0,
  searchPosition1 BIGINT NOT NULL DEFAULT 0,
  searchPosition2 BIGINT NOT NULL DEFAULT 0,
  searchPosition3 BIGINT NOT NULL DEFAULT 0,
  searchCounter INT NOT NULL DEFAULT 0,
  flags SMALLINT UNSIGNED NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The objects a search task found, each once.
CREATE TABLE search_task_objects (
  taskId INT NOT NULL,
  objectType INT NOT NULL,
  objectId BIGINT NOT NULL,
  PRIMARY KEY (taskId, objectType, objectId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A resolve-exclusions task: the exclusion it resolves alarms for, its counters, and the rule
-- families of the exclusion it was created with (background_task_rule_families).
CREATE TABLE resolve_exclusions_tasks (
  taskId INT NOT NULL PRIMARY KEY,
  exclusionId INT NOT NULL,
  resolveCounter1 BIGINT NOT NULL DEFAULT 0,
  resolveCounter2 INT NOT NULL DEFAULT 0,
  resolveCounter3 INT NOT NULL DEFAULT 0,
  KEY resolve_exclusions_tasks_exclusion (exclusionId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE background_task_rule_families (
  taskId INT NOT NULL,
  ruleFamilyId INT NOT NULL,
  PRIMARY KEY (taskId, ruleFamilyId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The detections a resolve-exclusions task has still to re-evaluate, in the order cached:
-- the alarm, its rule, and the task's flag for the batch that cached it.
CREATE TABLE resolve_exclusions_task_alarms (
  rowId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  taskId INT NOT NULL,
  ruleId INT NOT NULL,
  flag TINYINT NOT NULL DEFAULT 0,
  alarmId INT NOT NULL,
  KEY resolve_exclusions_task_alarms_task (taskId, rowId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The task row and its kind's row, and the access group when it is not the default one (0),
-- in one call; LAST_INSERT_ID() is the new task's id afterwards.
DELIMITER //
CREATE PROCEDURE insert_background_task(IN inName VARCHAR(256) CHARACTER SET utf8mb4,
                                        IN inType INT, IN inState INT,
                                        IN inCreator BINARY(16), IN inCreated DATETIME,
                                        IN inAccessGroup INT)
BEGIN
  INSERT INTO background_tasks (taskType, name, state, creatorUuid, created)
    VALUES (inType, inName, inState, inCreator, inCreated);
  IF inAccessGroup <> 0 THEN
    INSERT INTO background_task_access_groups (taskId, accessGroupId)
      VALUES (LAST_INSERT_ID(), inAccessGroup)
      ON DUPLICATE KEY UPDATE accessGroupId = VALUES(accessGroupId);
  END IF;
END //

CREATE PROCEDURE insert_rule_matching_task(IN inName VARCHAR(256) CHARACTER SET utf8mb4,
                                           IN inType INT, IN inState INT,
                                           IN inCreator BINARY(16), IN inCreated DATETIME,
                                           IN inFromDate DATETIME, IN inToDate DATETIME,
                                           IN inGroup INT, IN inMaxAlarms INT UNSIGNED,
                                           IN inGlobalAlarms INT, IN inIgnoreExclusions INT,
                                           IN inAccessGroup INT)
BEGIN
  CALL insert_background_task(inName, inType, inState, inCreator, inCreated, inAccessGroup);
  INSERT INTO rule_matching_tasks (taskId, fromDate, toDate, groupId, maxAlarms, globalAlarms,
                                   ignoreExclusions)
    VALUES (LAST_INSERT_ID(), inFromDate, inToDate, inGroup, inMaxAlarms, inGlobalAlarms <> 0,
            inIgnoreExclusions <> 0);
END //

CREATE PROCEDURE insert_search_task(IN inName VARCHAR(256) CHARACTER SET utf8mb4,
                                    IN inType INT, IN inState INT,
                                    IN inCreator BINARY(16), IN inCreated DATETIME,
                                    IN inGroup INT, IN inQuery MEDIUMTEXT CHARACTER SET utf8mb4,
                                    IN inAccessGroup INT, IN inLanguage INT)
BEGIN
  CALL insert_background_task(inName, inType, inState, inCreator, inCreated, inAccessGroup);
  INSERT INTO search_tasks (taskId, groupId, query, language)
    VALUES (LAST_INSERT_ID(), inGroup, inQuery, inLanguage);
END //

CREATE PROCEDURE insert_resolve_exclusions_task(IN inName VARCHAR(256) CHARACTER SET utf8mb4,
                                                IN inType INT, IN inState INT,
                                                IN inCreator BINARY(16), IN inCreated DATETIME,
                                                IN inExclusion INT, IN inAccessGroup INT)
BEGIN
  CALL insert_background_task(inName, inType, inState, inCreator, inCreated, inAccessGroup);
  INSERT INTO resolve_exclusions_tasks (taskId, exclusionId)
    VALUES (LAST_INSERT_ID(), inExclusion);
END //
DELIMITER ;

-- The advanced search's buffer: the objects that searches found, each tagged with its search
-- set (the search task it is for), until they are copied into the tasks' results.
CREATE TABLE search_buffer (
  rowId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  searchSetId INT NOT NULL,
  objectType INT NOT NULL,
  objectId BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Moves the buffer into the search results, each object once per task. Only the rows there
-- when it starts go: rows that a search adds meanwhile wait for the next copy.
DELIMITER //
CREATE PROCEDURE copy_search_buffer_to_search_results()
BEGIN
  DECLARE lastRow BIGINT DEFAULT (SELECT COALESCE(MAX(rowId), 0) FROM search_buffer);
  INSERT IGNORE INTO search_task_objects (taskId, objectType, objectId)
    SELECT searchSetId, objectType, objectId FROM search_buffer WHERE rowId <= lastRow;
  DELETE FROM search_buffer WHERE rowId <= lastRow;
END //
DELIMITER ;
