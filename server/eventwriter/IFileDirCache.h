#pragma once
// The server's cache of file-name and directory tokens, which whoever builds the server event
// writer may supply: event saving asks it before it asks the database. The writer only reads
// it, from the thread of its flush.

#include <cstdint>
#include <string_view>

class IFileDirCache {
public:
    struct Token {
        bool found = false;
        std::int64_t id = -1;
    };

    virtual ~IFileDirCache() = default;
    virtual Token findFile(std::wstring_view fileName) = 0;
    virtual Token findDirectory(std::wstring_view directory) = 0;
};
