#pragma once
// An order over a table's rows that meets each row again with other rows between: each row,
// then the one before it again, then all once more. For builders that keep what they made of a
// row's code: a code met again must still give its own values.

#include <cstddef>
#include <vector>

namespace ecs_test_support {

inline std::vector<std::size_t> revisitingOrder(std::size_t rows) {
    std::vector<std::size_t> order;
    for (std::size_t index = 0; index < rows; ++index) {
        order.push_back(index);
        if (index != 0) {
            order.push_back(index - 1);
        }
    }
    for (std::size_t index = 0; index < rows; ++index) {
        order.push_back(index);
    }
    return order;
}

}  // namespace ecs_test_support
