#pragma once
// What the query library's request and exchange sources share beyond the public header.

#include <cstddef>
#include <cstdint>

struct CloudQuery;

namespace cloud_query_internal {

// The header right in front of the payload: what goes on the wire.
const std::uint8_t* cloudRequestBytes(const CloudQuery& query, std::size_t* length);
std::uint16_t cloudPortOverride();
// The private server's key when set, else the service key; null when there is none.
const std::uint8_t* cloudVerificationKey();
bool cloudRequestToAlternate(std::int32_t kind);

}  // namespace cloud_query_internal
