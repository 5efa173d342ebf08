#pragma once
// The resource catalogue: turns the decision tree's results into resource records. Each
// result's reference names a top-level section of the same manifest; a section's
// "application" object is read first, else its "collection" object. A reference that names
// neither still gives a record, at its defaults but for the result's severity, and logs
// "Unsupported resource type." at level 4. The catalogue chooses nothing: the update engine
// selects among the records. Nothing here throws but std::bad_alloc.

#include <string>
#include <vector>

#include "update/repository/PackageCondition.h"
#include "update/repository/RepositoryManifest.h"
#include "update/repository/ResourceInfo.h"

// Evaluates the tree on a copy of `conditions`, so that the tree's defaults never reach the
// caller's set, and resolves every result, in the results' order.
std::vector<ResourceInfo> evaluateManifest(const RepositoryManifest& manifest,
                                           const PackageCondition& conditions);
// One record per result, in order.
std::vector<ResourceInfo> resolveManifestResults(const RepositoryManifest& manifest,
                                                 const std::vector<ManifestResult>& results);
ResourceInfo parseManifestResource(const RepositoryManifest& manifest,
                                   const ManifestResult& result);
// The "version" text of the named section's application; empty when any part is missing.
std::string getApplicationVersion(const RepositoryManifest& manifest, const ManifestResult& result);
