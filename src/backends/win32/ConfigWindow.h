// The configuration window as a native modal window, built from the dialog's
// control table: a fixed tool window (no minimise or maximise, not in the
// task bar) centred on the screen, sized in twips at the screen's dpi, with
// the frames as group boxes, the list as a drop-down list, check boxes and
// labels (the read-outs bordered and centred). Its timers are the form's own
// (platform timers on this thread).
//
// Tools find it as a window of class "frmConfig" on the host's thread, and
// each control by its control id: ControlIdBase plus the control's position
// in the table. Changes from code are silent; only the user's pick in the
// list and the user's click on a box reach frmConfig.
#pragma once

#include "platform/ConfigView.h"
#include "backends/win32/Handles.h"

#include <windows.h>

#include <map>
#include <string>

namespace quillon::win32 {

class ConfigWindow : public ConfigView {
public:
    static constexpr const wchar_t* ClassName = L"frmConfig";
    static constexpr int ControlIdBase = 1000;

    ConfigWindow();
    ~ConfigWindow() override;
    ConfigWindow(const ConfigWindow&) = delete;
    ConfigWindow& operator=(const ConfigWindow&) = delete;

    void setText(std::string_view control, const std::string& text) override;
    std::string text(std::string_view control) const override;
    void selectEntry(std::string_view control, int index) override;
    int selectedEntry(std::string_view control) const override;
    void setChecked(std::string_view control, bool checked) override;
    bool checked(std::string_view control) const override;
    void showModal() override;
    void close() override;

    HWND handle() const { return window_.get(); }

    static void unregisterClass();

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT onMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void createFrame(int dpi);
    void createControls(int dpi);
    HWND createControl(std::size_t index, int dpi);
    HWND control(std::string_view name) const;
    std::string nameOf(int id) const;

    // The font outlives the window that uses it.
    UniqueFont font_;
    UniqueWindow window_;
    std::map<std::string, HWND, std::less<>> controls_;
    bool closed_ = false;
};

}  // namespace quillon::win32
