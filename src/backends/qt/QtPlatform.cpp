// QtPlatform: the Qt backend's services, and the message box that falls back
// to standard error without a screen.
#include "backends/qt/QtPlatform.h"

#include "backends/qt/QtConfigView.h"
#include "backends/qt/QtSerialControl.h"
#include "backends/qt/QtTimer.h"

#include <QApplication>
#include <QMessageBox>

#include <optional>

#include <cstdio>
#include <dlfcn.h>

namespace quillon::qt {
namespace {

QString qtText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// One line: the host-too-old text carries a line break of its own.
std::string oneLine(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    }
    return out;
}

}  // namespace

std::unique_ptr<SerialControl> QtPlatform::createSerialControl() { return std::make_unique<QtSerialControl>(); }

std::unique_ptr<Timer> QtPlatform::createTimer() { return std::make_unique<QtTimer>(); }

std::unique_ptr<ConfigView> QtPlatform::createConfigView()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return nullptr;
    }
    return std::make_unique<QtConfigView>();
}

bool QtPlatform::canShowWindows()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return false;
    }
    const QString name = QGuiApplication::platformName();
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

void QtPlatform::showInformation(const std::string& title, const std::string& text)
{
    if (!canShowWindows()) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), oneLine(text).c_str());
        std::fflush(stderr);
        return;
    }
    QMessageBox::information(nullptr, qtText(title), qtText(text), QMessageBox::Ok);
}

std::filesystem::path QtPlatform::pluginFolder()
{
    // Asked for on every log line; the loaded file does not move while it
    // is loaded, so it is looked up once.
    static const std::optional<std::filesystem::path> loadedFrom = []() -> std::optional<std::filesystem::path> {
        Dl_info info{};
        if (dladdr(reinterpret_cast<const void*>(&QtPlatform::canShowWindows), &info) == 0 ||
            info.dli_fname == nullptr) {
            return std::nullopt;
        }
        return std::filesystem::absolute(info.dli_fname).parent_path();
    }();
    return loadedFrom ? *loadedFrom : std::filesystem::current_path();
}

}  // namespace quillon::qt
