-- What the module reads, lookups and hash bans need beside the module rows of 002 and 003: a
-- module's file name (modules_file), its server flags (bit value 1 system, 2 safe, 4 fake
-- hash), status and cleaned mark; the cloud reputation's raw answer with its time, the
-- whitelist type, the library and executable marks and the cloud-sandbox submission state;
-- where a module came from (URLs, e-mails, the modules that dropped it) and its file origin
-- on each computer; the dynamic threat detections; one ban row per hash.
ALTER TABLE modules
  ADD COLUMN IF NOT EXISTS mfId BIGINT NULL,
  ADD COLUMN IF NOT EXISTS flags INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS status INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS cleaned TINYINT NOT NULL DEFAULT 0,
  ADD UNIQUE KEY IF NOT EXISTS modules_sha1 (sha1),
  ADD KEY IF NOT EXISTS modules_sha256 (sha256);

-- cloudRating is the service's raw rating; cloudReputation and cloudPopularity (008) are the
-- server's derived scale.
ALTER TABLE modules_metadata
  ADD COLUMN IF NOT EXISTS whitelistType INT NULL,
  ADD COLUMN IF NOT EXISTS cloudTimestamp DATETIME NULL,
  ADD COLUMN IF NOT EXISTS cloudAge INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS cloudRating INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS cloudStatus INT NULL,
  ADD COLUMN IF NOT EXISTS cloudVolume BIGINT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS isDll TINYINT NULL,
  ADD COLUMN IF NOT EXISTS isExe TINYINT NULL,
  ADD COLUMN IF NOT EXISTS sandvexState INT NULL,
  ADD COLUMN IF NOT EXISTS sandvexSentOn DATETIME NULL,
  ADD COLUMN IF NOT EXISTS metadataReportedOn DATETIME(6) NULL;

-- A hash is banned once: a new ban of the same hash updates its row (with a new version), so
-- that the agents' feed reports the hash's latest state.
ALTER TABLE banned_hashes
  ADD COLUMN IF NOT EXISTS hashKey VARBINARY(32) AS (COALESCE(sha1, sha256)) PERSISTENT,
  ADD UNIQUE KEY IF NOT EXISTS banned_hashes_hash (hashKey);

