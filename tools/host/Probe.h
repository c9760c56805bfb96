// quillon-host --probe: finds the interface among the serial devices of a
// Linux machine.
//
// It looks at COM1 to COM9 as the plugin resolves them (the entry COM<N> in
// the ports folder, else /dev/ttyUSB<N-1>), at every /dev/serial/by-id/*,
// /dev/ttyUSB* and /dev/ttyACM*, and at any device named on the command line.
// Each device that opens gets the version query and nothing else; one line
// per device says what answered:
//
//   probe /dev/serial/by-id/usb-...-if00 (/dev/ttyUSB0), COM1: interface, version 1.2 - ...
//   probe /dev/ttyACM0, no COM number: no answer to the version query (...)
//   probe /dev/ttyUSB1, COM2: permission denied: ... the dialout group ...
//   probe /dev/ttyUSB2, no COM number: in use by another program (...), not probed
//
// and a last line says how the interface becomes COM<N> (an ln -s line into
// the ports folder) or that it already is.
//
// A device another program holds is left alone: one it has open exclusively
// (TIOCEXCL; root's open succeeds all the same, so root goes by the other two
// signs), one whose advisory lock (flock) it holds, or one that a lock file
// LCK..<name> in a lock folder gives to a process still running. While the
// probe asks a device it holds the advisory lock itself, and it closes the
// device with the line settings it found, HUPCL included, so the close leaves
// DTR and RTS as the last close before the probe did; SIGINT, SIGTERM and
// SIGHUP end it only once that is done. What it cannot undo is the open: the
// first open of a device raises DTR and RTS, which resets a board wired to
// reset on DTR.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillon::host {

struct ProbeOptions {
    std::vector<std::string> extraDevices;
    std::chrono::milliseconds wait{500};  // for each device's answer
    // Where serial programs put their LCK..<name> files.
    std::vector<std::string> lockFolders{"/var/lock", "/run/lock"};
};

// Prints the lines; returns the host's exit code (0: the probe ran).
int runProbe(const ProbeOptions& options);

}  // namespace quillon::host
