#pragma once
// The CA certificates of one folder: DER files named *.der (any case). Certificates received
// by policy live in its "policy" subfolder and, while that holds at least one certificate
// file, replace the folder's own ones.
//
// The enumeration state is shared by copies of the position (readCertificates consumes the
// provider's own enumeration). storeCertificate and removePolicyCertificates work on the file
// system only and need no `open`. One thread at a time.

#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "certificates/ICertsProvider.h"

// One listed certificate file: its name without the extension and its bytes in Base64.
struct StoredCertificate {
    std::string name;
    std::string data;
};

class DirectoryStoreProvider final : public ICertsProvider {
public:
    explicit DirectoryStoreProvider(boost::filesystem::path directory);

    // Throws boost::filesystem::filesystem_error when the "policy" subfolder cannot be listed.
    bool open(IReporting* reporting) override;
    certificates::X509Ptr nextCertificate(IReporting* reporting) override;

    // Writes `data` as "policy"/<name>.der (the name's own extension replaced); an empty name
    // becomes the first 12 upper-case hex digits of the data's SHA-1. A name that is not one
    // file-name component (".", "..", or with "/" or NUL) is refused with invalid_argument and
    // nothing is written: a name from outside never leaves the subfolder, and a caller never
    // takes a file of another name for the one it asked for. The subfolder is made one level
    // only: the store folder must exist.
    std::error_code storeCertificate(const std::string& name, const std::string& data);
    // Removes the "policy" subfolder with its content; true also when there is none.
    bool removePolicyCertificates();
    // The certificate files from the current position on, unparsed. Throws
    // boost::filesystem::filesystem_error when advancing fails.
    std::vector<StoredCertificate> readCertificates(IReporting* reporting);

private:
    void skipToCertificate(IReporting* reporting);
    void advance(IReporting* reporting);

    const boost::filesystem::path directory_;
    boost::filesystem::directory_iterator position_;
};
