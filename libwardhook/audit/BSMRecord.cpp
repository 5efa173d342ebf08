#include "libwardhook/audit/BSMRecord.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace macOS_hips {

AuRecord::AuRecord(u_char* bytes, std::uint64_t size) : data(bytes, &std::free), length(size) {}

AuRecord::AuRecord(const std::shared_ptr<u_char>& block, std::uint64_t offset, std::uint64_t size)
    : data(block, block.get() + offset), length(size) {}

TokenIterator AuRecord::begin() const {
    return TokenIterator(*this);
}

TokenIterator::TokenIterator(const AuRecord& record)
    : data(record.data), length(record.length), at_end(false) {
    fetch();
}

TokenIterator& TokenIterator::operator++() {
    if (!at_end) {
        fetch();
    }
    return *this;
}

void TokenIterator::fetch() {
    if (offset >= length || data == nullptr) {
        at_end = true;
        return;
    }
    const std::uint64_t left = std::min<std::uint64_t>(length - offset, INT32_MAX);
    if (au_fetch_tok(&token, data.get() + offset, static_cast<int>(left)) < 0) {
        at_end = true;
        return;
    }
    offset += token.len;
}

bool operator!=(const TokenIterator& left, const TokenIterator& right) {
    if (left.at_end && right.at_end) {
        return false;
    }
    return left.data != right.data || left.at_end != right.at_end || left.offset != right.offset;
}

namespace {

// The decoded token holds port and address in network order, as events keep them.
template <class Address>
Address socketAddress(const au_sockinet_ex32_t& socket) {
    Address address;
    std::memcpy(address.address.data(), socket.addr, address.address.size());
    address.port = socket.port;
    return address;
}

void apply(BSMRecord& record, const tokenstr_t& token) {
    switch (token.id) {
        case AUT_HEADER32: {
            const auto& header = token.tt.hdr32;
            record.event_type = header.e_type;
            record.timestamp =
                HighResolutionTimestamp{header.s, std::uint64_t{header.s} * kTicksPerSecond +
                                                      std::uint64_t{header.ms} * 10'000};
            break;
        }
        case AUT_PATH:
            record.paths.emplace_back(token.tt.path.path);
            break;
        case AUT_SUBJECT32:
            record.subject_pid = static_cast<int>(token.tt.subj32.pid);
            record.real_uid = token.tt.subj32.ruid;
            record.real_gid = token.tt.subj32.rgid;
            break;
        case AUT_RETURN32:
            record.return_value = static_cast<std::int32_t>(token.tt.ret32.ret);
            record.return_status = token.tt.ret32.status;
            break;
        case AUT_ARG32:
            record.arg_value = token.tt.arg32.val;
            break;
        case AUT_EXEC_ARGS: {
            // The token may count more texts than it points to.
            const auto count = std::min<std::uint32_t>(token.tt.execarg.count, AUDIT_MAX_ARGS);
            record.exec_args.emplace(token.tt.execarg.text, token.tt.execarg.text + count);
            break;
        }
        case AUT_PROCESS32_EX:
            record.target_pid = static_cast<int>(token.tt.proc32_ex.pid);
            break;
        case AUT_SOCKINET32:
            record.address = socketAddress<Ipv4Addr>(token.tt.sockinet_ex32);
            break;
        case AUT_SOCKINET128:
            record.address = socketAddress<Ipv6Addr>(token.tt.sockinet_ex32);
            break;
        default:
            break;
    }
}

}  // namespace

BSMRecord::BSMRecord(const AuRecord& record) {
    const TokenIterator end;
    for (TokenIterator token = record.begin(); token != end; ++token) {
        apply(*this, *token);
    }
}

}  // namespace macOS_hips
