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

// Every text of an exec-arguments token. The decoded token points to the first
// AUDIT_MAX_ARGS texts only, and its count may stop there too; the token's own bytes hold
// the count as written and every text, each ended by its NUL (checked when it was decoded),
// and the rest are read from there.
std::vector<std::string> execArguments(const tokenstr_t& token) {
    constexpr std::size_t kTextsStart = 1 + 4;  // the id and the count
    if (token.data == nullptr || token.len < kTextsStart) {
        return {};
    }
    const u_char* count = token.data + 1;
    const std::uint32_t written = (std::uint32_t{count[0]} << 24) |
                                  (std::uint32_t{count[1]} << 16) | (std::uint32_t{count[2]} << 8) |
                                  std::uint32_t{count[3]};
    const char* const end = reinterpret_cast<const char*>(token.data) + token.len;
    const char* at = reinterpret_cast<const char*>(token.data) + kTextsStart;
    // Each text takes at least its NUL.
    std::vector<std::string> texts;
    texts.reserve(std::min<std::size_t>(written, token.len - kTextsStart));
    const std::uint32_t pointed =
        std::min({written, token.tt.execarg.count, static_cast<std::uint32_t>(AUDIT_MAX_ARGS)});
    for (std::uint32_t i = 0; i < pointed; ++i) {
        const char* text = token.tt.execarg.text[i];
        texts.emplace_back(text);
        at = text + texts.back().size() + 1;
    }
    while (texts.size() < written && at < end) {
        const auto* nul =
            static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
        if (nul == nullptr) {
            break;
        }
        texts.emplace_back(at, nul);
        at = nul + 1;
    }
    return texts;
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
        case AUT_EXEC_ARGS:
            record.exec_args = execArguments(token);
            break;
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
