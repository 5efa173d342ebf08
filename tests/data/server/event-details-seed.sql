-- Stored events of every kind that carries data beside its row, for the reader's tests of that
-- data. Processes: 10 launchd (/sbin/launchd) starts 11 bash, which starts 12 curl; 13 is
-- named by a WMI query's data only. Users: 1 root, 2 alice, 3 a user stored without a SID.
-- Events are numbered by kind, in tens. Of the kinds whose events share one query, one event
-- each has no row of its own between neighbours that have one: 102, 112, 122, 142 and 172.
INSERT INTO clients (groupId, removed) VALUES (1, 0);
INSERT INTO modules_directory VALUES (1, 'sbin/'), (2, 'bin/'), (3, 'usr/bin/');
INSERT INTO modules_file VALUES (600, 'launchd'), (601, 'bash'), (602, 'curl');
INSERT INTO directories VALUES (1, 'Users/a/'), (4, 'Users/b/'), (5, 'srv/share/');
INSERT INTO files VALUES (1, 'report.txt'), (4, 'new.txt'), (5, 'moved.txt'), (6, 'payload.bin'),
  (7, '10.0.0.9');
INSERT INTO modules (moduleId, sha1, sha256) VALUES
  (501, UNHEX(REPEAT('11', 20)), UNHEX(REPEAT('22', 32))),
  (502, UNHEX(REPEAT('44', 20)), NULL);
INSERT INTO process_owners (ownerId, sid, sidNameUse, username, upn) VALUES (1, 'S-1-5-18', 1, 'root', ''),
  (2, 'S-1-5-21-7', 1, 'alice', 'alice@corp'), (3, '', 2, 'ghost', 'ghost@corp');
INSERT INTO processes (processId, clientId, parentId, moduleId, fileId, pid, startTime,
    imageMountPoint, imageDirId) VALUES
  (10, 1, NULL, NULL, 600, 1, '2024-01-01 08:00:00', 64, 1),
  (11, 1, 10, 501, 601, 200, '2024-01-01 09:00:00', 64, 2),
  (12, 1, 11, 502, 602, 300, '2024-01-01 09:10:00', 64, 3),
  (13, 1, 10, 502, 602, 400, '2024-01-01 09:20:00', 64, 3);

INSERT INTO events (eventId, timestamp, client, opcode, process, targetProcess, smallValue,
    mountpoint, dirId, fileId) VALUES
  -- renames
  (101, '2024-01-01 10:00:00', 1, 22, 11, NULL, 0, 64, 1, 1),
  (102, '2024-01-01 10:00:00', 1, 22, 11, NULL, 0, 64, 1, 1),
  (103, '2024-01-01 10:00:00', 1, 22, 11, NULL, 0, 64, 1, 1),
  -- module load, driver, module drop; a service (also 130s) and two tasks (also 140s)
  (111, '2024-01-01 10:00:00', 1, 51, 11, NULL, 0, 64, 1, 1),
  (112, '2024-01-01 10:00:00', 1, 70, 11, NULL, 0, 64, 1, 1),
  (113, '2024-01-01 10:00:00', 1, 50, 11, NULL, 0, 64, 1, 1),
  (114, '2024-01-01 10:00:00', 1, 76, 11, NULL, 0, 64, 1, 1),
  (115, '2024-01-01 10:00:00', 1, 81, 11, NULL, 0, 64, 1, 1),
  (116, '2024-01-01 10:00:00', 1, 81, 11, NULL, 1, NULL, NULL, NULL),
  -- logon, user management, group membership
  (121, '2024-01-01 10:00:00', 1, 55, 11, NULL, 0, NULL, NULL, NULL),
  (122, '2024-01-01 10:00:00', 1, 57, 11, NULL, 0, NULL, NULL, NULL),
  (123, '2024-01-01 10:00:00', 1, 61, 11, NULL, 0, NULL, NULL, NULL),
  -- DNS, registry set-values (141 with value type 4), AMSI
  (131, '2024-01-01 10:00:00', 1, 54, 11, NULL, 0, NULL, NULL, NULL),
  (141, '2024-01-01 10:00:00', 1, 43, 11, NULL, 5, 64, 1, 1),
  (142, '2024-01-01 10:00:00', 1, 43, 11, NULL, 2, 64, 1, 1),
  (143, '2024-01-01 10:00:00', 1, 43, 11, NULL, 2, 64, 1, 1),
  (151, '2024-01-01 10:00:00', 1, 63, 11, NULL, 0, NULL, NULL, NULL),
  -- WMI persistence, executions (162: no client process), queries
  (161, '2024-01-01 10:00:00', 1, 64, 11, NULL, 0, NULL, NULL, NULL),
  (162, '2024-01-01 10:00:00', 1, 65, 11, NULL, 0, NULL, NULL, NULL),
  (163, '2024-01-01 10:00:00', 1, 65, 11, NULL, 0, NULL, NULL, NULL),
  (171, '2024-01-01 10:00:00', 1, 66, 11, NULL, 0, NULL, NULL, NULL),
  (172, '2024-01-01 10:00:00', 1, 66, 11, NULL, 0, NULL, NULL, NULL),
  (173, '2024-01-01 10:00:00', 1, 66, 11, NULL, 0, NULL, NULL, NULL),
  -- protocol identified, process opened, launchd's creation of bash seen from bash
  (181, '2024-01-01 10:00:00', 1, 69, 11, NULL, 443, NULL, NULL, 7),
  (191, '2024-01-01 10:00:00', 1, 15, 11, 12, 0, NULL, NULL, NULL),
  (201, '2024-01-01 10:00:00', 1, 201, 10, 11, 0, NULL, NULL, NULL),
  -- BITS transfer, shadow-copy deletion, device mounts
  (211, '2024-01-01 10:00:00', 1, 86, 11, NULL, 0, 64, 1, 1),
  (221, '2024-01-01 10:00:00', 1, 87, 11, NULL, 0, NULL, NULL, NULL),
  (231, '2024-01-01 10:00:00', 1, 90, 11, NULL, 0, NULL, NULL, NULL),
  (232, '2024-01-01 10:00:00', 1, 91, 11, NULL, 0, NULL, NULL, NULL);

