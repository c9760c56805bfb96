// Where the Qt backend keeps its per-user files on Linux and macOS.
//
//   ports     ${XDG_CONFIG_HOME:-$HOME/.config}/quillon/ports/COM<N>
//             (QUILLON_PORTS_DIR, when set, replaces the folder: tools that
//             bring their own interface use a private folder)
//   settings  ${XDG_CONFIG_HOME:-$HOME/.config}/quillon/settings/<application>.ini
//   registry  ${XDG_DATA_HOME:-$HOME/.local/share}/quillon/registry/<ProgID>
#pragma once

#include <string>

#include <QString>

namespace quillon::qt {

QString configHome();
QString dataHome();
QString portsFolder();
QString settingsFolder();
QString registryFolder();

// The device behind COM<port>: the entry COM<port> in the ports folder when
// there is one (even a dangling link: the interface is then unplugged),
// otherwise /dev/ttyUSB<port-1>.
QString devicePathForPort(int port);

// One file name for any text: every byte but A-Z a-z 0-9 . _ - becomes %XX,
// and so does a leading dot, so the result never names a parent, a hidden
// file or a sub-folder.
QString encodeFileName(const std::string& name);

// The settings file's name for an application: encodeFileName + ".ini", and
// for a name whose encoded form would pass the file system's 255 bytes, the
// first part of it, "~" and a stable hash of the whole name ("~" is never
// part of an encoded name, so a shortened name never meets a plain one).
QString settingsFileName(const std::string& application);

}  // namespace quillon::qt
