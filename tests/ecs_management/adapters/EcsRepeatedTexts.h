#pragma once
// A repeated text field as a vector, for matchers over a record's lists.

#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

namespace ecs_test_support {

inline std::vector<std::string> textsOf(
    const google::protobuf::RepeatedPtrField<std::string>& field) {
    return {field.begin(), field.end()};
}

}  // namespace ecs_test_support
