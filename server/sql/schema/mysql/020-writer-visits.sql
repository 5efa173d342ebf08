-- What the event writer's visits write at once: a rule that isolated a computer marks its
-- client row (0: not isolated, 1: isolated).

ALTER TABLE clients
  ADD COLUMN IF NOT EXISTS isolationStatus TINYINT NOT NULL DEFAULT 0;