-- Where a module was seen coming from, on which computer (clientId, clients.groupId).
CREATE TABLE module_origin_urls (
  moduleId BIGINT NOT NULL,
  clientId INT NOT NULL,
  url VARCHAR(2048) CHARACTER SET utf8mb4 NOT NULL,
  KEY module_origin_urls_module (moduleId, clientId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE module_origin_emails (
  moduleId BIGINT NOT NULL,
  clientId INT NOT NULL,
  sender VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  receiver VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL,
  subject VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL,
  received DATETIME NOT NULL,
  KEY module_origin_emails_module (moduleId, clientId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A module (droppingModuleId) that wrote another one (droppedModuleId) on a computer.
CREATE TABLE module_drops (
  droppingModuleId BIGINT NOT NULL,
  droppedModuleId BIGINT NOT NULL,
  clientId INT NOT NULL,
  PRIMARY KEY (droppingModuleId, droppedModuleId, clientId),
  KEY module_drops_dropped (droppedModuleId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- How a module's file reached one computer (a ModuleOrigin number).
CREATE TABLE module_file_origins (
  moduleId BIGINT NOT NULL,
  clientId INT NOT NULL,
  fileOrigin INT NULL,
  PRIMARY KEY (moduleId, clientId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The latest dynamic threat detection of each code for a module's hashes.
CREATE TABLE module_dynamic_detections (
  hashKey VARBINARY(32) NOT NULL,
  sha1 BINARY(20) NULL,
  sha256 BINARY(32) NULL,
  code INT NOT NULL,
  time DATETIME NOT NULL,
  secondTime DATETIME NULL,
  firstValue BIGINT NULL,
  secondValue BIGINT NULL,
  PRIMARY KEY (hashKey, code)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- What a rule (ruleId; 0 for the module's own row) says when it filters a module: its texts
-- and value, and the detail of a rule's row. The statistics count the module's events under
-- the rule in five kinds (count1 to count5) of `total`. Both are filled outside the system
-- (README.md).
CREATE TABLE module_filtering_rules (
  moduleId BIGINT NOT NULL,
  ruleId INT NOT NULL,
  text1 VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  text2 VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  value INT NOT NULL DEFAULT 0,
  detailFirst BIGINT NOT NULL DEFAULT 0,
  detailSecond BIGINT NOT NULL DEFAULT 0,
  detailUuid BINARY(16) NULL,
  detailText1 VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  detailText2 VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  detailValue BIGINT NOT NULL DEFAULT 0,
  detailFlag TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (moduleId, ruleId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE module_filtering_rule_stats (
  moduleId BIGINT NOT NULL,
  ruleId INT NOT NULL,
  count1 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  count2 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  count3 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  count4 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  count5 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  total BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (moduleId, ruleId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //
-- Stores the cloud answer for the modules with the hashes; with p_insert a module without a
-- metadata row gets one, otherwise only existing rows change.
CREATE PROCEDURE store_nimbra_info(p_sha1 BINARY(20), p_sha256 BINARY(32), p_time DATETIME,
                                   p_age INT UNSIGNED, p_rating INT UNSIGNED, p_status INT,
                                   p_volume BIGINT UNSIGNED, p_insert TINYINT)
BEGIN
  IF p_insert <> 0 THEN
    INSERT IGNORE INTO modules_metadata (moduleId)
      SELECT moduleId FROM modules WHERE sha1 = p_sha1 OR sha256 = p_sha256;
  END IF;
  UPDATE modules_metadata md JOIN modules m ON m.moduleId = md.moduleId
    SET md.cloudTimestamp = p_time, md.cloudAge = p_age, md.cloudRating = p_rating,
        md.cloudStatus = p_status, md.cloudVolume = p_volume
    WHERE m.sha1 = p_sha1 OR m.sha256 = p_sha256;
END //

-- Stores what an agent reported of a module (p_moduleId; 0 for none stored, which changes
-- nothing). The hashes arrive for the statement's shape only: the module is known by its id.
CREATE PROCEDURE update_module_metadata(
    p_md5 BINARY(16), p_sha1 BINARY(20), p_sha256 BINARY(32), p_fileSize BIGINT UNSIGNED,
    p_text1 VARCHAR(1024), p_text2 VARCHAR(1024), p_text3 VARCHAR(1024), p_text4 VARCHAR(1024),
    p_text5 VARCHAR(1024), p_text6 VARCHAR(1024), p_text7 VARCHAR(1024),
    p_signerName VARCHAR(1024), p_signType INT, p_packerName VARCHAR(255),
    p_sfxName VARCHAR(255), p_detailsNumber INT, p_moduleFlags INT, p_isDll TINYINT,
    p_whitelistType INT, p_lastNearMissReport DATETIME, p_omrinScore INT UNSIGNED,
    p_isExe TINYINT, p_moduleId BIGINT)
BEGIN
  UPDATE modules SET md5 = COALESCE(p_md5, md5), fileSize = COALESCE(p_fileSize, fileSize)
    WHERE moduleId = p_moduleId;
  -- The report time changes the row on every call, so that the count of changed rows tells
  -- a stored module (1 or 2) from one the database does not hold (0).
  IF EXISTS (SELECT 1 FROM modules WHERE moduleId = p_moduleId) THEN
    INSERT INTO modules_metadata (moduleId, text1, text2, text3, text4, text5, text6, text7,
        signerName, signType, packerName, sfxName, detailsNumber, moduleFlags, isDll,
        whitelistType, lastNearMissReport, omrinScore, isExe, metadataReportedOn)
      VALUES (p_moduleId, p_text1, p_text2, p_text3, p_text4, p_text5, p_text6, p_text7,
        p_signerName, p_signType, p_packerName, p_sfxName, p_detailsNumber, p_moduleFlags,
        p_isDll, p_whitelistType, p_lastNearMissReport, p_omrinScore, p_isExe,
        UTC_TIMESTAMP(6))
      ON DUPLICATE KEY UPDATE text1 = p_text1, text2 = p_text2, text3 = p_text3,
        text4 = p_text4, text5 = p_text5, text6 = p_text6, text7 = p_text7,
        signerName = p_signerName, signType = p_signType, packerName = p_packerName,
        sfxName = p_sfxName, detailsNumber = p_detailsNumber, moduleFlags = p_moduleFlags,
        isDll = p_isDll, whitelistType = p_whitelistType,
        lastNearMissReport = p_lastNearMissReport, omrinScore = p_omrinScore, isExe = p_isExe,
        metadataReportedOn = UTC_TIMESTAMP(6);
  END IF;
END //
-- Counts the modules of a scope (modules_statistics.scopeId) by two popularities into the
-- session's temporary table net_nb_popularity: on the network (0 for a module seen on no
-- computer, else 1 + the decimal digits of the computer count minus one: 1 for 1 to 9, 2 for
-- 10 to 99, ...) and in the cloud (the stored rank, 0 when none).
CREATE PROCEDURE modules_popularity(p_scopeId INT)
BEGIN
  INSERT INTO net_nb_popularity (networkPopularity, nimbraPopularity, moduleCount)
    SELECT p.network, p.nimbra, COUNT(*) FROM (
      SELECT IF(ms.seenCount <= 0, 0, FLOOR(LOG10(ms.seenCount)) + 1) AS network,
        GREATEST(COALESCE(md.cloudPopularity, 0), 0) AS nimbra
      FROM modules_statistics ms LEFT JOIN modules_metadata md ON md.moduleId = ms.moduleId
      WHERE ms.scopeId = p_scopeId) p
    GROUP BY p.network, p.nimbra;
END //
DELIMITER ;
