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
//
// and a last line says how the interface becomes COM<N> (an ln -s line into
// the ports folder) or that it already is.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillon::host {

struct ProbeOptions {
    std::vector<std::string> extraDevices;
    std::chrono::milliseconds wait{500};  // for each device's answer
};

// Prints the lines; returns the host's exit code (0: the probe ran).
int runProbe(const ProbeOptions& options);

}  // namespace quillon::host
