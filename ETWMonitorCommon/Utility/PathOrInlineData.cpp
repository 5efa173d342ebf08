#include "ETWMonitorCommon/Utility/PathOrInlineData.h"

#include <fstream>
#include <iterator>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/PathUtils.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that broke off is not the file's content.
    return in.bad() ? std::string() : content;
}

}  // namespace

std::string PathOrInlineData::content() {
    if (data_) {
        return *data_;
    }
    if (!path_) {
        return {};
    }
    std::string content = readWholeFile(resolvedPath());
    if (!content.empty()) {
        data_ = content;
    }
    return content;
}

std::string PathOrInlineData::resolvedPath() const {
    if (!path_) {
        return {};
    }
    std::wstring path = utils::pathToString(boost::filesystem::path(*path_));
    utils::resolvePath(path, boost::filesystem::path(baseDirectory_));
    return utils::wideToUtf8(path);
}
