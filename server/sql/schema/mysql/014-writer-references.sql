-- What the event writer inserts or finds by their texts: module directory and file tokens,
-- process owners and user groups. Their ids come from the database, and each kind has a unique
-- key on what the writer looks it up by, so that a second writer inserting the same row
-- meanwhile changes nothing (0 affected rows) and the writer reads the existing row instead.

-- A directory token is at most 330 characters, a file token at most 260.
ALTER TABLE modules_directory
  MODIFY mdId BIGINT NOT NULL AUTO_INCREMENT,
  ADD UNIQUE KEY modules_directory_name (mdName(330));

ALTER TABLE modules_file
  MODIFY mfId BIGINT NOT NULL AUTO_INCREMENT,
  MODIFY mfName VARCHAR(260) CHARACTER SET utf8mb4 NOT NULL,
  ADD UNIQUE KEY modules_file_name (mfName);

-- clientId is the computer's group id, -1 for a domain account shared by all computers. An
-- owner is found by its SID, or by its name when it has neither a SID nor an account kind
-- (ownerKey).
ALTER TABLE process_owners
  MODIFY ownerId BIGINT NOT NULL AUTO_INCREMENT,
  MODIFY upn VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  ADD COLUMN clientId INT NOT NULL DEFAULT -1,
  ADD COLUMN ownerKey VARCHAR(514) CHARACTER SET utf8mb4
    AS (IF(sid = '' AND sidNameUse = 0, CONCAT('n:', username), CONCAT('s:', sid))) PERSISTENT,
  ADD UNIQUE KEY process_owners_client_key (clientId, ownerKey),
  ADD KEY process_owners_client_sid (clientId, sid);

ALTER TABLE user_groups
  MODIFY groupId BIGINT NOT NULL AUTO_INCREMENT,
  DROP KEY user_groups_scope_sid,
  ADD UNIQUE KEY user_groups_scope_sid (scopeId, sid);
