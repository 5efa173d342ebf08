-- What the event writer's module saving needs: module ids that the database gives, one row per
-- module (by its SHA-1, or by its SHA-256 where it has no SHA-1) however many writers insert it
-- at once, the procedure that inserts a new module with its metadata and first cloud answer (or
-- finds the row another writer made meanwhile), the paths a module was found at on each
-- computer, and an e-mail origin whose received time the agent did not learn.
ALTER TABLE modules
  MODIFY moduleId BIGINT NOT NULL AUTO_INCREMENT,
  ADD COLUMN sha256WithoutSha1 BINARY(32) AS (IF(sha1 IS NULL, sha256, NULL)) VIRTUAL,
  ADD UNIQUE KEY modules_sha256_without_sha1 (sha256WithoutSha1);

ALTER TABLE module_origin_emails
  MODIFY received DATETIME NULL;

-- A module's file under a known path (knownPathId), directory (modules_directory) and file
-- name (modules_file); the module's own name (modules.mfId) is the one of its main file.
CREATE TABLE module_paths (
  moduleId BIGINT NOT NULL,
  knownPathId INT UNSIGNED NOT NULL,
  mdId BIGINT NOT NULL,
  mfId BIGINT NOT NULL,
  PRIMARY KEY (moduleId, knownPathId, mdId, mfId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //
-- Finds the module by its SHA-1, else by its SHA-256, or inserts it with its metadata row; one
-- row back: the module id and whether this call made it. p_flags are the server flags (bit
-- value 1 system, 4 fake hash); the last two parameters are reserved and must be 0.
CREATE PROCEDURE insert_module(
    p_sha1 BINARY(20), p_flags INT UNSIGNED, p_mfId BIGINT, p_md5 BINARY(16),
    p_sha256 BINARY(32), p_fileSize BIGINT UNSIGNED,
    p_text1 VARCHAR(1024), p_text2 VARCHAR(1024), p_text3 VARCHAR(1024), p_text4 VARCHAR(1024),
    p_text5 VARCHAR(1024), p_text6 VARCHAR(1024), p_text7 VARCHAR(1024),
    p_signerName VARCHAR(1024), p_signType INT, p_packerName VARCHAR(255),
    p_sfxName VARCHAR(255), p_emulationStatus INT, p_moduleFlags INT, p_isDll TINYINT,
    p_whitelistType INT, p_lastNearMissReport DATETIME, p_omrinScore INT, p_isExe TINYINT,
    p_cloudTime DATETIME, p_cloudAge INT, p_cloudRating INT, p_cloudStatus INT,
    p_cloudVolume BIGINT UNSIGNED, p_reserved BIGINT, p_reservedFlags INT UNSIGNED)
BEGIN
  DECLARE v_id BIGINT DEFAULT NULL;
  DECLARE v_taken BOOLEAN DEFAULT FALSE;
  DECLARE CONTINUE HANDLER FOR 1062 SET v_taken = TRUE;
  SET v_id = (SELECT moduleId FROM modules WHERE sha1 = p_sha1 ORDER BY moduleId LIMIT 1);
  IF v_id IS NULL AND p_sha256 IS NOT NULL THEN
    SET v_id = (SELECT moduleId FROM modules WHERE sha256 = p_sha256
                  AND (sha1 IS NULL OR p_sha1 IS NULL) ORDER BY moduleId LIMIT 1);
  END IF;
  IF v_id IS NOT NULL THEN
    SELECT v_id AS moduleId, FALSE AS created;
  ELSE
    INSERT INTO modules (sha1, sha256, md5, fileSize, mfId, flags)
      VALUES (p_sha1, p_sha256, p_md5, p_fileSize, p_mfId, p_flags);
    IF v_taken THEN
      -- Another writer inserted the module after the look-up above: its row as committed (a
      -- locking read), which this transaction's snapshot may not show.
      SELECT moduleId INTO v_id FROM modules
        WHERE (p_sha1 IS NOT NULL AND sha1 = p_sha1)
           OR (p_sha1 IS NULL AND sha256WithoutSha1 = p_sha256)
        LIMIT 1 LOCK IN SHARE MODE;
      SELECT v_id AS moduleId, FALSE AS created;
    ELSE
      SET v_id = LAST_INSERT_ID();
      INSERT INTO modules_metadata (moduleId, text1, text2, text3, text4, text5, text6, text7,
          signerName, signType, packerName, sfxName, detailsNumber, moduleFlags, isDll,
          whitelistType, lastNearMissReport, omrinScore, isExe, cloudTimestamp, cloudAge,
          cloudRating, cloudStatus, cloudVolume)
        VALUES (v_id, p_text1, p_text2, p_text3, p_text4, p_text5, p_text6, p_text7,
          p_signerName, p_signType, p_packerName, p_sfxName, p_emulationStatus, p_moduleFlags,
          p_isDll, p_whitelistType, p_lastNearMissReport, p_omrinScore, p_isExe, p_cloudTime,
          p_cloudAge, p_cloudRating, p_cloudStatus, p_cloudVolume);
      SELECT v_id AS moduleId, TRUE AS created;
    END IF;
  END IF;
END //
DELIMITER ;
