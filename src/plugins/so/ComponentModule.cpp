#include "plugins/so/ComponentModule.h"

#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "backends/qt/QtConfigView.h"
#include "backends/qt/QtPlatform.h"
#include "platform/EventDepth.h"

#include <QCoreApplication>
#include <QThread>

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
    qt::uninstallQtConfigDialog();
    resetModMain();
    runtime().reset();
}

void onApplicationGone() { releaseRuntime(); }

// Releases the shared state once nothing holds it and no backend event of
// ours is on the stack.
void releaseIfIdle()
{
    if (objects == 0 && locks == 0 && eventDepth() == 0) {
        releaseRuntime();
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
        // The configuration dialog's Qt view plugs itself in here
        // (setShowConfigDialog) and out again in releaseRuntime.
        qt::installQtConfigDialog();
        qAddPostRoutine(&onApplicationGone);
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
    return !runtime();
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
