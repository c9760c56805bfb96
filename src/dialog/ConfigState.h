// What the configuration dialog reads and changes of the plugin: the link to
// the interface, the two direction switches (kept until Configure applies
// them), and the read-outs the receive side keeps of the interface's answers.
// The driver owns all of it and hands the dialog this view of it.
#pragma once

#include <memory>
#include <string>

namespace quillon {
class HWInterface;
}

namespace quillon::dialog {

class ConfigState {
public:
    struct Readouts {
        std::string interfaceVersion;
        std::string lastStartCode;
        std::string highestChannel;
        std::string refreshRate;
    };

    virtual ~ConfigState() = default;

    // The link, held by the caller for the length of one handler; empty once
    // the host has called Term.
    virtual std::shared_ptr<HWInterface> hardware() const = 0;

    virtual bool dmxOutActive() const = 0;
    virtual bool dmxInActive() const = 0;
    virtual void setActive(bool dmxOut, bool dmxIn) = 0;

    virtual Readouts readouts() const = 0;
    // Another port was chosen: the interface's version is not known until it
    // answers.
    virtual void forgetInterfaceVersion() = 0;
};

}  // namespace quillon::dialog
