#pragma once
// The role of the running process. It selects the configuration section and the
// names of files and folders; every value other than Agent and Server behaves as
// Other, so a kind read from outside needs no range check.

#include <cstdint>
#include <string>

enum class ApplicationKind : int32_t {
    Agent = 0,
    Server = 1,
    Other = 2,
};

// "Agent" for 0, "Server" for 1, "Other" for any other value.
std::string applicationKindName(ApplicationKind kind);
