#include "server/records/ModuleFamilyRecords.h"

#include "server/records/RecordJson.h"

namespace da {

using record_json::writeMember;

bool operator==(const Module& a, const Module& b) {
    bool same = true;
#define NORVS_MODULE_MEMBER(name, ...) NORVS_SAME_RECORD_MEMBER(Module, __VA_ARGS__)
#include "server/records/ModuleRecords.def"
    return same;
}

ISerializer& operator<<(ISerializer& serializer, const ModuleMetadata& record) {
    serializer.beginObject();
#define NORVS_MODULE_METADATA_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/ModuleRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ModuleCachedData& record) {
    serializer.beginObject();
#define NORVS_MODULE_CACHED_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/ModuleRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const Module& record) {
    serializer.beginObject();
#define NORVS_MODULE_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/ModuleRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ModuleFlags& record) {
    serializer.beginObject();
    writeMember(serializer, "fakeHash", record.fakeHash);
    writeMember(serializer, "system", record.system);
    writeMember(serializer, "safe", record.safe);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const OriginEmail& record) {
    serializer.beginObject();
    writeMember(serializer, "sender", record.sender);
    writeMember(serializer, "receiver", record.receiver);
    writeMember(serializer, "subject", record.subject);
    writeMember(serializer, "received", record.received);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const OriginExecutable& record) {
    serializer.beginObject();
    record.moduleHash.toJson(serializer);
    writeMember(serializer, "moduleId", record.moduleId);
    writeMember(serializer, "name", record.name);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ModuleOrigins& record) {
    serializer.beginObject();
    writeMember(serializer, "originUrls", record.originUrls);
    writeMember(serializer, "originEmails", record.originEmails);
    writeMember(serializer, "originExecutables", record.originExecutables);
    writeMember(serializer, "droppedExecutables", record.droppedExecutables);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ModulesByPopularity& record) {
    serializer.beginObject();
    writeMember(serializer, "networkPopularity", record.networkPopularity);
    writeMember(serializer, "nimbraPopularity", record.nimbraPopularity);
    writeMember(serializer, "count", record.count);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ModuleGroupStatistics& record) {
    serializer.beginObject();
    writeMember(serializer, "moduleId", record.moduleId);
    writeMember(serializer, "groupId", record.groupId);
    writeMember(serializer, "signType", record.signType);
    writeMember(serializer, "fileName", record.fileName);
    writeMember(serializer, "signer", record.signer);
    writeMember(serializer, "sha1Hash", record.sha1Hash);
    writeMember(serializer, "sha256Hash", record.sha256Hash);
    writeMember(serializer, "targets", record.targets);
    writeMember(serializer, "filesystemEvents", record.filesystemEvents);
    writeMember(serializer, "tcpEvents", record.tcpEvents);
    writeMember(serializer, "registryEvents", record.registryEvents);
    writeMember(serializer, "httpEvents", record.httpEvents);
    writeMember(serializer, "dnsEvents", record.dnsEvents);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const MountPointPath& record) {
    serializer.beginObject();
    writeMember(serializer, "mountPoint", record.mountPoint);
    writeMember(serializer, "path", record.path);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const BanHashInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "sha1", record.sha1);
    writeMember(serializer, "sha256", record.sha256);
    writeMember(serializer, "blocked", record.blocked);
    writeMember(serializer, "shouldClean", record.shouldClean);
    serializer.endObject();
    return serializer;
}

}  // namespace da
