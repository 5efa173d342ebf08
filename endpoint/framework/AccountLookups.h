#pragma once
// Users and groups by name and id through the system's reentrant lookups. Each returns 0, or
// -1 when the entry does not exist, the lookup fails or a required out parameter is null
// (the out values are then left as they were). No state; any thread.

#include <sys/types.h>

#include <string>
#include <vector>

int groupIdByName(const char* groupName, gid_t* gid);
// `gid` may be null.
int userIdsByName(const char* userName, uid_t* uid, gid_t* gid);
int groupNameById(gid_t gid, std::string* name);
int userNameById(uid_t uid, std::string* name);
int userHomeById(uid_t uid, std::string* home);
// Appends the group's members in order.
int groupMemberNames(const char* groupName, std::vector<std::string>* names);
