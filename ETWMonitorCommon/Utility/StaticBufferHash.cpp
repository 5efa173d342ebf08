#include "ETWMonitorCommon/Utility/StaticBufferHash.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"

template <class Buffer>
Hash<Buffer> Hash<Buffer>::fromJson(const JsonValue* value) {
    if (value == nullptr || value->isNull()) {
        return {};
    }
    const std::string text = value->asString();
    if (text.empty()) {
        return {};
    }
    // The buffer holds exactly N bytes: a shorter text would leave a hash that merely
    // looks valid, a longer one would not fit.
    if (text.size() != 2 * Buffer::size()) {
        throw JsonParserError(value->line(),
                              fmt::format("The hash text must hold exactly {} hexadecimal digits",
                                          2 * Buffer::size()));
    }
    const std::string bytes = utils::fromHex(text.data(), text.size());
    Buffer buffer;
    std::memcpy(buffer.data(), bytes.data(), Buffer::size());
    return Hash(buffer);
}

template class Hash<StaticBufferHash<20>>;
template class Hash<StaticBufferHash<32>>;
