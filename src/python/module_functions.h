// The module-level functions, in the order the execution step adds them.
#pragma once

#include <Python.h>

#include <span>

namespace cdw_python {

std::span<PyMethodDef> module_function_defs();

}  // namespace cdw_python
