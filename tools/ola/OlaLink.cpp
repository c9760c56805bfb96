#include "OlaLink.h"

#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace quillon::bridge {
namespace {

constexpr unsigned ReconnectMs = 1000;
constexpr auto RegisterWait = std::chrono::seconds(5);

}  // namespace

struct OlaLink::Impl {
    Impl(OlaLink& link, OlaLinkOptions options, std::function<void()> frameWaits,
         std::function<void(const std::string&)> say)
        : link_(link),
          options_(options),
          frameWaits_(std::move(frameWaits)),
          say_(std::move(say))
    {}

    std::string address() const { return "127.0.0.1:" + std::to_string(options_.port); }

    // Connects and asks for the universe; the answer comes through the
    // select server.
    bool connect(std::string& why)
    {
        const ::ola::network::IPV4SocketAddress where(::ola::network::IPV4Address::Loopback(), options_.port);
        errno = 0;
        ::ola::network::TCPSocket* raw = ::ola::network::TCPSocket::Connect(where);
        if (raw == nullptr) {
            why = "olad does not answer on " + address() +
                  (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : "");
            return false;
        }
        socket_.reset(raw);
        socket_->SetNoDelay();
        client_ = std::make_unique<::ola::client::OlaClient>(socket_.get());
        server_.AddReadDescriptor(socket_.get());
        if (!client_->Setup()) {
            why = "the OLA client on " + address() + " cannot be set up";
            dropClient();
            return false;
        }
        // The client neither frees a close handler it never ran nor one it is
        // given in its place: the link frees it.
        closeHandler_ = ::ola::NewSingleCallback(this, &Impl::closed);
        client_->SetCloseHandler(closeHandler_);
        client_->SetDMXCallback(::ola::NewCallback(this, &Impl::frameArrived));
        registered_.reset();
        client_->RegisterUniverse(options_.universe, ::ola::client::REGISTER,
                                  ::ola::NewSingleCallback(this, &Impl::registrationDone));
        // olad takes frames only for a universe that exists: registering for
        // the DMX-In universe makes it (its frames are not ours to take).
        if (options_.dmxInUniverse >= 0) {
            client_->RegisterUniverse(static_cast<unsigned>(options_.dmxInUniverse), ::ola::client::REGISTER,
                                      ::ola::NewSingleCallback(this, &Impl::dmxInRegistrationDone));
        }
        return true;
    }

    void dropClient()
    {
        if (client_) {
            client_->SetCloseHandler(nullptr);
        }
        delete closeHandler_;
        closeHandler_ = nullptr;
        if (socket_) {
            server_.RemoveReadDescriptor(socket_.get());
        }
        client_.reset();
        socket_.reset();
    }

    void registrationDone(const ::ola::client::Result& result)
    {
        registered_ = result.Success() ? std::string() : result.Error();
        if (away_) {
            away_ = false;
            say_(result.Success() ? "olad is back: universe " + std::to_string(options_.universe) + " registered again"
                                  : "olad is back but refuses universe " + std::to_string(options_.universe) + ": " +
                                        result.Error());
        }
    }

    void dmxInRegistrationDone(const ::ola::client::Result& result)
    {
        if (!result.Success()) {
            say_("olad refuses the DMX-In universe " + std::to_string(options_.dmxInUniverse) + ": " + result.Error());
        }
    }

    // olad went away: the interface keeps what it holds, and the link looks
    // for olad again every second.
    void closed()
    {
        closeHandler_ = nullptr;  // ran: it frees itself
        away_ = true;
        say_("olad on " + address() + " went away; the interface holds its last values; connecting again every second");
        server_.Execute(::ola::NewSingleCallback(this, &Impl::dropClient));
        server_.RegisterRepeatingTimeout(ReconnectMs, ::ola::NewCallback(this, &Impl::tryAgain));
    }

    // True while olad is still away (the timeout repeats).
    bool tryAgain()
    {
        std::string why;
        return !connect(why);
    }

