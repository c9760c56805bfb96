// HostHelperAdapter: the host's helper object called by name for the core.
#include "plugins/so/HostHelperAdapter.h"

namespace quillon::so {

HostHelperAdapter::HostHelperAdapter(QuillonHostHelper* helper) : helper_(helper) { helper_->vtbl->AddRef(helper_); }

HostHelperAdapter::~HostHelperAdapter() { helper_->vtbl->Release(helper_); }

void HostHelperAdapter::invoke(std::string_view name, const std::vector<HelperArg>& args)
{
    std::vector<QuillonArg> cargs;
    cargs.reserve(args.size());
    for (const HelperArg& arg : args) {
        QuillonArg c{};
        if (const auto* i = std::get_if<std::int32_t>(&arg)) {
            c.type = QUILLON_ARG_I32;
            c.value.i32 = *i;
        } else {
            c.type = QUILLON_ARG_U8;
            c.value.u8 = std::get<std::uint8_t>(arg);
        }
        cargs.push_back(c);
    }
    const QuillonText text = quillon_text_borrow(name.data(), name.size());
    // The plugin relies on nothing the helper returns.
    (void)helper_->vtbl->Invoke(helper_, &text, cargs.data(), static_cast<std::uint32_t>(cargs.size()));
}

}  // namespace quillon::so
