#pragma once
// The exception of the SQL layer. Utilities that run other components' work (the
// periodic scheduler) tell database failures apart from others by this type, so it
// lives here, below every library that throws or catches it.

#include <stdexcept>

namespace dbc {

class SQLException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace dbc
