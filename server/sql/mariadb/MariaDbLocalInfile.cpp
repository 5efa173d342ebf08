/*
 * Supplies the client library with the four callbacks that serve LOAD DATA LOCAL INFILE from one
 * permitted directory. The init callback checks and opens the requested file, the read callback
 * streams it, the error callback reports what went wrong and the end callback releases everything.
 * They share one heap-allocated state object, which also exists after a refused open so that the
 * reason can be fetched.
 */
#include "server/sql/mariadb/MariaDbLocalInfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace dbc::mariadb {

namespace {

constexpr int kLocalInfileRefused = 2068;  // CR_LOAD_DATA_LOCAL_INFILE_REJECTED

// State of one transfer, owned by the library's opaque pointer between infileInit and infileEnd. A
// negative `fd` means that no file was opened.
struct LocalInfile {
    int fd = -1;
    int errorCode = 0;
    std::string error;
};

// Resolves symbolic links, "." and ".."; empty when the path does not exist or cannot be resolved.
std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Opens `name` when it is a regular file directly inside `directory`; otherwise leaves an
// error in `infile`.
void openInside(LocalInfile& infile, const std::string& directory, const std::string& name) {
    const auto refuse = [&](const std::string& why) {
        infile.errorCode = kLocalInfileRefused;
        infile.error = fmt::format("LOAD DATA LOCAL INFILE of '{}' refused: {}", name, why);
    };
    // Splits the name at its last slash: "/bulk/a.csv" gives "/bulk" and "a.csv", "/a.csv" gives
    // "/" and "a.csv", and a bare "a.csv" has the working directory as its parent.
    const std::size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : name.substr(0, slash);
    const std::string allowed = realPathOf(directory);
    // Both directories are compared in resolved form, so other spellings of the same directory
    // match while a subdirectory does not. The test for an empty `allowed` must stay: two paths
    // that both fail to resolve would otherwise compare equal.
    if (base.empty() || base == "." || base == ".." || allowed.empty() ||
        realPathOf(parent) != allowed) {
        refuse("not a file of the bulk data directory");
        return;
    }
    const int dir = ::open(allowed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        refuse(std::strerror(errno));
        return;
    }
    // Opening the base name relative to the checked directory keeps the path from being walked
    // again. O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_NONBLOCK keeps the open
    // of a FIFO from waiting for a writer.
    const int fd = ::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Saved at once because close may overwrite errno.
    const int openError = errno;
    ::close(dir);
    if (fd < 0) {
        refuse(openError == ELOOP ? "a symbolic link" : std::strerror(openError));
        return;
    }
    // The type is read from the open descriptor rather than from the name, so it describes the
    // very file that will be sent.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        refuse("not a regular file");
        return;
    }
    infile.fd = fd;
}

// `state` is set on failure too, since infileError reads the reason from it and infileEnd frees
// it. A nonzero result reports the failure.
int infileInit(void** state, const char* name, void* directory) {
    auto infile = std::make_unique<LocalInfile>();
    openInside(*infile, *static_cast<const std::string*>(directory), name != nullptr ? name : "");
    const bool opened = infile->fd >= 0;
    *state = infile.release();
    return opened ? 0 : 1;
}

// Returns the number of bytes read, 0 at the end of the file and -1 on failure; a read interrupted
// by a signal is repeated.
int infileRead(void* state, char* buffer, unsigned int length) {
    auto* infile = static_cast<LocalInfile*>(state);
    for (;;) {
        const ssize_t got = ::read(infile->fd, buffer, length);
        if (got >= 0) {
            return static_cast<int>(got);
        }
        if (errno != EINTR) {
            infile->errorCode = errno;
            infile->error =
                fmt::format("Reading the bulk data file failed: {}", std::strerror(errno));
            return -1;
        }
    }
}

void infileEnd(void* state) {
    auto* infile = static_cast<LocalInfile*>(state);
    if (infile == nullptr) {
        return;
    }
    if (infile->fd >= 0) {
        ::close(infile->fd);
    }
    delete infile;
}

int infileError(void* state, char* message, unsigned int length) {
    const auto* infile = static_cast<const LocalInfile*>(state);
    // Cuts the message to leave room for the terminator: a buffer of 10 takes at most 9
    // characters. The length test also keeps `length - 1` from wrapping around at 0.
    if (length > 0) {
        const std::string& text = infile != nullptr ? infile->error : std::string();
        const std::size_t count = std::min<std::size_t>(text.size(), length - 1);
        std::memcpy(message, text.data(), count);
        message[count] = '\0';
    }
    return infile != nullptr && infile->errorCode != 0 ? infile->errorCode : kLocalInfileRefused;
}

}  // namespace

// The option has to be set before the session connects. The library stores the `directory` pointer
// and hands it back to infileInit for each file, which only reads it; hence the const_cast.
void restrictLocalInfile(MYSQL* mysql, const std::string* directory) {
    const unsigned int enabled = directory != nullptr && !directory->empty() ? 1 : 0;
    mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &enabled);
    if (enabled != 0) {
        mysql_set_local_infile_handler(mysql, infileInit, infileRead, infileEnd, infileError,
                                       const_cast<std::string*>(directory));
    }
}

}  // namespace dbc::mariadb
