#pragma once
// OpenSSL and system error codes as exceptions.
//
// The OpenSSL error queue and errno belong to the calling thread: build the error on
// the thread that saw the failure, before any other OpenSSL call.

#include <boost/system/system_error.hpp>

namespace utils {

// The oldest queued OpenSSL error (taken off the queue) in the TLS error category; with
// an empty queue, the current errno in the system category. Built, not thrown.
boost::system::system_error makeSslError();
// Throws makeSslError() when `condition` holds.
void throwSslErrorIf(bool condition);
int lastErrno();

}  // namespace utils
