// clsOutputDriver behind the binary interface: a reference-counted object
// whose vtable holds _clsOutputDriver's methods. Each call runs with a
// reference of its own (a host may release the object from a nested event
// loop inside the call) and turns any exception into a result code and an
// error text.
#pragma once

#include "quillon/Quillon.h"

namespace quillon::so {

// A new driver object with one reference, or nullptr when memory is short.
// The Qt runtime must have been acquired first (acquireRuntime).
QuillonOutputDriver* createOutputDriver();

}  // namespace quillon::so
