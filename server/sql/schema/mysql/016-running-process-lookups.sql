-- What the event writer reads of a stored process to take it up again: realStop tells a real
-- end (termination, exec) from an end a rundown reported (the agent restarted while the
-- process ran on). The lookups go by UUID and client, or by pid, client, image and start time.
ALTER TABLE processes
  ADD COLUMN IF NOT EXISTS realStop TINYINT NOT NULL DEFAULT 0,
  ADD KEY IF NOT EXISTS processes_uuid_client (processUuid, clientId),
  ADD KEY IF NOT EXISTS processes_pid_client_start (pid, clientId, startTime);
