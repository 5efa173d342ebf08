-- The tree of computer groups and what the console keeps of each computer. Groups and computers
-- share one kind of row: a computer is a leaf group whose isGroup mark is 0 and which has its
-- client row (clients.groupId) besides. parentId NULL: the root, or a group not yet placed.
-- Names are compared without regard to case, as the group managers compare them.
CREATE TABLE computer_groups (
  groupId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  parentId INT NULL,
  name VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL DEFAULT '',
  groupUuid BINARY(16) NULL,
  isGroup TINYINT NOT NULL DEFAULT 1,
  locationType INT NOT NULL DEFAULT 0,
  tenantUuid BINARY(16) NULL,
  KEY computer_groups_parent (parentId),
  KEY computer_groups_uuid (groupUuid),
  KEY computer_groups_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A computer's agent version, the name and description the console gave it (NULL: none), its
-- network-isolation state and whether its agent can isolate it, and its file hash type.
ALTER TABLE clients
  ADD COLUMN IF NOT EXISTS agentMajor INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS agentMinor INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS agentBuild INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS agentRevision INT NULL,
  ADD COLUMN IF NOT EXISTS displayName VARCHAR(256) CHARACTER SET utf8mb4 NULL,
  ADD COLUMN IF NOT EXISTS description VARCHAR(1024) CHARACTER SET utf8mb4 NULL,
  ADD COLUMN IF NOT EXISTS isolationStatus INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS supportsNetworkIsolation TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS fileHashType BIGINT UNSIGNED NOT NULL DEFAULT 0;

-- Moves whatever belonged to one of the access groups in inGroupIds (decimal ids joined by ",")
-- to the access group inAccessGroup: computers, rules, exclusions, incidents and background
-- tasks. No ids move nothing.
DELIMITER //
CREATE PROCEDURE update_access_groups_on_group_removal(IN inAccessGroup INT,
                                                       IN inGroupIds TEXT)
BEGIN
  UPDATE clients SET accessGroupId = inAccessGroup
    WHERE FIND_IN_SET(accessGroupId, inGroupIds) > 0;
  UPDATE rules SET accessGroupId = inAccessGroup
    WHERE FIND_IN_SET(accessGroupId, inGroupIds) > 0;
  UPDATE exclusions SET accessGroupId = inAccessGroup
    WHERE FIND_IN_SET(accessGroupId, inGroupIds) > 0;
  UPDATE incidents SET accessGroupId = inAccessGroup
    WHERE FIND_IN_SET(accessGroupId, inGroupIds) > 0;
  UPDATE background_task_access_groups SET accessGroupId = inAccessGroup
    WHERE FIND_IN_SET(accessGroupId, inGroupIds) > 0;
END //
DELIMITER ;
