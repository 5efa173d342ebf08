#include "ETWMonitorCommon/Utility/PathOrInlineData.h"

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/FileUtils.h"
#include "ETWMonitorCommon/Utility/PathUtils.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

std::string PathOrInlineData::content() {
    if (data_) {
        return *data_;
    }
    if (!path_) {
        return {};
    }
    std::string content = utils::readFile(resolvedPath(), true);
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
