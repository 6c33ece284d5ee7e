#include "utils/construction/construction.hpp"

namespace tarn {

// Nothing is under construction until the frame walk lands.
ConstructionAnswer construction_default(NativeMsgpackEncoder&, PyObject*, bool) { return {}; }

}  // namespace tarn
