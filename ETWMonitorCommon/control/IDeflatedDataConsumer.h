#pragma once
// Where a StreamDeflater hands its compressed output, block by block, in order.

#include <cstdint>

class IDeflatedDataConsumer {
public:
    // The block may be changed in place (the ZIP writer encrypts it there); it is valid only
    // during the call. A non-zero result stops the compression with that result.
    virtual int consume(std::uint8_t* data, std::uint32_t length) = 0;

protected:
    virtual ~IDeflatedDataConsumer() = default;
};
