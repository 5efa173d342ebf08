#pragma once
// The update server's certificate check through the cached certificate trust lists.
//
// A TLS transport given a certificate folder (CHttpTransport::SetCertificateFolder) hands each
// server chain, during the handshake, first to UpdaterVerifySignature: the chain must build to
// a certificate that a trust list signed under the maker's roots names, and the server's host
// name must name its leaf. The lists are cached as files in "ctl" below the certificate
// folder and fetched below the transport's PKI base address, with the user agent, the proxy
// and the proxy credentials of the settings of the request that connects. When that check
// fails, the platform's chain verification decides (CHttpTransport::VerifyServerChain).
//
// Runs on the connecting thread inside the handshake; nothing is kept between calls but the
// cached files. Nothing throws or logs.

#include <cstdint>

class CHttpTransport;

// Results of the trust-list check besides those of VerifySignedData.
inline constexpr std::int32_t kServerCheckNoMemory = 12;
inline constexpr std::int32_t kServerCheckNothingToCheck = 21;

// Chain flags of the trust-list check, and the flags of the platform's verification of a
// chain the trust lists did not vouch for.
inline constexpr std::uint32_t kServerCheckChainFlags = 71;
inline constexpr std::uint32_t kServerCheckPlatformFlags = 251;

// The status a check writes before it has judged anything.
inline constexpr std::uint32_t kServerCheckStatusUnchecked = 32;

// 0 when `chain` (records of a 32-bit host-order length and that many DER bytes, the server's
// certificate first) is trusted through the trust lists for the transport's server host name;
// 21 without a certificate folder, 12 when the objects or stores could not be made, otherwise
// VerifySignedData's result. `status` (may be null) gets the chain's status bits.
std::int32_t UpdaterVerifySignature(CHttpTransport* transport, const void* chain,
                                    std::uint32_t length, std::uint32_t* status);
