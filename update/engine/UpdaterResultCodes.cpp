#include "update/engine/UpdaterResultCodes.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace {

struct UpdaterCodeRow {
    std::uint32_t value;
    std::string_view text;
};

constexpr UpdaterCodeRow kUpdaterResultRows[] = {
#define UPDATER_RESULT(name, value, meaning) {value, meaning},
#include "update/engine/UpdaterResultCodes.def"
#undef UPDATER_RESULT
};

constexpr UpdaterCodeRow kUpdaterCallbackRows[] = {
#define UPDATER_CALLBACK(name, value, meaning) {value, meaning},
#include "update/engine/UpdaterCallbackCodes.def"
#undef UPDATER_CALLBACK
};

constexpr bool updaterRowsSorted(const UpdaterCodeRow* begin, const UpdaterCodeRow* end) {
    for (const UpdaterCodeRow* row = begin; row + 1 < end; ++row) {
        if (row[0].value >= row[1].value) {
            return false;
        }
    }
    return true;
}
static_assert(updaterRowsSorted(std::begin(kUpdaterResultRows), std::end(kUpdaterResultRows)),
              "UpdaterResultCodes.def must be sorted by value, without repeats");
static_assert(updaterRowsSorted(std::begin(kUpdaterCallbackRows), std::end(kUpdaterCallbackRows)),
              "UpdaterCallbackCodes.def must be sorted by value, without repeats");

std::string_view findUpdaterCodeText(const UpdaterCodeRow* begin, const UpdaterCodeRow* end,
                                     std::uint32_t code) {
    const UpdaterCodeRow* row = std::lower_bound(
        begin, end, code, [](const UpdaterCodeRow& r, std::uint32_t v) { return r.value < v; });
    return row != end && row->value == code ? row->text : std::string_view{};
}

}  // namespace

std::string_view UpdaterResultText(std::uint32_t code) {
    return findUpdaterCodeText(std::begin(kUpdaterResultRows), std::end(kUpdaterResultRows), code);
}

std::string_view UpdaterCallbackText(std::uint32_t code) {
    return findUpdaterCodeText(std::begin(kUpdaterCallbackRows), std::end(kUpdaterCallbackRows),
                               code);
}
