#pragma once
// The data layer's interface over the server database, as far as the utility library
// calls it. Implementations answer from any thread.

#include <vector>

#include "server/WebConsoleUserEx.h"

namespace da {

class IDataAccess {
public:
    virtual ~IDataAccess() = default;

    // Replaces `users` with every web console user; false when they could not be read.
    virtual bool getWebConsoleUsers(std::vector<WebConsoleUserEx>* users) = 0;
};

}  // namespace da
