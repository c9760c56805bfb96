// The plugin shows a message box for every DMX-In value; without windows
// (the bridge has none) each box is a "Brenmark: ..." line on standard error.
// A bridge passes thousands of DMX-In values a second, so those lines are
// left to the plugin's log (Quillon.log has each of them): while a BoxLines
// lives, standard error goes through a thread that drops them and passes
// every other line on.
#pragma once

#include <thread>

namespace quillon::bridge {

class BoxLines {
public:
    BoxLines();
    ~BoxLines();  // standard error is the same file again, every line passed on
    BoxLines(const BoxLines&) = delete;
    BoxLines& operator=(const BoxLines&) = delete;

private:
    void pass();

    int original_ = -1;  // the real standard error
    int read_ = -1;
    std::thread thread_;
};

}  // namespace quillon::bridge
