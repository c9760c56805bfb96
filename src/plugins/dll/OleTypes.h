// Included by the header widl writes from Quillon.idl in place of the
// declarations of OleTypes.idl: the real ones come from the system headers.
#pragma once

#include <oaidl.h>
