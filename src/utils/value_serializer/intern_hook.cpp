#include "utils/value_serializer/intern_hook.hpp"

namespace tarn {

// Value interning is not wired in yet: every large value is written in full.
InternStep intern_or_plain(NativeMsgpackEncoder&, PyObject*, ByteBuf&) { return InternStep::Plain; }

void intern_remember(NativeMsgpackEncoder&, PyObject*, std::string_view) {}

}  // namespace tarn
