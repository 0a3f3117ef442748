#include "python/module_functions.h"

namespace cdw_python {
namespace {

// The layout converters and the chunk-boundary finder join this table when
// they are built; the execution step adds whatever it holds, in order.
PyMethodDef function_defs[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<PyMethodDef> module_function_defs() {
  return std::span<PyMethodDef>(function_defs, std::size(function_defs) - 1);
}

}  // namespace cdw_python
