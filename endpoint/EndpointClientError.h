#pragma once
// The errors of requests that the agent sends to the endpoint product. The product answers
// every request with a result code: 0 to 2999 mean success, 3000 and above a refusal or a
// failure, which becomes an AndvarError carrying that code. Failures of the connection
// itself are run-loop errors, not these.
//
// The category is a process-wide singleton; an AndvarError builds its text on the first
// what() and keeps it, so one error must not be read by two threads at once before that.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

// The category "AndvarErrorCategory"; codes it does not know read "ANDVAR_UNKNOWN".
const std::error_category& AndvarErrorCategory();

std::error_code makeAndvarErrorCode(int code);

// The common base of the errors of endpoint requests.
class EndpointClientError : public std::system_error {
public:
    using std::system_error::system_error;
};

// The product refused or failed a request; code() is (result code, AndvarErrorCategory).
class AndvarError : public EndpointClientError {
public:
    explicit AndvarError(int resultCode);

    // "Request to Norv Keystone/Antivirus failed. Error <message> (<code>)".
    const char* what() const noexcept override;

private:
    mutable std::optional<std::string> text_;
};

// Results from 3000 up are failures.
inline constexpr std::uint32_t kFirstEndpointFailureCode = 3000;
// What a reply without any status stands for.
inline constexpr std::uint32_t kEndpointInvalidParameterCode = 7010;

// No status throws AndvarError(7010); a failing status throws AndvarError(status).
void requireSuccess(std::optional<std::uint32_t> status);

// Throws AndvarError(code) for a failing code.
void throwIfError(std::uint32_t code);
