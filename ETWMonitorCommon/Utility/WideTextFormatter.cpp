#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

// The one copy of fmt's wide formatting engine that the header declares.
FMT_BEGIN_NAMESPACE
namespace detail {
template void vformat_to<wchar_t>(buffer<wchar_t>&, basic_string_view<wchar_t>,
                                  basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<wchar_t>)>,
                                  locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