    void frameArrived(const ::ola::client::DMXMetadata& metadata, const ::ola::DmxBuffer& buffer)
    {
        if (metadata.universe != options_.universe) {
            return;
        }
        const std::int64_t arrivedNs = options_.stampFrames ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                                  .count()
                                                            : 0;
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            frame_.arrivedNs = arrivedNs;
            unsigned length = UniverseChannels;
            buffer.Get(frame_.values.data(), &length);
            frame_.length = static_cast<int>(length);
            wake = !frameWaiting_;
            frameWaiting_ = true;
        }
        link_.framesIn_.fetch_add(1, std::memory_order_relaxed);
        if (wake) {
            frameWaits_();
        }
    }

    void sendDmxIn()
    {
        Frame values;
        {
            const std::lock_guard lock(mutex_);
            values = dmxIn_;
            dmxInScheduled_ = false;
        }
        if (!client_ || away_) {
            return;
        }
        const ::ola::DmxBuffer buffer(values.values.data(), static_cast<unsigned>(values.length));
        client_->SendDMX(static_cast<unsigned>(options_.dmxInUniverse), buffer, ::ola::client::SendDMXArgs());
        link_.dmxInSent_.fetch_add(1, std::memory_order_relaxed);
    }

    OlaLink& link_;
    OlaLinkOptions options_;
    std::function<void()> frameWaits_;
    std::function<void(const std::string&)> say_;

    ::ola::io::SelectServer server_;
    std::unique_ptr<::ola::network::TCPSocket> socket_;
    std::unique_ptr<::ola::client::OlaClient> client_;
    ::ola::SingleUseCallback0<void>* closeHandler_ = nullptr;  // until it runs
    std::optional<std::string> registered_;                    // empty text: done; otherwise olad's reason
    bool away_ = false;
    std::thread thread_;

    std::mutex mutex_;  // the two slots
    Frame frame_;
    bool frameWaiting_ = false;
    Frame dmxIn_;
    bool dmxInScheduled_ = false;
};

OlaLink::OlaLink(OlaLinkOptions options, std::function<void()> frameWaits, std::function<void(const std::string&)> say)
    : impl_(std::make_unique<Impl>(*this, options, std::move(frameWaits), std::move(say)))
{}

OlaLink::~OlaLink() { stop(); }

bool OlaLink::start(std::string& why)
{
    Impl& impl = *impl_;
    if (!impl.connect(why)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + RegisterWait;
    while (!impl.registered_ && impl.client_ && std::chrono::steady_clock::now() < deadline) {
        impl.server_.RunOnce(::ola::TimeInterval(0, 50000));
    }
    if (!impl.registered_ || !impl.registered_->empty()) {
        why = "olad on " + impl.address() + " did not take universe " + std::to_string(impl.options_.universe) +
              (impl.registered_ ? ": " + *impl.registered_ : std::string(": no answer"));
        impl.dropClient();
        return false;
    }
    impl.thread_ = std::thread([&impl] { impl.server_.Run(); });
    return true;
}

void OlaLink::stop()
{
    Impl& impl = *impl_;
    if (impl.thread_.joinable()) {
        impl.server_.Terminate();
        impl.thread_.join();
    }
    impl.dropClient();
}

bool OlaLink::takeFrame(Frame& out)
{
    Impl& impl = *impl_;
    const std::lock_guard lock(impl.mutex_);
    if (!impl.frameWaiting_) {
        return false;
    }
    out = impl.frame_;
    impl.frameWaiting_ = false;
    return true;
}

void OlaLink::offerDmxIn(const Frame& values)
{
    Impl& impl = *impl_;
    bool schedule = false;
    {
        const std::lock_guard lock(impl.mutex_);
        impl.dmxIn_ = values;
        schedule = !impl.dmxInScheduled_;
        impl.dmxInScheduled_ = true;
    }
    if (schedule) {
        impl.server_.Execute(::ola::NewSingleCallback(&impl, &Impl::sendDmxIn));
    }
}

}  // namespace quillon::bridge
