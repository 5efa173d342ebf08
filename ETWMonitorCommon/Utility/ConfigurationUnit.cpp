#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"

#include <algorithm>
#include <cwctype>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>

#include "ETWMonitorCommon/Utility/DateTimeText.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace pt = boost::property_tree;
using PropertyTree = ConfigurationUnit::PropertyTree;
using TreePath = PropertyTree::path_type;

namespace {

TreePath settingPath(const std::wstring& path) {
    return TreePath(path, L'.');
}

// Removes key `key` from the node `section` of `tree`, and the section when it is left
// empty. False when nothing was removed.
bool eraseKey(PropertyTree& tree, const std::wstring& section, const std::wstring& key) {
    PropertyTree* node = section.empty() ? &tree : nullptr;
    if (node == nullptr) {
        auto found = tree.get_child_optional(settingPath(section));
        if (!found) {
            return false;
        }
        node = &*found;
    }
    if (node->erase(key) == 0) {
        return false;
    }
    if (node->empty()) {
        tree.erase(section);
    }
    return true;
}

// Removes the node at a recorded setting path: a key of its section, or a node of the root.
void eraseRecordedPath(PropertyTree& tree, const std::wstring& path) {
    const std::vector<std::wstring> parts = utils::splitString(path, L'.');
    if (parts.size() == 2) {
        eraseKey(tree, parts[0], parts[1]);
    } else if (!parts.empty()) {
        tree.erase(parts.back());
    }
}

bool isIniNameCharacter(wchar_t c) {
    // Controls break the line, the others mean something to the ini reader at that place.
    return c >= 0x20 && c != 0x7f && c != L'[' && c != L']' && c != L'=' && c != L';' &&
           c != L'#' && c != L'.';
}

bool isIniName(std::wstring_view name) {
    if (name.empty() || std::iswspace(static_cast<wint_t>(name.front())) != 0 ||
        std::iswspace(static_cast<wint_t>(name.back())) != 0) {
        return false;  // the reader trims, so the name read back would be another one
    }
    return std::all_of(name.begin(), name.end(), isIniNameCharacter);
}

}  // namespace

bool ConfigurationUnit::isStorablePath(std::wstring_view path) {
    const std::size_t dot = path.find(L'.');
    return dot != std::wstring_view::npos && isIniName(path.substr(0, dot)) &&
           isIniName(path.substr(dot + 1));
}

bool ConfigurationUnit::isStorableValue(std::wstring_view value) {
    return value.find_first_of(std::wstring_view(L"\r\n\0", 3)) == std::wstring_view::npos;
}

std::wstring_view ConfigurationUnit::storedForm(std::wstring_view value) {
    // The same classification as the ini reader's, which trims under the global locale.
    return utils::trim(value);
}

ConfigurationUnit::ConfigurationUnit(IReporting* reporting, Kind kind)
    : kind_(kind), reporting_(reporting) {
    modifiedKeys_.max_load_factor(1.0f);
}

IReporting* ConfigurationUnit::reporting() const {
    IReporting* sink = getReporting();
    return sink != nullptr ? sink : dummyReporting();
}

bool ConfigurationUnit::loadConfig() {
    std::optional<PropertyTree> loaded = loadConfigImpl();
    if (!loaded) {
        return false;
    }
    std::unique_lock lock(treeMutex_);
    tree_.swap(*loaded);
    return true;
}

std::optional<std::wstring> ConfigurationUnit::getOptionalValue(const std::wstring& path) const {
    std::shared_lock lock(treeMutex_);
    auto node = tree_.get_child_optional(settingPath(path));
    if (!node) {
        return std::nullopt;
    }
    return node->data();
}

bool ConfigurationUnit::hasPath(const std::wstring& path) const {
    std::shared_lock lock(treeMutex_);
    return static_cast<bool>(tree_.get_child_optional(settingPath(path)));
}

