-- The alarms that the server's event writer stores, one row per alarm of any kind, and the
-- alarms timeline: how many alarms arrived per quarter hour since the configuration value
-- "alarms_timeline_start" (config_values).
--
-- An alarm row: its type and class, time and score; the process (processes.processId) that
-- raised it on the computer (groupId), that process's image module and UUID, the alarm's UUID,
-- whether it was reported and whether it was stored resolved (resolutionType 5: resolved by
-- the batch that raised it); for rule alarms the rule, its family, the triggering event
-- (eventId, 0 for other kinds), the extra key of a per-event rule and the writer's flags; for
-- detections the detection code (malware type, firewall event id, URL status), threat name,
-- detected object, the second process of exploits and crypto-blocker detections, the
-- scanner's trigger, action and object, the connection of a firewall detection and the URL of
-- a blocked address; the image hashes (the detected object's for malware). reservedNumber and
-- reservedFlag are written 0 by every kind. The cloud values of the image (cloudInfoSet when
-- any were attached) are set after the insert, or copied from the module's last alarm that
-- had them.
--
-- A rule raises one alarm per process and extra key (or, when it allows several, per
-- triggering event): the unique-alarm lookups find the earlier one, and a resolved earlier
-- alarm counts only when the new match came from an evaluated operation.
ALTER TABLE alarms
  MODIFY alarmId INT NOT NULL AUTO_INCREMENT,
  MODIFY eventId BIGINT NOT NULL DEFAULT 0,
  ADD COLUMN alarmType INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN alarmClass INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN alarmTime DATETIME NULL,
  ADD COLUMN score INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN moduleId BIGINT NOT NULL DEFAULT 0,
  ADD COLUMN processUuid BINARY(16) NULL,
  ADD COLUMN alarmUuid BINARY(16) NULL,
  ADD COLUMN reported TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN extraKey INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN resolved TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN resolutionType INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN ruleId INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN ruleFamily INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN detectionCode INT UNSIGNED NULL,
  ADD COLUMN threatName VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  ADD COLUMN objectPath VARCHAR(2048) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  ADD COLUMN secondProcess BIGINT NOT NULL DEFAULT -1,
  ADD COLUMN secondProcessUuid BINARY(16) NULL,
  ADD COLUMN hasSecondProcess TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN detectionTrigger INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN detectionAction INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN actionDeferred INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN protocol INT UNSIGNED NULL,
  ADD COLUMN firewallFlags INT UNSIGNED NULL,
  ADD COLUMN sourceAddress VARCHAR(64) NULL,
  ADD COLUMN sourcePort INT UNSIGNED NULL,
  ADD COLUMN destinationAddress VARCHAR(64) NULL,
  ADD COLUMN destinationPort INT UNSIGNED NULL,
  ADD COLUMN url VARCHAR(2048) CHARACTER SET utf8mb4 NULL,
  ADD COLUMN referer VARCHAR(2048) CHARACTER SET utf8mb4 NULL,
  ADD COLUMN sourceMac BIGINT UNSIGNED NULL,
  ADD COLUMN destinationMac BIGINT UNSIGNED NULL,
  ADD COLUMN arpMac BIGINT UNSIGNED NULL,
  ADD COLUMN arpMacEui64 TINYINT NULL,
  ADD COLUMN scannerId BIGINT UNSIGNED NULL,
  ADD COLUMN sha1 BINARY(20) NULL,
  ADD COLUMN sha256 BINARY(32) NULL,
  ADD COLUMN alarmFlags INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN flagValue INT UNSIGNED NULL,
  ADD COLUMN scannerObjectType INT UNSIGNED NULL,
  ADD COLUMN reservedNumber INT UNSIGNED NOT NULL DEFAULT 0,
  ADD COLUMN reservedFlag TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN cloudReputation INT NULL,
  ADD COLUMN cloudStatus INT UNSIGNED NULL,
  ADD COLUMN cloudVolume BIGINT UNSIGNED NULL,
  ADD COLUMN signType INT UNSIGNED NULL,
  ADD COLUMN signerName TEXT CHARACTER SET utf8mb4 NULL,
  ADD COLUMN cloudInfoSet TINYINT NOT NULL DEFAULT 0,
  ADD KEY alarms_uuid (alarmUuid),
  ADD KEY alarms_rule_process (ruleId, process),
  ADD KEY alarms_module (moduleId);

-- Alarms per quarter hour: bucket n counts the alarms of the n-th quarter hour since the
-- timeline's start, rule alarms and all others apart.
CREATE TABLE alarms_timeline (
  bucket INT UNSIGNED NOT NULL PRIMARY KEY,
  ruleAlarms BIGINT UNSIGNED NOT NULL DEFAULT 0,
  otherAlarms BIGINT UNSIGNED NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Stores one alarm with the writer's 45 values, in the parameter order of the generic alarm
-- insert, and gives one row: the new alarm's id and whether it was stored resolved.
DELIMITER //
CREATE PROCEDURE insert_generic_alarm(
  IN inAlarmType INT UNSIGNED,
  IN inAlarmClass INT UNSIGNED,
  IN inAlarmTime DATETIME,
  IN inScore INT UNSIGNED,
  IN inModuleId BIGINT,
  IN inProcess BIGINT,
  IN inProcessUuid VARBINARY(16),
  IN inAlarmUuid VARBINARY(16),
  IN inGroupId INT UNSIGNED,
  IN inReported TINYINT,
  IN inExtraKey INT UNSIGNED,
  IN inResolved TINYINT,
  IN inResolutionType INT UNSIGNED,
  IN inRuleId INT UNSIGNED,
  IN inRuleFamily INT UNSIGNED,
  IN inEventId BIGINT,
  IN inDetectionCode INT UNSIGNED,
  IN inThreatName VARCHAR(256),
  IN inObjectPath VARCHAR(2048),
  IN inSecondProcess BIGINT,
  IN inSecondProcessUuid VARBINARY(16),
  IN inHasSecondProcess TINYINT,
  IN inDetectionTrigger INT UNSIGNED,
  IN inDetectionAction INT UNSIGNED,
  IN inActionDeferred INT UNSIGNED,
  IN inProtocol INT UNSIGNED,
  IN inFirewallFlags INT UNSIGNED,
  IN inSourceAddress VARCHAR(64),
  IN inSourcePort INT UNSIGNED,
  IN inDestinationAddress VARCHAR(64),
  IN inDestinationPort INT UNSIGNED,
  IN inUrl VARCHAR(2048),
  IN inReferer VARCHAR(2048),
  IN inSourceMac BIGINT UNSIGNED,
  IN inDestinationMac BIGINT UNSIGNED,
  IN inArpMac BIGINT UNSIGNED,
  IN inArpMacEui64 TINYINT,
  IN inScannerId BIGINT UNSIGNED,
  IN inSha1 VARBINARY(20),
  IN inSha256 VARBINARY(32),
  IN inAlarmFlags INT UNSIGNED,
  IN inFlagValue INT UNSIGNED,
  IN inScannerObjectType INT UNSIGNED,
  IN inReservedNumber INT UNSIGNED,
  IN inReservedFlag TINYINT)
MODIFIES SQL DATA
BEGIN
  INSERT INTO alarms (
    alarmType, alarmClass, alarmTime, score, moduleId, process, processUuid, alarmUuid,
    groupId, reported, extraKey, resolved, resolutionType, ruleId, ruleFamily, eventId,
    detectionCode, threatName, objectPath, secondProcess, secondProcessUuid,
    hasSecondProcess, detectionTrigger, detectionAction, actionDeferred, protocol,
    firewallFlags, sourceAddress, sourcePort, destinationAddress, destinationPort, url,
    referer, sourceMac, destinationMac, arpMac, arpMacEui64, scannerId, sha1, sha256,
    alarmFlags, flagValue, scannerObjectType, reservedNumber, reservedFlag)
  VALUES (
    inAlarmType, inAlarmClass, inAlarmTime, inScore, inModuleId, inProcess, inProcessUuid,
    inAlarmUuid, inGroupId, inReported, inExtraKey, inResolved, inResolutionType, inRuleId,
    inRuleFamily, inEventId, inDetectionCode, inThreatName, inObjectPath, inSecondProcess,
    inSecondProcessUuid, inHasSecondProcess, inDetectionTrigger, inDetectionAction,
    inActionDeferred, inProtocol, inFirewallFlags, inSourceAddress, inSourcePort,
    inDestinationAddress, inDestinationPort, inUrl, inReferer, inSourceMac,
    inDestinationMac, inArpMac, inArpMacEui64, inScannerId, inSha1, inSha256, inAlarmFlags,
    inFlagValue, inScannerObjectType, inReservedNumber, inReservedFlag);
  SELECT LAST_INSERT_ID() AS alarmId, inResolved <> 0 AS resolved;
END //
DELIMITER ;
