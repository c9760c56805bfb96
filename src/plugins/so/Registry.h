// The per-user component registry: one small text file per ProgID in
// ${XDG_DATA_HOME:-$HOME/.local/share}/quillon/registry, so that a host can
// create the class by name:
//
//   progid=Quillon.clsOutputDriver
//   clsid={5c0f3f1e-8a1d-4b8e-9c39-2f6d1a7e4b10}
//   library=/absolute/path/to/Quillon.so
//   threading=apartment
#pragma once

#include "quillon/Quillon.h"

#include <string>

namespace quillon::so {

// Writes (or rewrites) the entry for this plugin file.
QuillonResult registerServer();
// Removes the entry; nothing to remove is success.
QuillonResult unregisterServer();

// The absolute path of the loaded plugin file.
std::string pluginFilePath();

}  // namespace quillon::so
