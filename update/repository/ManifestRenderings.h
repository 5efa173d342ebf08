#pragma once
// Text forms of what the manifest code reads, for its log messages.
//
// writeResourceInfo: one line per field, the label ("id: ", ...) then the value then a line
// end (std::endl). Texts stand as they are; numbers in decimal; an absent optional leaves the
// label alone; lists are "[a,b]", the display-name map "{k:v,...}". A present nested record
// writes its own lines right after the label, and the outer line end then leaves an empty
// line; a list of records separates the element blocks with "," at the start of a line.
//
// writeJsonValue: compact JSON through a norvjson writer, containers only while `depth` is
// below `maxDepth`. Undefined values, unsigned integers above the signed range and containers
// at the limit write nothing and answer false; a container whose element was skipped is still
// closed.

#include <ostream>
#include <string>

#include "legacy/norvjson/Value.h"
#include "legacy/norvjson/Writer.h"
#include "update/repository/ResourceInfo.h"

std::ostream& writeResourceInfo(std::ostream& stream, const ResourceInfo& record);
std::string formatResourceInfo(const ResourceInfo& record);

// `key` names the value inside an object (null: none).
bool writeJsonValue(const norvjson::value& value, norvjson::writer<char>& writer, const char* key,
                    int maxDepth, int depth);

// The compact JSON text of a value to depth 2, as the decision tree's log lines show
// conditions and case nodes.
std::string jsonLogText(const norvjson::value& value);
