-- The marks that rules put on a module within one process (suspicious: blocked with the process's
-- other suspicious modules). A table beside process_loaded_modules, which tests fill by position:
-- a mark may also arrive for a module whose loading was not stored.
CREATE TABLE process_module_marks (
  processId BIGINT NOT NULL,
  moduleId BIGINT NOT NULL,
  suspicious TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (processId, moduleId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
