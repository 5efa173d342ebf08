-- What an agent reports of its machine: the OS data and product versions on the client's row,
-- the OS version and name texts each stored once, and the network interfaces with their
-- addresses (dotted IPv4 and standard IPv6 text).

ALTER TABLE clients
  ADD COLUMN IF NOT EXISTS osFamily INT NULL,
  ADD COLUMN IF NOT EXISTS osArchitecture INT NULL,
  ADD COLUMN IF NOT EXISTS osIsServer TINYINT NULL,
  ADD COLUMN IF NOT EXISTS osVersionId INT NULL,
  ADD COLUMN IF NOT EXISTS osNameId INT NULL,
  ADD COLUMN IF NOT EXISTS pluginMajor INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS pluginMinor INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS pluginBuild INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS hipsVersionUser INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS hipsVersionKernel INT UNSIGNED NULL,
  ADD COLUMN IF NOT EXISTS hipsFirstSeen DATETIME NULL,
  ADD COLUMN IF NOT EXISTS scannerVersion INT UNSIGNED NULL;

CREATE TABLE os_descriptions (
  descriptionId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  kind INT NOT NULL DEFAULT 0,
  description VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  UNIQUE KEY os_descriptions_text (kind, description)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE client_interfaces (
  interfaceId INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  clientId INT NOT NULL,
  macAddress BIGINT NOT NULL,
  eui64 TINYINT NOT NULL DEFAULT 0,
  KEY client_interfaces_client (clientId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE interface_ipv4_addresses (
  interfaceId INT NOT NULL,
  address VARCHAR(15) NOT NULL,
  mask VARCHAR(15) NOT NULL,
  KEY interface_ipv4_addresses_interface (interfaceId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE interface_ipv6_addresses (
  interfaceId INT NOT NULL,
  address VARCHAR(45) NOT NULL,
  KEY interface_ipv6_addresses_interface (interfaceId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The id of an OS description text, the text stored first when it is new.
DELIMITER //
CREATE PROCEDURE insert_and_get_os_description_id(IN inDescription VARCHAR(255),
                                                  IN inKind INT)
BEGIN
  INSERT IGNORE INTO os_descriptions (kind, description) VALUES (inKind, inDescription);
  SELECT descriptionId FROM os_descriptions
    WHERE kind = inKind AND description = inDescription;
END //
DELIMITER ;