INSERT INTO file_rename_events VALUES (101, 4, 4, 64), (103, 5, NULL, 64);

INSERT INTO module_events VALUES (111, 501, 4), (113, 502, 0), (114, 501, 0), (115, 502, 0);
-- Module 501 came from a URL to computer 1, and its file from no other file (origin 0).
INSERT INTO module_origin_urls VALUES (501, 1, 'https://example.com/501');
INSERT INTO module_file_origins VALUES (501, 1, 0);

INSERT INTO user_groups VALUES (1, 1, 'S-1-5-32-544', 'Administrators', 4);
INSERT INTO events_user_data VALUES
  (121, '2024-01-01 10:00:00', 2, 1, NULL, 2, 'Kerberos', 'User32', 1),
  (123, '2024-01-01 10:00:00', 3, 2, 1, NULL, NULL, NULL, NULL);

-- The answers are stored in another order than their positions.
INSERT INTO dns_replies (replyId, replyType, replyText) VALUES (1, 1, '93.184.216.34'), (2, 28, '2606:2800:220:1::1'),
  (3, 5, 'alias.example.com');
INSERT INTO events_dns_replies VALUES (131, 2, 3), (131, 0, 1), (131, 1, 2);

INSERT INTO registry_values VALUES (141, 7, NULL, NULL), (143, NULL, 'text', NULL);

INSERT INTO amsi_script_fragments VALUES
  (151, 2, NULL, NULL, 'Host hi', NULL, NULL),
  (151, 1, UNHEX(REPEAT('aa', 20)), UNHEX(REPEAT('bb', 32)), 'Write-', 'shell', 'a.ps1');

INSERT INTO wmi_strings (stringId, text) VALUES (1, 'filterA'), (2, 'consumerA'), (3, 'Win32_Process'),
  (4, 'Create'), (5, 'host.example');
INSERT INTO wmi_persistence_events VALUES (161, 2, 1, 'SELECT * FROM X', 2, 'handler.exe');
INSERT INTO wmi_execution_events VALUES (162, 3, 4, 1, 5, NULL, 'notepad.exe'),
  (163, 3, 4, 0, 5, 12, 'calc.exe');
INSERT INTO wmi_query_events VALUES (171, 'SELECT * FROM Win32_Process', 0, 5, 13),
  (173, 'SELECT 1', 1, NULL, NULL);

INSERT INTO protocols VALUES (1, 'TLS');
INSERT INTO protocol_events VALUES (181, 1, 1);
INSERT INTO events_process_access VALUES (191, '2024-01-01 10:00:00', 4096);

INSERT INTO service_events VALUES (114, 'sshd', 16, 2);
INSERT INTO scheduled_task_events VALUES
  (115, 'Updater', '\\Tasks', 1, '2024-01-02 03:04:05', '--quiet', 'C:\\Work', NULL),
  (116, 'Com', '\\', 0, NULL, NULL, NULL, UNHEX('00112233445566778899AABBCCDDEEFF'));
INSERT INTO bits_job_events VALUES (211, 3, 'Job1', 2, 6, 5, 64);
INSERT INTO shadow_copy_delete_events VALUES (221, UNHEX('00112233445566778899AABBCCDDEEFF'),
  'GLOBALROOT\\Device\\Copy1', 'C:', 'host1', 'host2', 'Provider');
INSERT INTO usb_devices VALUES (231, 'Stick', 'DiskDrive', 0, 5, NULL);
INSERT INTO usb_interfaces VALUES (1, 'if-a', 'p-a'), (2, 'if-b', 'p-b');
INSERT INTO usb_event_interfaces VALUES (231, 1, 2), (231, 0, 1);
