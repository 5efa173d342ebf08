-- An edge whose uuid is not known is stored without one (each such row an edge of its own),
-- and the extra nodes' texts are kept per incident, so that an incident's can be removed
-- together.
ALTER TABLE incident_edges
  MODIFY edgeUuid BINARY(16) NULL;

ALTER TABLE incident_extra_nodes
  MODIFY nodeType INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS incidentId INT NULL,
  ADD INDEX IF NOT EXISTS incident_extra_nodes_incident (incidentId);
