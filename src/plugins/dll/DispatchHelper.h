// The host's helper object seen through IDispatch: each call looks the
// method up by name and invokes it with the arguments by value.
#pragma once

#include "platform/HostHelper.h"

#include <oaidl.h>

namespace quillon::dll {

class DispatchHelper : public HostHelper {
public:
    // Holds a reference of its own on `dispatch`.
    explicit DispatchHelper(IDispatch* dispatch);
    ~DispatchHelper() override;
    DispatchHelper(const DispatchHelper&) = delete;
    DispatchHelper& operator=(const DispatchHelper&) = delete;

    void invoke(std::string_view name, const std::vector<HelperArg>& args) override;

private:
    IDispatch* dispatch_;
};

}  // namespace quillon::dll
