-- What the delayed writers of the server event writer keep up to date: the status of each
-- client, the events received per day, the date each command line was last used, the hit
-- counts of rules and exclusions, and the statistics of modules per computer and per group.

-- A client's status as its agent last reported it; NULL where it never said. The versions are
-- those of the rules, exclusions and detection modules the agent holds.
ALTER TABLE clients
  ADD COLUMN lastEventTime DATETIME NULL,
  ADD COLUMN lastConnectionTime DATETIME NULL,
  ADD COLUMN lastStatusTime DATETIME NULL,
  ADD COLUMN pendingBatches BIGINT NULL,
  ADD COLUMN rulesVersion INT NULL,
  ADD COLUMN exclusionsVersion INT NULL,
  ADD COLUMN modulesVersion INT NULL;

-- Events received (totalCount) and kept after filtering (keptCount) per UTC day, per computer
-- node (ownerId) and for the whole server (ownerId 0).
CREATE TABLE daily_events (
  ownerId INT NOT NULL,
  day DATE NOT NULL,
  totalCount BIGINT NOT NULL DEFAULT 0,
  keptCount BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (ownerId, day)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

ALTER TABLE processes_command_lines ADD COLUMN lastUsed DATE NULL;

-- How often agents reported a rule matching; an exclusion counts its matches apart while it is
-- disabled.
ALTER TABLE rules ADD COLUMN hitCount BIGINT NOT NULL DEFAULT 0;

ALTER TABLE exclusions ADD COLUMN hitCount BIGINT NOT NULL DEFAULT 0,
  ADD COLUMN disabledHitCount BIGINT NOT NULL DEFAULT 0;

-- A module's statistics on one computer node or in one group (scopeId): when it was first
-- seen, first used (by useProcess) and last used, its event counters, how often it was seen
-- and executed, and the signature type the computer voted for (NULL in group rows).
CREATE TABLE modules_statistics (
  moduleId BIGINT NOT NULL,
  scopeId INT NOT NULL,
  firstTime DATETIME NOT NULL,
  firstUse DATETIME NULL,
  lastUse DATETIME NULL,
  useProcess BIGINT NULL,
  connections BIGINT NOT NULL DEFAULT 0,
  trafficSize BIGINT NOT NULL DEFAULT 0,
  trafficInterval BIGINT NOT NULL DEFAULT 0,
  fileEvents BIGINT NOT NULL DEFAULT 0,
  registryEvents BIGINT NOT NULL DEFAULT 0,
  executions BIGINT NOT NULL DEFAULT 0,
  exeDrops BIGINT NOT NULL DEFAULT 0,
  httpEvents BIGINT NOT NULL DEFAULT 0,
  dnsEvents BIGINT NOT NULL DEFAULT 0,
  events BIGINT NOT NULL DEFAULT 0,
  seenCount INT NOT NULL DEFAULT 0,
  executedCount INT NOT NULL DEFAULT 0,
  signatureVote INT NULL,
  latestTime DATETIME NULL,
  PRIMARY KEY (moduleId, scopeId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per writer transaction whose COMMIT may go unanswered: inserted inside the
-- transaction, it exists afterwards exactly when the server committed, which is how a writer
-- that lost its connection in the COMMIT learns whether to run the transaction again. The
-- writer deletes its row once it knows, and with it any row older than a day.
CREATE TABLE writer_commit_markers (
  marker BINARY(16) NOT NULL PRIMARY KEY,
  created DATETIME NOT NULL,
  KEY writer_commit_markers_created (created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
