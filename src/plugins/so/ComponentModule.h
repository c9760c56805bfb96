// The plugin file's module state: how many objects, texts and server locks
// are alive, and the plugin-wide state they share (the Qt backend and
// modMain, whose frmMain owns a QSerialPort).
//
// Qt objects must go before the host's QApplication does, never in static
// destruction: the shared state is released as soon as the last object and
// lock are gone, and at the latest when the application object is destroyed.
// It is never released from inside one of the backend's own events (a nested
// event loop); it waits until DllCanUnloadNow, the next object, or the
// application's end instead.
#pragma once

#include "quillon/Quillon.h"

#include <string>

namespace quillon {
class clsOutputDriver;
}

namespace quillon::so {

void objectCreated();
void objectDestroyed();
void lockServer(bool lock);
void textCreated();
void textReleased();

// Installs the Qt backend for the driver objects; false (and nothing
// installed) when there is no QApplication on this thread.
bool acquireRuntime();

// Driver objects the runtime must detach from the serial control if the
// application ends while they are still alive.
void registerDriver(clsOutputDriver* driver);
void unregisterDriver(clsOutputDriver* driver);

bool canUnloadNow();

// A text made here for the host, freed through its own release function.
QuillonText makeText(const std::string& text);
void setText(QuillonText* out, const std::string& text);

}  // namespace quillon::so
