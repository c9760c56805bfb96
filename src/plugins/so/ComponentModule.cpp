// ComponentModule: the counts that keep Quillon.so's state alive, and
// freeing it once the last object's event has unwound.
#include "plugins/so/ComponentModule.h"

#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "backends/qt/QtPlatform.h"
#include "platform/EventDepth.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

namespace quillon::so {
namespace {

int objects = 0;
int locks = 0;
int texts = 0;
// A zero timer is on its way to release the shared state once the events
// in which its last holder went have unwound.
bool releasePosted = false;

struct Runtime {
    qt::QtPlatform backend;
    PlatformScope scope{backend};
};

std::unique_ptr<Runtime>& runtime()
{
    static std::unique_ptr<Runtime> instance;
    return instance;
}

std::set<clsOutputDriver*>& drivers()
{
    static std::set<clsOutputDriver*> live;
    return live;
}

void onApplicationGone();

void releaseRuntime()
{
    if (!runtime()) {
        return;
    }
    qRemovePostRoutine(&onApplicationGone);
    // A driver still alive here (the application ends first) must not keep
    // a pointer to the serial control that goes with frmMain.
    for (clsOutputDriver* driver : drivers()) {
        if (driver->Hardware()) {
            driver->Hardware()->setNotifyHandler(nullptr);
            driver->Hardware()->setComControl(nullptr);
        }
    }
    setEventsUnwoundHandler(nullptr);
    resetModMain();
    runtime().reset();
}

void onApplicationGone()
{
    // A posted release dies with the application's loop.
    releasePosted = false;
    releaseRuntime();
}

// Releases the shared state once nothing holds it and no backend event of
// ours is on the stack.
void releaseIfIdle()
{
    if (objects == 0 && locks == 0 && eventDepth() == 0) {
        releaseRuntime();
    }
}

void releaseAfterUnwinding()
{
    releasePosted = false;
    releaseIfIdle();
}

// The last object went inside one of our events (the helper's DMX-In call,
// a message box's loop): once they have all unwound, a zero timer releases
// the shared state from the event loop itself, where no frame of a port or
// timer object of ours is on the stack. Should that timer come inside a new
// event's nested loop, the next unwinding posts it again.
void eventsUnwound()
{
    if (!releasePosted && runtime() && objects == 0 && locks == 0) {
        releasePosted = true;
        QTimer::singleShot(0, &releaseAfterUnwinding);
    }
}

}  // namespace

void objectCreated() { ++objects; }

void objectDestroyed()
{
    --objects;
    releaseIfIdle();
}

void lockServer(bool lock)
{
    if (lock) {
        ++locks;
    } else if (locks > 0) {
        --locks;
        releaseIfIdle();
    }
}

void textCreated() { ++texts; }
void textReleased() { --texts; }

bool acquireRuntime()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || app->thread() != QThread::currentThread()) {
        return false;
    }
    if (!runtime()) {
        runtime() = std::make_unique<Runtime>();
        qAddPostRoutine(&onApplicationGone);
        setEventsUnwoundHandler(&eventsUnwound);
    }
    return true;
}

void registerDriver(clsOutputDriver* driver) { drivers().insert(driver); }
void unregisterDriver(clsOutputDriver* driver) { drivers().erase(driver); }

bool canUnloadNow()
{
    if (objects != 0 || locks != 0 || texts != 0) {
        return false;
    }
    releaseIfIdle();
    // A posted release still calls into this file: not while it waits.
    return !runtime() && !releasePosted;
}

// ---------------------------------------------------------------------------
// Texts

namespace {
void releaseText(QuillonText* text)
{
    if (text == nullptr || text->data == nullptr) {
        return;
    }
    std::free(text->data);
    text->data = nullptr;
    text->length = 0;
    text->release = nullptr;
    textReleased();
}
}  // namespace

QuillonText makeText(const std::string& text)
{
    QuillonText out{nullptr, 0, nullptr};
    auto* data = static_cast<char*>(std::malloc(text.size() + 1));
    if (data == nullptr) {
        return out;
    }
    std::memcpy(data, text.data(), text.size());
    data[text.size()] = '\0';
    out.data = data;
    out.length = text.size();
    out.release = &releaseText;
    textCreated();
    return out;
}

void setText(QuillonText* out, const std::string& text)
{
    if (out != nullptr) {
        *out = makeText(text);
    }
}

}  // namespace quillon::so
