-- Stored events of one computer for the reader's tests. Processes: 10 launchd (pid 1) starts
-- 11 bash (pid 200), which starts 12 curl (pid 300); event 5 names process 13, which was never
-- stored. bash's image is module 501 (hashes, MD5, size and a signer), curl's 502 (hashes
-- only), launchd's 500 (no hashes). bash sent 5000 bytes, seen 30 s after its start.
INSERT INTO clients (groupId, removed) VALUES (1, 0);
INSERT INTO modules_directory VALUES (1, 'sbin/'), (2, 'bin/'), (3, 'usr/bin/');
INSERT INTO modules_file VALUES (600, 'launchd'), (601, 'bash'), (602, 'curl');
INSERT INTO directories VALUES (1, 'Users/a/'), (2, 'bin/'), (3, 'usr/bin/');
INSERT INTO files VALUES (1, 'report.txt'), (2, 'bash'), (3, 'curl');
INSERT INTO modules (moduleId, sha1, sha256, md5, fileSize) VALUES
  (500, NULL, NULL, NULL, NULL),
  (501, UNHEX(REPEAT('11', 20)), UNHEX(REPEAT('22', 32)), UNHEX(REPEAT('33', 16)), 1234),
  (502, UNHEX(REPEAT('44', 20)), UNHEX(REPEAT('55', 32)), NULL, NULL);
INSERT INTO modules_metadata (moduleId, signerName, signType) VALUES (501, 'Example Signer', 1);
INSERT INTO process_owners (ownerId, sid, sidNameUse, username, upn) VALUES (1, 'S-1-5-18', 1, 'Root', 'Root@Host');
INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (1, '/bin/bash -l'), (2, 'curl example.com');
INSERT INTO processes (processId, clientId, parentId, moduleId, fileId, pid, startTime,
    imageMountPoint, imageDirId, currentDirMountPoint, currentDirId, ownerId, cmdLineId,
    sentBytes, sentAfterSeconds) VALUES
  (10, 1, NULL, 500, 600, 1, '2024-01-01 08:00:00', 64, 1, 64, 1, 1, NULL, 0, 0),
  (11, 1, 10, 501, 601, 200, '2024-01-01 09:00:00', 64, 2, 64, 1, 1, 1, 5000, 30),
  (12, 1, 11, 502, 602, 300, '2024-01-01 09:10:00', 64, 3, 64, 1, 1, 2, 0, 0);
INSERT INTO events (eventId, timestamp, client, opcode, process, targetProcess, mountpoint,
    dirId, fileId) VALUES
  (1, '2024-01-01 09:00:00', 1, 1, 10, 11, 64, 2, 2),
  (2, '2024-01-01 09:05:00', 1, 25, 11, NULL, 64, 1, 1),
  (3, '2024-01-01 09:10:00', 1, 1, 11, 12, 64, 3, 3),
  (4, '2024-01-01 09:11:00', 1, 21, 12, NULL, 64, 1, 1),
  (5, '2024-01-01 09:12:00', 1, 25, 13, NULL, 64, 1, 1);
