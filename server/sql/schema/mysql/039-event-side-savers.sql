-- Side data of single events written one row at a time: the texts that several events share
-- are stored once and named by id; each procedure inserts its text when it is new and answers
-- one row with the id. Texts are matched by their SHA-256, so that no collation folds two
-- different texts into one.

-- Script applications (kind 1), script names (kind 2) and script fragments (kind 3).
CREATE TABLE amsi_texts (
  textId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  kind TINYINT NOT NULL,
  textHash BINARY(32) NOT NULL,
  text MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  UNIQUE KEY amsi_texts_text (kind, textHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Command lines of WMI method calls, which are kept whole.
CREATE TABLE wmi_texts (
  textId BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  textHash BINARY(32) NOT NULL,
  text MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL,
  UNIQUE KEY wmi_texts_text (textHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The rows of wmi_strings and usb_interfaces keep their columns; the hash of each text is kept
-- beside them. Two writers storing one text at once may leave an unnamed row, never two ids.
ALTER TABLE wmi_strings MODIFY stringId BIGINT NOT NULL AUTO_INCREMENT;
ALTER TABLE usb_interfaces MODIFY interfaceId BIGINT NOT NULL AUTO_INCREMENT;

CREATE TABLE wmi_string_hashes (
  textHash BINARY(32) NOT NULL PRIMARY KEY,
  stringId BIGINT NOT NULL
) ENGINE=InnoDB;

CREATE TABLE usb_interface_hashes (
  textHash BINARY(32) NOT NULL PRIMARY KEY,
  interfaceId BIGINT NOT NULL
) ENGINE=InnoDB;

DELIMITER //
CREATE PROCEDURE insert_and_get_amsi_text(IN inText MEDIUMTEXT CHARACTER SET utf8mb4,
                                          IN inReserved INT, IN inKind INT)
BEGIN
  INSERT IGNORE INTO amsi_texts (kind, textHash, text)
    VALUES (inKind, UNHEX(SHA2(inText, 256)), inText);
  SELECT textId FROM amsi_texts WHERE kind = inKind AND textHash = UNHEX(SHA2(inText, 256));
END //

CREATE PROCEDURE insert_and_get_wmi_string_id(IN inText VARCHAR(1024) CHARACTER SET utf8mb4,
                                              IN inReserved INT)
BEGIN
  IF NOT EXISTS (SELECT 1 FROM wmi_string_hashes WHERE textHash = UNHEX(SHA2(inText, 256))) THEN
    INSERT INTO wmi_strings (text) VALUES (inText);
    INSERT IGNORE INTO wmi_string_hashes (textHash, stringId)
      VALUES (UNHEX(SHA2(inText, 256)), LAST_INSERT_ID());
  END IF;
  SELECT stringId FROM wmi_string_hashes WHERE textHash = UNHEX(SHA2(inText, 256));
END //

CREATE PROCEDURE insert_and_get_wmi_text_id(IN inText MEDIUMTEXT CHARACTER SET utf8mb4,
                                            IN inReserved INT)
BEGIN
  INSERT IGNORE INTO wmi_texts (textHash, text) VALUES (UNHEX(SHA2(inText, 256)), inText);
  SELECT textId FROM wmi_texts WHERE textHash = UNHEX(SHA2(inText, 256));
END //

-- The hash covers both texts with a separator that neither can hold.
CREATE PROCEDURE insert_and_get_usb_interface_id(IN inName VARCHAR(512) CHARACTER SET utf8mb4,
                                                 IN inPath VARCHAR(2048) CHARACTER SET utf8mb4,
                                                 IN inReserved INT)
BEGIN
  DECLARE hash BINARY(32) DEFAULT UNHEX(SHA2(CONCAT(inName, CHAR(0), inPath), 256));
  IF NOT EXISTS (SELECT 1 FROM usb_interface_hashes WHERE textHash = hash) THEN
    INSERT INTO usb_interfaces (name, path) VALUES (inName, inPath);
    INSERT IGNORE INTO usb_interface_hashes (textHash, interfaceId) VALUES (hash, LAST_INSERT_ID());
  END IF;
  SELECT interfaceId FROM usb_interface_hashes WHERE textHash = hash;
END //
DELIMITER ;

-- Names are stored with the length the writer allows them.
ALTER TABLE amsi_script_fragments MODIFY applicationName VARCHAR(768) CHARACTER SET utf8mb4 NULL;

-- Protocol names get their id from the table and are stored once, compared byte for byte.
ALTER TABLE protocols
  MODIFY protocolId INT NOT NULL AUTO_INCREMENT,
  MODIFY name VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  ADD UNIQUE KEY protocols_name (name);
