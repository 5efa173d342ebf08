-- What the event queries need beside the events of 002: the events of a process tree gathered
-- into the caller's temporary table "tmp_process_tree" (eventId BIGINT), which must exist on
-- the session: those of the process of that client and of every process below it.
DELIMITER //
CREATE PROCEDURE fill_process_tree_events(IN inClient INT, IN inProcess BIGINT)
BEGIN
  INSERT INTO tmp_process_tree (eventId)
  SELECT e.eventId FROM events e JOIN (
    WITH RECURSIVE tree (processId) AS (
      SELECT processId FROM processes WHERE processId = inProcess AND clientId = inClient
      UNION ALL
      SELECT p.processId FROM processes p JOIN tree t ON p.parentId = t.processId
    ) SELECT processId FROM tree) t ON e.process = t.processId;
END //
DELIMITER ;

-- The day a file or directory was last among the most popular ones (files and directories
-- themselves are filled by position: their extra facts live beside them).
CREATE TABLE file_last_use (
  fileId BIGINT NOT NULL PRIMARY KEY,
  lastUse DATE NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE directory_last_use (
  dirId BIGINT NOT NULL PRIMARY KEY,
  lastUse DATE NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