bool ConfigurationUnit::hasSectionContaining(const std::wstring& text) const {
    std::shared_lock lock(treeMutex_);
    for (const auto& child : tree_) {
        if (child.first.find(text) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

std::size_t ConfigurationUnit::getChildCount(const std::wstring& path) const {
    std::shared_lock lock(treeMutex_);
    auto node = tree_.get_child_optional(settingPath(path));
    return node ? node->size() : 0;
}

std::optional<PropertyTree> ConfigurationUnit::getSubtree(const std::wstring& path) const {
    std::shared_lock lock(treeMutex_);
    auto node = tree_.get_child_optional(settingPath(path));
    if (!node) {
        return std::nullopt;
    }
    return *node;
}

utils::Duration ConfigurationUnit::getTime(const std::wstring& path,
                                           utils::Duration fallback) const {
    const std::optional<std::wstring> value = getOptionalValue(path);
    utils::Duration time{};
    if (value && !value->empty() && utils::parseTimeOfDay(std::wstring_view(*value), time)) {
        return time;
    }
    logFormatted(reporting(), ReportingLevelDebug,
                 "Unable to read time from ini file! Using default {}...",
                 utils::formatDuration(fallback, false));
    return fallback;
}

void ConfigurationUnit::recordChange(const std::wstring& path) {
    modifiedKeys_.insert(utils::wideToUtf8(path));
}

template <typename T>
bool ConfigurationUnit::storeValue(const std::wstring& path, const T& value) {
    if (kind_ != Kind::Policy || !isStorablePath(path)) {
        return false;
    }
    std::unique_lock lock(treeMutex_);
    try {
        tree_.put(settingPath(path), value);
    } catch (const pt::ptree_bad_data&) {
        return false;
    }
    recordChange(path);
    return true;
}

bool ConfigurationUnit::setValue(const std::wstring& path, bool value) {
    return storeValue(path, value);
}

bool ConfigurationUnit::setValue(const std::wstring& path, std::uint32_t value) {
    return storeValue(path, value);
}

bool ConfigurationUnit::setValue(const std::wstring& path, const std::wstring& value) {
    return isStorableValue(value) && storeValue(path, std::wstring(storedForm(value)));
}

bool ConfigurationUnit::removeValue(const std::wstring& section, const std::wstring& key) {
    std::unique_lock lock(treeMutex_);
    if (!eraseKey(tree_, section, key)) {
        return false;
    }
    if (kind_ == Kind::Policy) {
        recordChange(section + L"." + key);
    }
    return true;
}

bool ConfigurationUnit::removeSection(const std::wstring& section) {
    if (section.empty()) {
        return false;
    }
    std::unique_lock lock(treeMutex_);
    const auto found = tree_.find(section);
    if (found == tree_.not_found()) {
        return false;
    }
    if (kind_ == Kind::Policy) {
        const PropertyTree& node = found->second;
        if (node.empty()) {
            modifiedKeys_.insert(utils::wideToUtf8(section));
        }
        for (const auto& child : node) {
            recordChange(section + L"." + child.first);
        }
    }
    tree_.erase(section);
    return true;
}

void ConfigurationUnit::importText(const std::wstring& text) {
    std::lock_guard saveLock(saveMutex_);
    std::unique_lock treeLock(treeMutex_);
    std::wistringstream stream(text);
    pt::read_ini(stream, tree_);
    modifiedKeys_.clear();
    saveConfigImpl(tree_);
}

std::wstring ConfigurationUnit::toIniString() const {
    std::wostringstream stream;
    std::shared_lock lock(treeMutex_);
    try {
        pt::write_ini(stream, tree_);
    } catch (const pt::ini_parser_error&) {
        // What was written before the writer refused the tree is still useful to show.
    }
    return stream.str();
}

void ConfigurationUnit::setReporting(IReporting* reporting) {
    std::unique_lock lock(treeMutex_);
    reporting_ = reporting;
}

IReporting* ConfigurationUnit::getReporting() const {
    std::shared_lock lock(treeMutex_);
    return reporting_;
}

bool ConfigurationUnit::saveModified() {
    std::unique_lock lock(treeMutex_);
    if (modifiedKeys_.empty()) {
        return false;
    }
    const PropertyTree copy = tree_;
    ModifiedKeys taken;
    taken.swap(modifiedKeys_);
    lock.unlock();
    bool saved = false;
    try {
        saved = saveConfigImpl(copy);
    } catch (...) {
        // The changes are still only in memory; forgetting them would lose them for good.
        lock.lock();
        modifiedKeys_.merge(taken);
        throw;
    }
    if (saved) {
        return true;
    }
    lock.lock();
    modifiedKeys_.merge(taken);
    return false;
}

bool ConfigurationUnit::forEachValue(const PropertyTree& tree, const ValueCallback& callback) {
    std::vector<std::wstring> paths;
    const std::function<void(const PropertyTree&, const std::wstring&)> collect =
        [&](const PropertyTree& node, const std::wstring& prefix) {
            for (const auto& child : node) {
                const std::wstring path =
                    prefix.empty() ? child.first : prefix + L"." + child.first;
                if (child.second.empty()) {
                    if (!child.second.data().empty()) {
                        paths.push_back(path);
                    }
                } else {
                    collect(child.second, path);
                }
            }
        };
    collect(tree, std::wstring());
    for (const std::wstring& path : paths) {
        auto node = tree.get_child_optional(settingPath(path));
        if (node && !callback(path, node->data())) {
            return false;
        }
    }
    return true;
}

void ConfigurationUnit::applyModifiedKeys(PropertyTree& target, const PropertyTree& source,
                                          const ModifiedKeys& keys) {
    for (const std::string& key : keys) {
        const std::wstring wide = utils::utf8ToWide(key);
        // A store that writes such a key starred gives it back in that form: both are one
        // setting, and the starred one must not stay beside the change or outlive a removal.
        const std::wstring starred = utils::utf8ToWide(utils::toAsciiWithStars(wide));
        if (starred != wide) {
            eraseRecordedPath(target, starred);
        }
        if (auto node = source.get_child_optional(settingPath(wide))) {
            target.put(settingPath(wide), node->data());
        } else {
            eraseRecordedPath(target, wide);
        }
    }
}
