// The reference count of an object behind one of the binary interfaces
// (Quillon.h's tables, the Windows plugin's COM objects), in C++. It starts
// at the creator's reference; add() and release() return the count after
// the change, as AddRef and Release return it. What the last release does
// (delete the object, put it aside, nothing) is the object's to say.
#pragma once

#include <atomic>
#include <type_traits>

namespace quillon {

// One: the object is called on one thread only (a plain counter). Any: any
// thread may add or release (an atomic counter).
enum class CountThreads { One, Any };

template <class Value, CountThreads Threads = CountThreads::One>
class ReferenceCount {
public:
    constexpr ReferenceCount() = default;
    constexpr explicit ReferenceCount(Value initial) : count_(initial) {}
    ReferenceCount(const ReferenceCount&) = delete;
    ReferenceCount& operator=(const ReferenceCount&) = delete;

    Value add() { return ++count_; }
    Value release() { return --count_; }
    // Runs `atZero` when this was the last reference. It may destroy the
    // object holding this count: nothing here is touched after it.
    template <class AtZero>
    Value release(AtZero&& atZero)
    {
        const Value left = --count_;
        if (left == 0) {
            atZero();
        }
        return left;
    }
    Value count() const { return count_; }

private:
    std::conditional_t<Threads == CountThreads::Any, std::atomic<Value>, Value> count_{1};
};

}  // namespace quillon
