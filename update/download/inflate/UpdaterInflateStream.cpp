#include "update/download/inflate/UpdaterInflateStream.h"

#include <algorithm>
#include <climits>

#include "libwardhook/tutils/CBuffer.h"
#include "update/engine/UpdaterResultCodes.h"

std::uint32_t InflateOpen(UpdaterInflateStream& stream, std::uint32_t mode, std::uint32_t* status) {
    InflateClose(stream);
    stream.zlib = z_stream{};
    stream.ended = false;
    std::uint32_t result = kInflateOpenFailed;
    if (mode == kInflateGzip || mode == kInflateZlib) {
        stream.valid = inflateInit2(&stream.zlib, mode == kInflateGzip ? 31 : 15) == Z_OK;
        if (stream.valid)
            result = updater_result::kSuccess;
    }
    if (status != nullptr)
        *status = result;
    return result;
}

void InflateClose(UpdaterInflateStream& stream) {
    if (stream.valid)
        inflateEnd(&stream.zlib);
    stream.valid = false;
}

std::uint32_t InflateBlock(UpdaterInflateStream& stream, const void* input, std::size_t length,
                           CBuffer& output) {
    if (!stream.valid)
        return updater_result::kBodyDecodeFailed;
    const auto* next = static_cast<const unsigned char*>(input);
    // zlib counts its input in 32 bits.
    do {
        const std::size_t piece = std::min<std::size_t>(length, UINT_MAX);
        stream.zlib.next_in = const_cast<unsigned char*>(next);
        stream.zlib.avail_in = static_cast<uInt>(piece);
        next += piece;
        length -= piece;
        for (;;) {
            stream.zlib.next_out = stream.block;
            stream.zlib.avail_out = sizeof stream.block;
            const int status = inflate(&stream.zlib, Z_NO_FLUSH);
            if (status == Z_NEED_DICT || status == Z_STREAM_ERROR || status == Z_DATA_ERROR ||
                status == Z_MEM_ERROR)
                return updater_result::kBodyDecodeFailed;
            if (status == Z_STREAM_END)
                stream.ended = true;
            const std::size_t produced = sizeof stream.block - stream.zlib.avail_out;
            if (produced == 0)
                break;
            if (output.AddToBuffer(stream.block, produced) < 0)
                return updater_result::kOutOfMemory;
            // A block left room only when zlib ran out of input or reached the stream's end.
            if (stream.zlib.avail_out != 0)
                break;
        }
    } while (length > 0 && !stream.ended);
    return updater_result::kSuccess;
}
