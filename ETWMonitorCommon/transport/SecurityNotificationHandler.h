#pragma once
// Who is told when a TLS context runs at security level 0, or when a certificate signed with
// SHA-1 is let through by the SHA-1 allowance of the security level.
//
// One handler serves the whole process; it starts as a handler that does nothing. The
// pointer is swapped and read under one mutex; the handler itself is called without it and
// must outlive its registration (set null to go back to the do-nothing handler before
// destroying it). Its operations run on the thread that configures a context or performs a
// handshake.

#include <string>

class SecurityNotificationHandler {
public:
    virtual ~SecurityNotificationHandler();
    virtual void onSecurityLevelZero() = 0;
    virtual void onSha1SignatureAlgorithmUsed(const std::string& certificateName) = 0;
};

class DummySecurityNotificationHandler final : public SecurityNotificationHandler {
public:
    void onSecurityLevelZero() override {}
    void onSha1SignatureAlgorithmUsed(const std::string&) override {}
};

// Null selects the process-wide do-nothing handler.
void setSecurityNotificationHandler(SecurityNotificationHandler* handler);
// The handler in place now; never null.
SecurityNotificationHandler* securityNotificationHandler();
