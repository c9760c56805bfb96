// The identifiers of the type library, its interface and its class, as widl
// wrote them from Quillon.idl.
#include "QuillonTypeLib_i.c"
