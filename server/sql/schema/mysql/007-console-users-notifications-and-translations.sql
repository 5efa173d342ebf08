-- The management console's users as the management server names them, with the node and flag
-- it reports. A nil user uuid is stored as NULL; `userKey` gives NULL one key of its own, so
-- that the insert-or-update statements find the row of the nil user like any other.
CREATE TABLE zoa_users (
  userUuid BINARY(16) NULL,
  userKey BINARY(16) AS (COALESCE(userUuid, 0x00000000000000000000000000000000)) PERSISTENT,
  name VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL,
  nodeUuid BINARY(16) NULL,
  flag INT NULL,
  UNIQUE KEY zoa_users_user (userKey),
  KEY zoa_users_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Named sections of the console users' settings and presets.
CREATE TABLE setting_sections (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  UNIQUE KEY setting_sections_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One setting value per user and section.
CREATE TABLE user_settings (
  userUuid BINARY(16) NULL,
  userKey BINARY(16) AS (COALESCE(userUuid, 0x00000000000000000000000000000000)) PERSISTENT,
  sectionId INT NOT NULL,
  value MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  UNIQUE KEY user_settings_user_section (userKey, sectionId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Named presets per user and section.
CREATE TABLE user_presets (
  userUuid BINARY(16) NULL,
  userKey BINARY(16) AS (COALESCE(userUuid, 0x00000000000000000000000000000000)) PERSISTENT,
  sectionId INT NOT NULL,
  name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  data MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  UNIQUE KEY user_presets_user_section_name (userKey, sectionId, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The console's server texts by translation resource id, one row per language.
CREATE TABLE translation_resources (
  resourceId BIGINT NOT NULL,
  language TINYINT UNSIGNED NOT NULL,
  text TEXT CHARACTER SET utf8mb4 NOT NULL,
  PRIMARY KEY (resourceId, language)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The console's external search pages: labelled links per search kind, in an order.
CREATE TABLE search_pages (
  searchPageId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  searchType INT NOT NULL,
  pageOrder INT NOT NULL,
  label VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL,
  link TEXT CHARACTER SET utf8mb4 NOT NULL,
  KEY search_pages_type (searchType, pageOrder)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Comments of console users on database objects; a nil author is stored as NULL.
CREATE TABLE comments (
  commentId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  objectId BIGINT NOT NULL,
  objectType INT NOT NULL,
  authorUuid BINARY(16) NULL,
  value MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  creationTime DATETIME NOT NULL,
  lastEditTime DATETIME NOT NULL,
  KEY comments_object (objectType, objectId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Errors that computers reported, newest last.
CREATE TABLE client_errors (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  computerId INT NOT NULL,
  computerName VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  message TEXT CHARACTER SET utf8mb4 NOT NULL,
  timestamp DATETIME NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Single measurements of the server's performance by kind.
CREATE TABLE server_performance_statistics (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  kind INT NOT NULL,
  value BIGINT UNSIGNED NOT NULL,
  time DATETIME NOT NULL,
  KEY server_performance_statistics_kind (kind, time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The server's performance counter snapshot: one row, made with the database.
CREATE TABLE server_performance_info (
  id TINYINT NOT NULL PRIMARY KEY,
  updated DATETIME NULL,
  c0 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c1 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c2 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c3 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c4 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c5 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c6 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c7 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c8 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c9 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c10 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c11 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c12 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c13 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c14 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c15 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c16 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c17 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c18 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c19 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c20 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c21 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c22 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c23 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c24 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c25 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c26 BIGINT UNSIGNED NOT NULL DEFAULT 0,
  c27 BIGINT UNSIGNED NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO server_performance_info (id) VALUES (1);

-- The management server's alerts, each text by its translation resource id.
CREATE TABLE alerts (
  id BIGINT NOT NULL PRIMARY KEY,
  groupValue INT NOT NULL,
  kind INT NOT NULL,
  time DATETIME NULL,
  resource1 BIGINT NOT NULL,
  resource2 BIGINT NOT NULL,
  resource3 BIGINT NOT NULL,
  resource4 BIGINT NOT NULL,
  resource5 BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The names of a console view's coded columns per language (filled outside the system,
-- README.md).
CREATE TABLE columns_filters (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  category INT NOT NULL,
  language INT NOT NULL,
  columnId INT NOT NULL,
  text VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL,
  KEY columns_filters_category (category, language)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Console requests that took too long.
CREATE TABLE slow_requests (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userUuid BINARY(16) NULL,
  request TEXT CHARACTER SET utf8mb4 NOT NULL,
  parameters TEXT CHARACTER SET utf8mb4 NOT NULL,
  source TEXT CHARACTER SET utf8mb4 NOT NULL,
  number INT NOT NULL,
  durationMs BIGINT NOT NULL,
  time DATETIME NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The console's notifications; state 0 is active. Each refers to its localised description.
CREATE TABLE notifications (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  type INT NOT NULL,
  object_id BIGINT NOT NULL DEFAULT 0,
  secondary_object_id BIGINT NOT NULL DEFAULT 0,
  tertiary_object_id BIGINT NOT NULL DEFAULT 0,
  additional_info VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  description_id INT NOT NULL DEFAULT 0,
  expiration DATETIME NULL,
  state INT NOT NULL DEFAULT 0,
  created DATETIME NOT NULL,
  updated DATETIME NULL,
  KEY notifications_type_state (type, state)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The notifications' descriptions, one text per description and language; the default
-- language's text identifies a description.
CREATE TABLE notification_descriptions (
  id INT NOT NULL AUTO_INCREMENT,
  language INT NOT NULL,
  text VARCHAR(400) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (id, language),
  KEY notification_descriptions_text (language, text(64))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The announcements that console users closed; nil uuids are stored as NULL.
CREATE TABLE closed_announcements (
  userUuid BINARY(16) NULL,
  userKey BINARY(16) AS (COALESCE(userUuid, 0x00000000000000000000000000000000)) PERSISTENT,
  publicId BINARY(16) NULL,
  publicKey BINARY(16) AS (COALESCE(publicId, 0x00000000000000000000000000000000)) PERSISTENT,
  UNIQUE KEY closed_announcements_user_public (userKey, publicKey)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
