#include "ETWMonitorCommon/Utility/ErrorUtils.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <boost/asio/ssl/error.hpp>

namespace {

TEST(ErrorUtils, OldestOpenSslErrorElseErrno) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
    const unsigned long oldest = ERR_peek_error();
    const auto ssl = utils::makeSslError();
    EXPECT_EQ(ssl.code().category(), boost::asio::error::get_ssl_category());
    EXPECT_EQ(ssl.code().value(), static_cast<int>(oldest));
    EXPECT_NE(ERR_peek_error(), oldest);  // taken off the queue
    ERR_clear_error();

    errno = ENOENT;
    const auto system = utils::makeSslError();
    EXPECT_EQ(system.code().category(), boost::system::system_category());
    EXPECT_EQ(system.code().value(), ENOENT);
    EXPECT_EQ(utils::lastErrno(), ENOENT);

    EXPECT_NO_THROW(utils::throwSslErrorIf(false));
    EXPECT_THROW(utils::throwSslErrorIf(true), boost::system::system_error);
}

}  // namespace
