#pragma once
// Raw deflate (no zlib header or trailer, 32 KiB window, default level) of a sequence of
// chunks, handing every block of output to its consumer as soon as zlib produces it. Its
// output buffer never grows beyond 65,535 bytes, whatever the input. One thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

class IDeflatedDataConsumer;

class StreamDeflater {
public:
    explicit StreamDeflater(IDeflatedDataConsumer& owner);
    ~StreamDeflater();
    StreamDeflater(const StreamDeflater&) = delete;
    StreamDeflater& operator=(const StreamDeflater&) = delete;

    // Whether zlib accepted the set-up; a deflater that is not initialised compresses nothing.
    bool initialised() const { return initialised_; }
    int lastResult() const { return lastResult_; }

    // Starts a new, separate deflate stream: 0, or 5000 when zlib refuses.
    int reset();

    // Compresses the chunk; `finish` ends the deflate stream after it. Adds the number of
    // compressed bytes handed to the consumer to `produced`. 0, 5000 when zlib fails, or the
    // consumer's own non-zero result.
    int compress(const std::uint8_t* data, std::uint32_t length, bool finish,
                 std::uint64_t& produced);

private:
    struct Stream;

    IDeflatedDataConsumer& owner_;
    std::vector<std::uint8_t> output_;
    std::unique_ptr<Stream> stream_;
    int lastResult_ = 0;
    bool initialised_ = false;
    bool used_ = false;
};
