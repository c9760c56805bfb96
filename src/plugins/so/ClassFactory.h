// The class factory of clsOutputDriver, handed out by DllGetClassObject.
#pragma once

#include "quillon/Quillon.h"

namespace quillon::so {

// A new factory with one reference, or nullptr when memory is short.
QuillonClassFactory* createClassFactory();

}  // namespace quillon::so
