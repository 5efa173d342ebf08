-- Stored events of three computers for the event filters' tests. Computers 1 and 2 belong to
-- group 11, computer 3 to group 12 (both under group 10); computer 3 is marked removed.
-- Process tree of computer 1: 100 launchd -> 101 bash -> 102 curl, 101 -> 103 bash. Computer 2's
-- processes 200 and 201 name each other as parent (a loop), 202 is a child of 201. Computer 3:
-- 300 bash -> 301 myXtool. Alarm 1 was raised by event 5 of process 101, alarm 2 by event 12.
INSERT INTO clients (groupId, removed) VALUES (1, 0), (2, 0), (3, 1);
INSERT INTO modules (moduleId) VALUES (500), (501), (502), (503), (504);
INSERT INTO modules_file VALUES (600, 'launchd'), (601, 'bash'), (602, 'curl'), (603, 'my_tool'),
  (604, 'myXtool');
INSERT INTO processes (processId, clientId, parentId, moduleId, fileId) VALUES
  (100, 1, NULL, 500, 600), (101, 1, 100, 501, 601),
  (102, 1, 101, 502, 602), (103, 1, 101, 501, 601), (200, 2, 201, 503, 603),
  (201, 2, 200, 503, 603), (202, 2, 201, 502, 602), (300, 3, NULL, 501, 601),
  (301, 3, 300, 504, 604);
INSERT INTO directories VALUES (1, 'Users/a/'), (2, 'tmp/'), (3, 'example.com/');
INSERT INTO files VALUES (1, 'report.txt'), (2, '100%.txt'), (3, 'index.html');
INSERT INTO events (eventId, timestamp, client, opcode, process, mountpoint, dirId, fileId) VALUES
  (1, '2024-01-01 10:00:01', 1, 1, 100, NULL, NULL, NULL),
  (2, '2024-01-01 10:00:02', 1, 1, 101, NULL, NULL, NULL),
  (3, '2024-01-01 10:00:03', 1, 25, 101, 64, 1, 1),
  (4, '2024-01-01 10:00:04', 1, 21, 101, 64, 2, 2),
  (5, '2024-01-01 10:00:05', 1, 32, 101, NULL, NULL, NULL),
  (6, '2024-01-01 10:00:06', 1, 1, 102, NULL, NULL, NULL),
  (7, '2024-01-01 10:00:07', 1, 25, 102, 64, 2, 1),
  (8, '2024-01-01 10:00:08', 1, 48, 102, NULL, 3, 3),
  (9, '2024-01-01 10:00:09', 1, 25, 101, 64, 1, 2),
  (10, '2024-01-01 10:00:10', 1, 54, 103, NULL, NULL, NULL),
  (11, '2024-01-01 10:00:11', 2, 1, 200, NULL, NULL, NULL),
  (12, '2024-01-01 10:00:12', 2, 25, 200, 64, 2, 1),
  (13, '2024-01-01 10:00:13', 2, 1, 201, NULL, NULL, NULL),
  (14, '2024-01-01 10:00:14', 2, 21, 202, 64, 1, 1),
  (15, '2024-01-01 10:00:15', 2, 54, 201, NULL, NULL, NULL),
  (16, '2024-01-02 09:00:00', 3, 1, 300, NULL, NULL, NULL),
  (17, '2024-01-02 09:30:00', 3, 25, 300, 64, 1, 1),
  (18, '2024-01-02 23:59:59', 3, 54, 301, NULL, NULL, NULL),
  (19, '2024-01-03 00:00:00', 1, 32, 101, NULL, NULL, NULL),
  (20, '2024-01-03 00:00:01', 1, 2, 101, NULL, NULL, NULL);
INSERT INTO alarms (alarmId, eventId, process, groupId) VALUES (1, 5, 101, 1), (2, 12, 200, 2);
INSERT INTO background_task_search_access VALUES (7, 2);
