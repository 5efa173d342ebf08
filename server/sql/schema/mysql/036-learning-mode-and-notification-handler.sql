-- What the server's automatic event filtering keeps: the computers (clients.groupId) in
-- learning mode, and the processes it chose to filter, with when it did so.
CREATE TABLE learning_mode_computers (
  clientId INT NOT NULL PRIMARY KEY
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE auto_filtered_processes (
  processId BIGINT NOT NULL PRIMARY KEY,
  markedTime DATETIME NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
