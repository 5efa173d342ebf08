-- The functions that rules converted to SQL call over the stored events. Each answers as the
-- agent's property of the same rule does, so that one rule selects the same events on the
-- server as it matches on the agent.

DELIMITER //

-- A file name without its extension: the text before the last dot in front of the stream
-- name (":name"), the whole name when that part has no dot or ends with it.
CREATE FUNCTION fnRemoveFileExtension(inName VARCHAR(1024) CHARACTER SET utf8mb4)
  RETURNS VARCHAR(1024) CHARACTER SET utf8mb4
  DETERMINISTIC NO SQL
BEGIN
  DECLARE beforeStream VARCHAR(1024) CHARACTER SET utf8mb4 DEFAULT SUBSTRING_INDEX(inName, ':', 1);
  DECLARE fromEnd INT DEFAULT LOCATE('.', REVERSE(beforeStream));
  IF fromEnd <= 1 THEN
    RETURN inName;
  END IF;
  RETURN LEFT(inName, CHAR_LENGTH(beforeStream) - fromEnd);
END //

-- 1 when the address text and the pattern address text are IPv6 addresses that agree in the
-- bits of the 16-byte mask, else 0; a text that is no IPv6 address (an IPv4 one included)
-- never agrees.
CREATE FUNCTION fnCompareIPv6(inAddress VARCHAR(64), inPattern VARCHAR(64), inMask BINARY(16))
  RETURNS INT
  DETERMINISTIC NO SQL
BEGIN
  DECLARE address VARBINARY(16) DEFAULT INET6_ATON(inAddress);
  DECLARE pattern VARBINARY(16) DEFAULT INET6_ATON(inPattern);
  IF address IS NULL OR pattern IS NULL OR LENGTH(address) <> 16 OR LENGTH(pattern) <> 16
     OR inMask IS NULL OR LENGTH(inMask) <> 16 THEN
    RETURN 0;
  END IF;
  RETURN (CAST(CONV(HEX(LEFT(address, 8)), 16, 10) AS UNSIGNED) &
          CAST(CONV(HEX(LEFT(inMask, 8)), 16, 10) AS UNSIGNED)) =
         (CAST(CONV(HEX(LEFT(pattern, 8)), 16, 10) AS UNSIGNED) &
          CAST(CONV(HEX(LEFT(inMask, 8)), 16, 10) AS UNSIGNED))
     AND (CAST(CONV(HEX(RIGHT(address, 8)), 16, 10) AS UNSIGNED) &
          CAST(CONV(HEX(RIGHT(inMask, 8)), 16, 10) AS UNSIGNED)) =
         (CAST(CONV(HEX(RIGHT(pattern, 8)), 16, 10) AS UNSIGNED) &
          CAST(CONV(HEX(RIGHT(inMask, 8)), 16, 10) AS UNSIGNED));
END //

-- 1 when inAncestor is the computer group inGroup or one of the groups above it in
-- computer_groups, else 0. A loop in the tree ends the walk after as many steps as there are
-- groups.
CREATE FUNCTION fnIsGroupInHierarchy(inGroup INT, inAncestor INT)
  RETURNS INT
  READS SQL DATA
BEGIN
  DECLARE current INT DEFAULT inGroup;
  DECLARE steps INT DEFAULT (SELECT COUNT(*) FROM computer_groups);
  WHILE current IS NOT NULL AND steps >= 0 DO
    IF current = inAncestor THEN
      RETURN 1;
    END IF;
    SET current = (SELECT parentId FROM computer_groups WHERE groupId = current);
    SET steps = steps - 1;
  END WHILE;
  RETURN 0;
END //

-- The whole script a script-scan event carried, its fragments joined in their order; empty
-- when it has none. Joined one by one rather than by GROUP_CONCAT, whose result the session's
-- group_concat_max_len would cut short.
CREATE FUNCTION fnGetAmsiScript(inEventId BIGINT)
  RETURNS MEDIUMTEXT CHARACTER SET utf8mb4
  READS SQL DATA
BEGIN
  DECLARE script MEDIUMTEXT CHARACTER SET utf8mb4 DEFAULT '';
  DECLARE piece MEDIUMTEXT CHARACTER SET utf8mb4;
  DECLARE done BOOLEAN DEFAULT FALSE;
  DECLARE pieces CURSOR FOR
    SELECT content FROM amsi_script_fragments WHERE eventId = inEventId ORDER BY fragment;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = TRUE;
  OPEN pieces;
  read_pieces: LOOP
    FETCH pieces INTO piece;
    IF done THEN
      LEAVE read_pieces;
    END IF;
    SET script = CONCAT(script, piece);
  END LOOP;
  CLOSE pieces;
  RETURN script;
END //

-- The length in characters of that script; 0 when it has no fragments.
CREATE FUNCTION fnGetAmsiScriptLength(inEventId BIGINT)
  RETURNS BIGINT
  READS SQL DATA
BEGIN
  RETURN (SELECT COALESCE(SUM(CHAR_LENGTH(content)), 0) FROM amsi_script_fragments
          WHERE eventId = inEventId);
END //

-- A module's cloud reputation on the agent's scale, from the rating and the status the service
-- gave (modules_metadata.cloudRating and cloudStatus): 1 for the blocked verdicts 128 and 129,
-- 9 for the clean verdict 1, otherwise 10 minus the rating (below 0 for a rating above 10);
-- NULL unless both are known.
CREATE FUNCTION fnCloudReputation(inRating INT UNSIGNED, inStatus INT)
  RETURNS INT
  DETERMINISTIC NO SQL
BEGIN
  IF inRating IS NULL OR inStatus IS NULL THEN
    RETURN NULL;
  END IF;
  IF inStatus = 128 OR inStatus = 129 THEN
    RETURN 1;
  END IF;
  IF inStatus = 1 THEN
    RETURN 9;
  END IF;
  RETURN 10 - CAST(inRating AS SIGNED);
END //

DELIMITER ;
