#pragma once
// Snapshots of volumes that the parser may read files from while they change. This platform
// has none, so nothing implements it and the agent keeps its handler empty; the parser takes
// no handler.

class IVolumeShadowCopyHandler {
public:
    virtual ~IVolumeShadowCopyHandler() = default;
};
