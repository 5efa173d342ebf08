#include "ETWMonitorCommon/control/StreamDeflater.h"

#include <zlib.h>

#include <algorithm>

#include "ETWMonitorCommon/control/IDeflatedDataConsumer.h"

namespace {
constexpr int kDeflateFailed = 5000;
constexpr uLong kDeflateOutputLimit = 65535;
}  // namespace

struct StreamDeflater::Stream {
    z_stream z{};
};

StreamDeflater::StreamDeflater(IDeflatedDataConsumer& owner)
    : owner_(owner), stream_(std::make_unique<Stream>()) {
    lastResult_ =
        deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    initialised_ = lastResult_ == Z_OK;
}

StreamDeflater::~StreamDeflater() {
    if (initialised_) {
        deflateEnd(&stream_->z);
    }
}

int StreamDeflater::reset() {
    if (!initialised_) {
        return kDeflateFailed;
    }
    if (used_) {
        lastResult_ = deflateReset(&stream_->z);
        if (lastResult_ != Z_OK) {
            return kDeflateFailed;
        }
        used_ = false;
    }
    return 0;
}

int StreamDeflater::compress(const std::uint8_t* data, std::uint32_t length, bool finish,
                             std::uint64_t& produced) {
    if (!initialised_) {
        return kDeflateFailed;
    }
    used_ = true;
    z_stream& z = stream_->z;
    output_.resize(std::min(deflateBound(&z, length), kDeflateOutputLimit));
    // zlib does not write through next_in; its interface only predates const.
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = length;
    for (;;) {
        z.next_out = output_.data();
        z.avail_out = static_cast<uInt>(output_.size());
        lastResult_ = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
        const auto made = static_cast<std::uint32_t>(output_.size() - z.avail_out);
        // Z_BUF_ERROR only says that this call could make no progress: the previous one
        // filled the buffer exactly and nothing was left to write.
        if (lastResult_ == Z_BUF_ERROR && made == 0 && z.avail_in == 0 && !finish) {
            lastResult_ = Z_OK;
            break;
        }
        if (lastResult_ != Z_OK && lastResult_ != Z_STREAM_END) {
            return kDeflateFailed;
        }
        if (made > 0) {
            if (const int consumed = owner_.consume(output_.data(), made); consumed != 0) {
                return consumed;
            }
            produced += made;
        }
        if (z.avail_out != 0) {
            break;
        }
    }
    return finish && lastResult_ != Z_STREAM_END ? kDeflateFailed : 0;
}
