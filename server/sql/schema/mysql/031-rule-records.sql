-- A rule revision as the console creates, reads and revises it. A new revision takes its id
-- from the counter and becomes its own family when it starts one (familyId is set to the new
-- id right after the insert). enableRequested keeps the enable switch as it was asked for,
-- before the state of the replaced revision was folded into `enabled`; ruleTime is the UTC
-- time the revision was written; osNameId NULL reads as any system.
ALTER TABLE rules
  MODIFY ruleId INT NOT NULL AUTO_INCREMENT,
  ADD COLUMN IF NOT EXISTS name VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS message VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS category VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS explanation MEDIUMTEXT CHARACTER SET utf8mb4 NULL,
  ADD COLUMN IF NOT EXISTS enableRequested TINYINT NOT NULL DEFAULT 1,
  ADD COLUMN IF NOT EXISTS osNameId INT NULL,
  ADD COLUMN IF NOT EXISTS actions INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS machineId INT NULL,
  ADD COLUMN IF NOT EXISTS valid TINYINT NOT NULL DEFAULT 1,
  ADD COLUMN IF NOT EXISTS ruleTime DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  ADD COLUMN IF NOT EXISTS changedBy VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS changeType INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS endMute DATETIME NULL,
  ADD KEY IF NOT EXISTS rules_name (name);

-- Exclusions the console has not shown yet, as rules have.
ALTER TABLE exclusions
  ADD COLUMN IF NOT EXISTS isNew TINYINT NOT NULL DEFAULT 1;
