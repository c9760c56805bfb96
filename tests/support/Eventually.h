// Polls a condition until it holds or a limit passes: how tests and
// benchmarks wait for another process or thread without sleeping a fixed
// time.
#pragma once

#include <chrono>
#include <thread>

namespace quillon::test {

inline constexpr std::chrono::seconds EventuallyLimit{20};
inline constexpr std::chrono::milliseconds EventuallyPoll{2};

// True as soon as `condition` holds; false once `limit` has passed without
// it. `poll` is the pause between two looks.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = EventuallyLimit,
                std::chrono::milliseconds poll = EventuallyPoll)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace quillon::test
