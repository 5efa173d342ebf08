-- The stored events of the agents and the records they point to. One row per event; its
-- operation code (opcode) says what kind of event it is. A file event's path is its mount point,
-- directory and file name joined; an HTTP event keeps its URL in the directory and file parts.
-- A mount point column, here and in the tables beside events, holds the path's known-path id
-- itself: the writer stores it so, and the reader takes it as it is. mount_points names every
-- known folder under its id, as the text of a path below it begins: the folder's token and the
-- separator of its family (ETWMonitorCommon/events/path/Path.cpp; each id once, by its first
-- token). The root ids 0, 64 and 256 name no folder: their paths are whole.
CREATE TABLE clients (
  groupId INT NOT NULL PRIMARY KEY,
  removed TINYINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE modules (
  moduleId BIGINT NOT NULL PRIMARY KEY,
  sha1 BINARY(20) NULL,
  sha256 BINARY(32) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE modules_file (
  mfId BIGINT NOT NULL PRIMARY KEY,
  mfName VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A process's parent is another row of the table (NULL for none).
CREATE TABLE processes (
  processId BIGINT NOT NULL PRIMARY KEY,
  clientId INT NULL,
  parentId BIGINT NULL,
  moduleId BIGINT NULL,
  fileId BIGINT NULL,
  KEY processes_parent (parentId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE mount_points (
  mountpointId BIGINT NOT NULL PRIMARY KEY,
  knownPathId INT NOT NULL DEFAULT 0,
  mountpointname VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO mount_points (mountpointId, knownPathId, mountpointname) VALUES
  (0, 0, ''), (1, 1, '%SYSTEM%\\'), (2, 2, '%WINDIR%\\'), (3, 3, '%PROGRAMDATA%\\'),
  (4, 4, '%PROGRAMFILES%\\'), (5, 5, '%PROGRAMFILES(X86)%\\'), (6, 6, '%APPDATA%\\'),
  (7, 7, '%LOCALAPPDATA%\\'), (8, 8, '%HOME%\\'), (9, 9, '%TMP%\\'), (10, 10, 'HKCU\\'),
  (11, 11, 'HKLM\\'), (12, 12, '%RemovableDrive%\\'), (13, 13, '%RemoteDrive%\\'),
  (14, 14, '%CDROM%\\'), (15, 15, '%COMMONAPPDATA%\\'), (16, 16, '%COMMONDESKTOP%\\'),
  (17, 17, '%COMMONDOCUMENTS%\\'), (18, 18, '%COMMONPROGRAMS%\\'), (19, 19, '%COMMONSTARTMENU%\\'),
  (20, 20, '%COMMONSTARTUP%\\'), (21, 21, '%COMMONTEMPLATES%\\'), (22, 22, '%COMMONMUSIC%\\'),
  (23, 23, '%COMMONPICTURES%\\'), (24, 24, '%COMMONVIDEO%\\'), (25, 25, '%STARTMENU%\\'),
  (26, 26, '%STARTUP%\\'), (27, 27, '%DESKTOP%\\'), (28, 28, '%LOCALAPPDATALOW%\\'),
  (29, 29, '%CANARYFILE%\\'), (30, 30, '%PUBLIC%\\'), (64, 64, ''), (65, 65, '%APPLICATIONS%/'),
  (66, 66, '%COMMONSTARTUPADMIN%/'), (67, 67, '%COMMONSTARTUPOS%/'), (68, 68, '%DESKTOPMAC%/'),
  (69, 69, '%DOCUMENTSMAC%/'), (70, 70, '%DOWNLOADSMAC%/'), (71, 71, '%HOMEMAC%/'),
  (72, 72, '%LIBRARY%/'), (73, 73, '%LIBRARYAPPSUPPORT%/'), (74, 74, '%LIBRARYEXTENSIONS%/'),
  (75, 75, '%LIBRARYKEYCHAINS%/'), (76, 76, '%LIBRARYPREFERENCES%/'), (77, 77, '%VOLUMES%/'),
  (78, 78, '%MOVIES%/'), (79, 79, '%MUSICMAC%/'), (80, 80, '%NET%/'), (81, 81, '%PICTURESMAC%/'),
  (82, 82, '%PROCSTARTBOOTBYADMIN%/'), (83, 83, '%PROCSTARTBOOTBYOS%/'),
  (84, 84, '%PROCSTARTUSERBYADMIN%/'), (85, 85, '%PROCSTARTUSERBYOS%/'),
  (86, 86, '%PROCSTARTUSERBYUSER%/'), (87, 87, '%PUBLIC%/'), (88, 88, '%SYSTEMLIBRARY%/'),
  (89, 89, '%SYSTEMLIBRARYEXTENSIONS%/'), (90, 90, '%SYSTEMLIBRARYPREFERENCES%/'),
  (91, 91, '%TMPMAC%/'), (92, 92, '%TMPDIRVAR%/'), (93, 93, '%TMPLIBRARY/'),
  (94, 94, '%TMPLOCALLIBRARY%/'), (95, 95, '%TMPPRIVATE%/'), (96, 96, '%USERLIBRARY%/'),
  (97, 97, '%USERLIBRARYAPPSUPPORT%/'), (98, 98, '%USERLIBRARYKEYCHAINS%/'),
  (99, 99, '%USERLIBRARYPREFERENCES%/'), (100, 100, '%USERSMAC%/'), (101, 101, '%USERSSHARED%/'),
  (256, 256, ''), (257, 257, '%DESKTOPLINUX%/'), (258, 258, '%DOCUMENTSLINUX%/'),
  (259, 259, '%DOWNLOADSLINUX%/'), (260, 260, '%HOMELINUX%/'), (261, 261, '%VOLUMESLINUX%/'),
  (262, 262, '%TMPLINUX%/'), (263, 263, '%CRON%/'), (264, 264, '%CRONHOURLY%/'),
  (265, 265, '%CRONDAILY%/'), (266, 266, '%CRONWEEKLY%/'), (267, 267, '%ETCSYSTEMD%/'),
  (268, 268, '%LIBSYSTEMD%/'), (269, 269, '%USRLIBSYSTEMD%/'), (270, 270, '%RUNSYSTEMD%/');

CREATE TABLE directories (
  dirId BIGINT NOT NULL PRIMARY KEY,
  dirName VARCHAR(2048) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE files (
  fileId BIGINT NOT NULL PRIMARY KEY,
  fileName VARCHAR(1024) CHARACTER SET utf8mb4 NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- client is the computer's group id (clients.groupId); process and targetProcess are
-- processes.processId. smallValue and kindByte hold what an event kind stores beside its path.
CREATE TABLE events (
  eventId BIGINT NOT NULL PRIMARY KEY,
  timestamp DATETIME NOT NULL,
  client INT NOT NULL,
  opcode TINYINT UNSIGNED NOT NULL,
  process BIGINT NULL,
  targetProcess BIGINT NULL,
  smallValue INT UNSIGNED NOT NULL DEFAULT 0,
  kindByte INT NOT NULL DEFAULT 0,
  mountpoint BIGINT NULL,
  dirId BIGINT NULL,
  fileId BIGINT NULL,
  KEY process_complex_idx (process, eventId),
  KEY events_client (client),
  KEY events_timestamp (timestamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- An alarm raised by one event (eventId) of one process of one computer (groupId).
CREATE TABLE alarms (
  alarmId INT NOT NULL PRIMARY KEY,
  eventId BIGINT NOT NULL,
  process BIGINT NULL,
  groupId INT NOT NULL,
  KEY alarms_process (process, groupId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The computers (groupId) whose events a background search task may read.
CREATE TABLE background_task_search_access (
  bgts_taskId INT NOT NULL,
  bgts_groupId INT NOT NULL,
  PRIMARY KEY (bgts_taskId, bgts_groupId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
