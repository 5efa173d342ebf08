-- The targets of rules (by family id), exclusions, banned hashes and module safe flags live in
-- object_targets (005); finding the objects aimed at given targets reads it by target.
ALTER TABLE object_targets ADD KEY IF NOT EXISTS object_targets_by_target (objectType, targetId);
