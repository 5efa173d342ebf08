#include "libwardhook/packets/HVReporter.h"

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

void HVReporter::deliver(const PacketPtr& packet) {
    if (!packet) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    send_to_hv(*packet);
}

}  // namespace macOS_hips
