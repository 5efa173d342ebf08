#pragma once
// One visitor out of several lambdas, for std::visit over the event variant.

namespace macOS_hips {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace macOS_hips
