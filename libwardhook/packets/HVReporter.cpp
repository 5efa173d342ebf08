#include "libwardhook/packets/HVReporter.h"

#include <algorithm>
#include <cstdint>

namespace macOS_hips {

HVReporter::HVReporter(PacketCallback callback, void* context, const AttributeWriter& writer)
    : callback_(callback), context_(context), writer_(writer) {}

void HVReporter::report_event(const EventVariant& event) {
    std::visit([this](const auto& e) { report(e); }, event);
}

void HVReporter::send_to_hv(const CRawPacket& packet) {
    if (callback_ == nullptr) {
        return;
    }
    const std::uint64_t length = packet.GetLength();
    callback_(length != 0 ? packet.GetData() : nullptr, length, context_);
}

void HVReporter::report_version(std::uint32_t first, std::uint32_t second) {
    deliver(build_version(first, second, writer_));
}

void HVReporter::report_dropped_events(std::uint64_t count) {
    deliver(build_dropped_events(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX)), writer_));
}

void HVReporter::deliver(const PacketPtr& packet) {
    if (!packet) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    send_to_hv(*packet);
}

}  // namespace macOS_hips
