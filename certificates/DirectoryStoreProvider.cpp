#include "certificates/DirectoryStoreProvider.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <locale>

#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ErrorUtils.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "certificates/QuotedPath.h"

namespace bfs = boost::filesystem;

namespace {

bool isCertificateFile(const bfs::path& path) {
    return boost::algorithm::iequals(path.filename().extension().string(), ".der", std::locale());
}

bool folderHasCertificateFile(const bfs::path& folder) {
    for (bfs::directory_iterator it(folder), end; it != end; ++it) {
        if (isCertificateFile(it->path())) {
            return true;
        }
    }
    return false;
}

bool isOneNameComponent(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string sha1NameOf(const std::string& data) {
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, data.data(), data.size());
    sha1_final(&context);
    return utils::toHex(sha1_digest(&context), 20, false, 0).substr(0, 12);
}

}  // namespace

DirectoryStoreProvider::DirectoryStoreProvider(bfs::path directory)
    : directory_(std::move(directory)) {}

bool DirectoryStoreProvider::open(IReporting* reporting) {
    const bfs::path policy = directory_ / "policy";
    bfs::path folder = directory_;
    if (bfs::exists(policy) && folderHasCertificateFile(policy)) {
        folder = policy;
    }
    boost::system::error_code error;
    if (!bfs::exists(folder, error)) {
        bfs::create_directories(folder, error);
        if (error) {
            logFormatted(reporting, error, ReportingLevelError,
                         "Failed to ensure existence of directory: {}", quotedPath(folder));
            return false;
        }
    }
    position_ = bfs::directory_iterator(folder, error);
    if (error) {
        position_ = bfs::directory_iterator();
        logFormatted(reporting, error, ReportingLevelError,
                     "Failed to initialize iteration in directory: {}", quotedPath(folder));
        return false;
    }
    skipToCertificate(reporting);
    return true;
}

void DirectoryStoreProvider::advance(IReporting* reporting) {
    boost::system::error_code error;
    position_.increment(error);
    if (error) {
        position_ = bfs::directory_iterator();
        logFormatted(reporting, error, ReportingLevelError, "Failed to iterate directory: {}",
                     quotedPath(directory_));
    }
}

void DirectoryStoreProvider::skipToCertificate(IReporting* reporting) {
    while (position_ != bfs::directory_iterator() && !isCertificateFile(position_->path())) {
        advance(reporting);
    }
}

certificates::X509Ptr DirectoryStoreProvider::nextCertificate(IReporting* reporting) {
    while (position_ != bfs::directory_iterator()) {
        certificates::BioPtr bio(BIO_new(BIO_s_file()));
        if (!bio) {
            logFormatted(reporting, utils::makeSslError(), ReportingLevelError,
                         "Failed create OpenSSL BIO");
            return nullptr;
        }
        const bfs::path path = position_->path();
        if (BIO_read_filename(bio.get(), path.c_str()) <= 0) {
            logFormatted(reporting, utils::makeSslError(), ReportingLevelError,
                         "Failed open cert file: {}", quotedPath(path));
            advance(reporting);
            skipToCertificate(reporting);
            continue;
        }
        certificates::X509Ptr certificate(d2i_X509_bio(bio.get(), nullptr));
        advance(reporting);
        skipToCertificate(reporting);
        if (!certificate) {
            logFormatted(reporting, utils::makeSslError(), ReportingLevelError,
                         "Failed read or convert data from cert file: {}", quotedPath(path));
            continue;
        }
        return certificate;
    }
    return nullptr;
}

std::error_code DirectoryStoreProvider::storeCertificate(const std::string& name,
                                                         const std::string& data) {
    if (!isOneNameComponent(name)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    const bfs::path policy = directory_ / "policy";
    boost::system::error_code error;
    if (!bfs::exists(policy, error)) {
        bfs::create_directory(policy, error);
        if (error) {
            return std::error_code(error.value(), std::generic_category());
        }
    }
    bfs::path file = policy / (name.empty() ? sha1NameOf(data) : name);
    file.replace_extension(".der");
    errno = 0;
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (out.fail()) {
        // A stream may fail without the system having set errno; it still failed.
        return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    }
    return {};
}

bool DirectoryStoreProvider::removePolicyCertificates() {
    boost::system::error_code error;
    bfs::remove_all(directory_ / "policy", error);
    return !error;
}

std::vector<StoredCertificate> DirectoryStoreProvider::readCertificates(IReporting* reporting) {
    std::vector<StoredCertificate> stored;
    // The copy shares the enumeration; once it has run to the end (or failed), the provider's
    // own position is spent too and must not be used again.
    bfs::directory_iterator it = position_;
    position_ = bfs::directory_iterator();
    for (const bfs::directory_iterator end; it != end; ++it) {
        const bfs::path path = it->path();
        if (!isCertificateFile(path)) {
            continue;
        }
        std::ifstream in(path.string(), std::ios::binary);
        if (!in) {
            logFormatted(reporting, ReportingLevelDebug,
                         "Failed reading certificate authority file {}", quotedPath(path));
            continue;
        }
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        stored.push_back(
            {path.stem().string(), base64::encode(content.data(), content.size(), true)});
    }
    return stored;
}
