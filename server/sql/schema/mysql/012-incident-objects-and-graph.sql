-- The last times an incident was set to status 0 and to status 1 (NULL: never).
ALTER TABLE incidents
  ADD COLUMN status0Time DATETIME NULL,
  ADD COLUMN status1Time DATETIME NULL;

-- The objects of each incident: detections, computers, processes, modules and the graph's
-- extra nodes. An object belongs to an incident once; `id` keeps the order they were added in.
CREATE TABLE incidents_objects (
  id BIGINT NOT NULL AUTO_INCREMENT,
  incidentId INT NOT NULL,
  objectId BIGINT NOT NULL,
  objectType INT NOT NULL,
  timestamp DATETIME NULL,
  isOrigin TINYINT(1) NOT NULL DEFAULT 0,
  nodeUuid BINARY(16) NULL,
  PRIMARY KEY (incidentId, objectType, objectId),
  UNIQUE KEY incidents_objects_order (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The edges of the incidents' graphs, one row per edge and detection it carries (alarmId NULL
-- for an edge without one); the rows of one edge share its uuid and ends.
CREATE TABLE incident_edges (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  incidentId INT NOT NULL,
  edgeUuid BINARY(16) NOT NULL,
  sourceId BIGINT NOT NULL,
  sourceType INT NOT NULL,
  targetId BIGINT NOT NULL,
  targetType INT NOT NULL,
  alarmId INT NULL,
  severityScore BIGINT NOT NULL DEFAULT 0,
  riskScore INT NOT NULL DEFAULT 0,
  isPublic TINYINT(1) NOT NULL DEFAULT 1,
  KEY incident_edges_incident (incidentId, edgeUuid),
  KEY incident_edges_alarm (alarmId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Graph nodes that are no database objects; their ids are the object ids of incidents_objects.
CREATE TABLE incident_extra_nodes (
  extraNodeId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  nodeType INT NOT NULL,
  label VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The stored graph text of an incident and the hash of what it was made from.
CREATE TABLE incident_graph_blobs (
  incidentId INT NOT NULL PRIMARY KEY,
  hash BINARY(20) NOT NULL,
  graph MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
