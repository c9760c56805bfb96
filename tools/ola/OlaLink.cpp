#include "OlaLink.h"

#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace quillon::bridge {
namespace {

constexpr int ReconnectMs = 1000;
constexpr auto RegisterWait = std::chrono::seconds(5);
// One pass of the select server reads one message; this many at most before
// the newest frame goes on and the event loop gets its turn.
constexpr int MostPassesAtOnce = 1024;

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct OlaLink::Impl {
    Impl(OlaLink& link, OlaLinkOptions options, std::function<void(const Frame&)> newestFrame,
         std::function<void(const std::string&)> say)
        : link_(link),
          options_(options),
          newestFrame_(std::move(newestFrame)),
          say_(std::move(say))
    {
        reconnect_.setInterval(ReconnectMs);
        QObject::connect(&reconnect_, &QTimer::timeout, [this] { tryAgain(); });
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(options_.port); }

    // Connects and asks for the universe; the answer comes through the
    // select server. The event loop watches the connection from here on.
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
        notifier_ = std::make_unique<QSocketNotifier>(socket_->ReadDescriptor(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readAll(); });
        return true;
    }

    // The notifier goes before the socket it watches.
    void dropClient()
    {
        notifier_.reset();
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
        closed_ = false;
    }

    // Everything olad has sent so far, one message a pass of the select
    // server; then the newest frame goes on, once. A connection closed on
    // the way (the pass after the socket was closed from this side reports
    // it) is dropped here, outside the client's own calls.
    void readAll()
    {
        for (int pass = 0; pass < MostPassesAtOnce && socket_ && !closed_; ++pass) {
            server_.RunOnce(::ola::TimeInterval(0, 0));
            if (closed_ || (socket_->ValidReadDescriptor() && socket_->DataRemaining() <= 0)) {
                break;
            }
        }
        if (closed_) {
            lost();
        }
        if (frameWaiting_) {
            frameWaiting_ = false;
            newestFrame_(frame_);
        }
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

    // From inside the client: noted, and dropped once the client's call has
    // returned (lost()).
    void closed()
    {
        closeHandler_ = nullptr;  // ran: it frees itself
        closed_ = true;
    }

    // olad went away: the interface keeps what it holds, and the link looks
    // for olad again every second.
    void lost()
    {
        dropClient();
        away_ = true;
        say_("olad on " + address() + " went away; the interface holds its last values; connecting again every second");
        reconnect_.start();
    }

    void tryAgain()
    {
        std::string why;
        if (connect(why)) {
            reconnect_.stop();
        }
    }

    void frameArrived(const ::ola::client::DMXMetadata& metadata, const ::ola::DmxBuffer& buffer)
    {
        if (metadata.universe != options_.universe) {
            return;
        }
        frame_.arrivedNs = options_.stampFrames ? steadyNs() : 0;
        unsigned length = UniverseChannels;
        buffer.Get(frame_.values.data(), &length);
        frame_.length = static_cast<int>(length);
        frameWaiting_ = true;
        ++link_.framesIn_;
    }

    void sendDmxIn(const Frame& values)
    {
        if (!client_ || away_) {
            return;
        }
        const ::ola::DmxBuffer buffer(values.values.data(), static_cast<unsigned>(values.length));
        client_->SendDMX(static_cast<unsigned>(options_.dmxInUniverse), buffer, ::ola::client::SendDMXArgs());
        ++link_.dmxInSent_;
        if (closed_) {
            lost();
        }
    }

    OlaLink& link_;
    OlaLinkOptions options_;
    std::function<void(const Frame&)> newestFrame_;
    std::function<void(const std::string&)> say_;

    ::ola::io::SelectServer server_;
    std::unique_ptr<::ola::network::TCPSocket> socket_;
    std::unique_ptr<::ola::client::OlaClient> client_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer reconnect_;
    ::ola::SingleUseCallback0<void>* closeHandler_ = nullptr;  // until it runs
    std::optional<std::string> registered_;                    // empty text: done; otherwise olad's reason
    bool closed_ = false;                                      // the close handler ran; not dropped yet
    bool away_ = false;

    Frame frame_;  // the slot
    bool frameWaiting_ = false;
};

OlaLink::OlaLink(OlaLinkOptions options, std::function<void(const Frame&)> newestFrame,
                 std::function<void(const std::string&)> say)
    : impl_(std::make_unique<Impl>(*this, options, std::move(newestFrame), std::move(say)))
{}

OlaLink::~OlaLink() { stop(); }

bool OlaLink::start(std::string& why)
{
    Impl& impl = *impl_;
    if (!impl.connect(why)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + RegisterWait;
    while (!impl.registered_ && !impl.closed_ && std::chrono::steady_clock::now() < deadline) {
        impl.server_.RunOnce(::ola::TimeInterval(0, 50000));
    }
    if (!impl.registered_ || !impl.registered_->empty()) {
        why = "olad on " + impl.address() + " did not take universe " + std::to_string(impl.options_.universe) +
              (impl.registered_ ? ": " + *impl.registered_ : std::string(": no answer"));
        impl.dropClient();
        return false;
    }
    // A frame read while waiting goes on once the event loop runs; the
    // notifier takes what is still in the socket.
    QTimer::singleShot(0, impl.notifier_.get(), [&impl] { impl.readAll(); });
    return true;
}

void OlaLink::stop()
{
    impl_->reconnect_.stop();
    impl_->dropClient();
}

void OlaLink::sendDmxIn(const Frame& values) { impl_->sendDmxIn(values); }

}  // namespace quillon::bridge
