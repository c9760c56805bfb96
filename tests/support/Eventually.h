// Polls a condition until it holds or a limit passes: how tests wait for
// another process or thread without sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace quillon::test {

inline constexpr std::chrono::seconds EventuallyLimit{20};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = EventuallyLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quillon::test
