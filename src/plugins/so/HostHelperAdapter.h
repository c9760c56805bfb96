// The host's helper object as the core sees it: calls by name go through the
// helper's Invoke. Holds one reference to the host object while it lives.
#pragma once

#include "platform/HostHelper.h"
#include "quillon/Quillon.h"

namespace quillon::so {

class HostHelperAdapter : public HostHelper {
public:
    explicit HostHelperAdapter(QuillonHostHelper* helper);
    ~HostHelperAdapter() override;
    HostHelperAdapter(const HostHelperAdapter&) = delete;
    HostHelperAdapter& operator=(const HostHelperAdapter&) = delete;

    void invoke(std::string_view name, const std::vector<HelperArg>& args) override;

private:
    QuillonHostHelper* helper_;
};

}  // namespace quillon::so
