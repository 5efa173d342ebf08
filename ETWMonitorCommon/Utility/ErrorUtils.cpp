/*
 * Turns the calling thread's pending OpenSSL or system error into an exception object, with the
 * OpenSSL queue taking precedence over errno.
 */
#include "ETWMonitorCommon/Utility/ErrorUtils.h"

#include <cerrno>

#include <openssl/err.h>
#include <boost/asio/ssl/error.hpp>

namespace utils {

boost::system::system_error makeSslError() {
    const unsigned long error = ERR_get_error();
    if (error != 0) {
        return boost::system::system_error(boost::system::error_code(
            static_cast<int>(error), boost::asio::error::get_ssl_category()));
    }
    // Tells the true cause only if no call since the failure has changed errno.
    return boost::system::system_error(
        boost::system::error_code(errno, boost::system::system_category()));
}

void throwSslErrorIf(bool condition) {
    if (condition) {
        throw makeSslError();
    }
}

int lastErrno() {
    return errno;
}

}  // namespace utils
