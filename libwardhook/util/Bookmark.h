#pragma once
// The file that alias record or URL bookmark data points at. Stateless; any thread may call.

#include <optional>
#include <string>

#include "platform/CFPP/CFPP.h"

namespace macOS_hips {

// The POSIX path the data resolves to, read first as an alias record and then as bookmark
// data, never asking the user and never mounting a volume; absent when the data is not
// valid or resolves to nothing.
std::optional<std::string> path_from_bookmark(const CF::Data& data);

}  // namespace macOS_hips
