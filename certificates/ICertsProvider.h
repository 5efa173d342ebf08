#pragma once
// A source of trusted CA certificates: opened once, then asked for one certificate after
// another until it has none left. Providers keep enumeration state and are used by one
// thread at a time.

#include "certificates/OpenSslPointers.h"

class IReporting;

class ICertsProvider {
public:
    virtual ~ICertsProvider() = default;
    // Starts an enumeration from the beginning; false (with the reason reported) when it
    // cannot, after which nextCertificate yields nothing.
    virtual bool open(IReporting* reporting) = 0;
    // The next certificate, owned by the caller, or null when there is none (also before
    // `open`). Entries that cannot be read are reported and skipped.
    virtual certificates::X509Ptr nextCertificate(IReporting* reporting) = 0;
};
