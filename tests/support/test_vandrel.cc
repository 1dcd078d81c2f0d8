/*
 * Runs a TLS server on a loopback port in a thread of its own, so that tests can meet a real peer
 * that follows a script. The thread takes one connection at a time: it accepts, does the
 * handshake, hands a VandrelPeer to the script, and then counts the connection as served. The peer
 * reads and writes frames or ends the connection in one of several ways. Frames, failures and
 * counters are shared with the test's thread under mutex_, and changed_ wakes the functions that
 * wait for them. The destructor interrupts whatever the thread is blocked on before joining it.
 */
#include "support/test_vandrel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/system_error.h"
#include "link/openssl_handles.h"
#include "link/pem.h"
#include "link/tls_error.h"

namespace vandrel::testing {
namespace {

// The vandrel's own bounds: long enough for any test, short enough that a client which never
// finishes cannot keep the server thread for long.
link::LinkSettings server_settings() {
  link::LinkSettings settings;
  settings.handshake_timeout = std::chrono::seconds(5);
  settings.io_timeout = std::chrono::seconds(10);
  return settings;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test vandrel: " + what + ": " + link::take_tls_errors());
}

link::Bio memory_bio(const std::string& pem) {
  link::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("BIO_new_mem_buf");
  return bio;
}

link::TlsContext make_server_context(const VandrelOptions& options) {
  link::TlsContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) fail("SSL_CTX_new");
  SSL_CTX* ctx = context.get();

  const auto certificate_source = memory_bio(options.credentials.certificate_pem);
  const link::Certificate certificate(PEM_read_bio_X509(certificate_source.get(), nullptr, nullptr, nullptr));
  const auto key_source = memory_bio(options.credentials.key_pem);
  const link::PrivateKey key(PEM_read_bio_PrivateKey(key_source.get(), nullptr, nullptr, nullptr));
  // The context takes its own references to both objects, so the local handles may free theirs.
  // The last call confirms that the key belongs to the certificate.
  if (!certificate || !key || SSL_CTX_use_certificate(ctx, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    fail("cannot use the certificate and key");
  }
  // This has to follow SSL_CTX_use_certificate, because a chain certificate is attached to the
  // context's current certificate. The argument 1 makes the context take its own reference instead
  // of taking over the caller's.
  link::for_each_pem_certificate(options.credentials.chain_pem, [ctx](X509& chain_certificate) {
    // SSL_CTX_add1_chain_cert, spelt out: the macro's cast does not pass our warnings.
    if (SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 1, &chain_certificate) != 1) fail("cannot add a chain certificate");
  });

  // Session tickets would be unread data on the client's side; the tests do not resume sessions.
  SSL_CTX_set_num_tickets(ctx, 0);
  if (options.max_tls_version) {
    // Versions before TLS 1.2 only pass at security level 0.
    SSL_CTX_set_security_level(ctx, 0);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, *options.max_tls_version) != 1) {
      fail("cannot limit the TLS version");
    }
  }
  return context;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reports, so
// parallel test runs do not collide. The listener is non-blocking so that accept cannot hang when
// a client disappears after poll has announced it.
link::Socket make_listener(std::uint16_t& port) {
  link::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) {
    throw std::runtime_error("test vandrel: socket: " + base::system_error_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("test vandrel: cannot listen: " + base::system_error_text(errno));
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Reads the first four header bytes as a big-endian number: 00 00 01 02 gives (1 << 8) | 2 = 258.
// The cast stops a byte of 0x80 or more from being sign-extended over the higher bits. The header
// must hold at least four bytes.
std::uint32_t payload_length(std::string_view header) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    length = (length << 8) | static_cast<unsigned char>(header[i]);
  }
  return length;
}

}  // namespace

// The client's limits are shorter than the server's 5 and 10 seconds for the handshake and for
// reads and writes.
link::LinkSettings test_link_settings() {
  link::LinkSettings settings;
  settings.expected_server_name = kTestServerName;
  settings.connect_timeout = std::chrono::seconds(3);
  settings.handshake_timeout = std::chrono::seconds(3);
  settings.io_timeout = std::chrono::seconds(3);
  return settings;
}

// The authority is gone after the return and its key with it; its certificate stays in the trust
// file. A second call on the same file replaces that trust, so credentials from the first no
// longer match it.
Credentials trusted_vandrel_credentials(const std::filesystem::path& trust_file) {
  const CertificateAuthority authority;
  install_trust_file(trust_file, authority.certificate_pem());
  return authority.issue_server(kTestServerName);
}

// ---- VandrelPeer ----

VandrelPeer::VandrelPeer(TestVandrel& vandrel, link::Connection connection, int index)
    : vandrel_(vandrel), connection_(std::move(connection)), index_(index) {}

// The peer's operations reach the connection through here, so using a peer after it was closed
// throws a clear error in the script instead of touching an empty optional.
link::Connection& VandrelPeer::open_connection() {
  if (!connection_) throw std::logic_error("the test vandrel's connection is already closed");
  return *connection_;
}

void VandrelPeer::drop_connection() {
  // The duplicate goes first: while it is open, closing the connection would not end the socket.
  vandrel_.forget_active_socket();
  connection_.reset();
}

// Without a header the result is nullopt, which scripts take as the end of the requests. When the
// payload is missing, the frame is still returned with its action but is not recorded. Recording
// happens before any reply is written, so a client that has its answer can already find its
// request in frames().
std::optional<link::ReceivedFrame> VandrelPeer::read_frame() {
  link::Connection& connection = open_connection();
  std::optional<std::string> header = link::recvall(connection, link::kFrameHeaderSize);
  if (!header) return std::nullopt;
  std::optional<std::string> payload = link::recvall(connection, payload_length(*header));
  if (payload) vandrel_.record_frame(index_, *header + *payload);
  return link::ReceivedFrame{link::decode_frame_header(*header).action, std::move(payload)};
}

void VandrelPeer::write_frame(std::string_view action, std::string_view payload) {
  link::send_msg(open_connection(), action, payload);
}

void VandrelPeer::write_raw(std::string_view bytes) { open_connection().send_all(bytes); }

void VandrelPeer::close() {
  open_connection().send_close_notify();
  drop_connection();
}

// The first call only checks that the connection is still open. The client then sees the TCP
// stream end without a TLS closing alert.
void VandrelPeer::close_without_notify() {
  open_connection();
  drop_connection();
}

void VandrelPeer::send_fatal_alert() {
  // Content type alert, TLS 1.2 record version, two bytes: level fatal, internal_error.
  static constexpr char kAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x50};
  // The bytes go straight to the socket, past the TLS layer, so the alert arrives unencrypted.
  // MSG_NOSIGNAL turns a vanished client into an error here rather than a SIGPIPE that would kill
  // the test process.
  if (::send(open_connection().socket_fd(), kAlert, sizeof kAlert, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kAlert)) {
    throw std::runtime_error("test vandrel: cannot send an alert: " + base::system_error_text(errno));
  }
  drop_connection();
}

void VandrelPeer::reset() {
  // Lingering switched on with a time of zero makes the final close send a TCP reset instead of an
  // orderly end.
  const linger abort_on_close{1, 0};
  if (::setsockopt(open_connection().socket_fd(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                   sizeof abort_on_close) != 0) {
    throw std::runtime_error("test vandrel: SO_LINGER: " + base::system_error_text(errno));
  }
  drop_connection();
}

// Keeps the connection open and silent, reading nothing, until the destructor sets stopping_.
void VandrelPeer::stall() {
  open_connection();
  vandrel_.wait_until_stopped();
}

// ---- scripts ----

Script answer_requests(Responder responder) {
  return [responder = std::move(responder)](VandrelPeer& peer) {
    while (const auto request = peer.read_frame()) {
      // An empty list from the responder leaves the request unanswered, and the loop goes on to
      // the next one.
      for (const Reply& reply : responder(*request, peer.index())) {
        peer.write_frame(reply.action, reply.payload);
      }
    }
  };
}

// With {{a, b}, {}}, connection 0 answers two requests with a and b, then reads a third and
// closes. Connection 1, and later ones beyond the list, read one request and close without a
// reply.
Script reply_in_turn(std::vector<std::vector<Reply>> replies_by_connection) {
  return [replies = std::move(replies_by_connection)](VandrelPeer& peer) {
    const auto index = static_cast<std::size_t>(peer.index());
    if (index < replies.size()) {
      for (const Reply& reply : replies[index]) {
        if (!peer.read_frame()) return;
        peer.write_frame(reply.action, reply.payload);
      }
    }
    // Reading the next request first means nothing of the client's is left unread at the close,
    // which would turn it into a reset.
    if (peer.read_frame()) peer.close();
  };
}

// ---- TestVandrel ----

TestVandrel::TestVandrel(VandrelOptions options) : options_(std::move(options)) {
  // Without a script the vandrel reads requests until the client ends the stream and answers none
  // of them.
  if (!options_.script) options_.script = answer_requests([](const auto&, int) {
    return std::vector<Reply>{};
  });
  context_ = make_server_context(options_);
  listener_ = make_listener(port_);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("test vandrel: pipe: " + base::system_error_text(errno));
  }
  wake_reader_ = link::Socket(wake[0]);
  wake_writer_ = link::Socket(wake[1]);
  // The thread starts last because serve() uses the context, listener and pipe made above; if one
  // of those steps throws, there is no thread to join. The port is listening already, so a client
  // may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

TestVandrel::~TestVandrel() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the lock and before the notification, so that a stalled script cannot check the
    // flag, miss the wake-up and sleep on.
    stopping_ = true;
    // Wakes a script blocked in a read, write or handshake: they see the end of the stream.
    if (active_) ::shutdown(active_.get(), SHUT_RDWR);
  }
  changed_.notify_all();
  // One byte always fits into the empty pipe, so the write cannot fail.
  const char wake = 'x';
  [[maybe_unused]] const ssize_t written = ::write(wake_writer_.get(), &wake, 1);
  thread_.join();
}

void TestVandrel::serve() {
  for (;;) {
    pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wake_reader_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;  // EINTR
    // The wake pipe is looked at first, so clients still queued when the destructor runs are not
    // served.
    if (watched[1].revents != 0) return;
    // The accepted socket is left blocking, since SOCK_NONBLOCK is not passed and Linux does not
    // inherit it from the listener.
    link::Socket accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) continue;  // the client gave up before it was accepted
    link::set_no_delay(accepted.get());
    int index = 0;
    {
      const std::lock_guard lock(mutex_);
      index = accepted_++;
      // A duplicate descriptor lets the destructor shut the socket down while the connection owns
      // the original. Shutdown acts on the socket behind both, so it also ends a call blocked on
      // the other one.
      active_ = link::Socket(::fcntl(accepted.get(), F_DUPFD_CLOEXEC, 0));
    }
    changed_.notify_all();
    serve_connection(std::move(accepted), index);
    // Needed for connections dropped before or during the handshake, which never reach
    // drop_connection; after a normal close it does nothing more.
    forget_active_socket();
    {
      const std::lock_guard lock(mutex_);
      ++served_;
    }
    changed_.notify_all();
  }
}

void TestVandrel::serve_connection(link::Socket accepted, int index) {
  // Returning destroys the accepted socket, so the client loses the connection before any
  // handshake and no failure is recorded.
  if (options_.drop_before_handshake && options_.drop_before_handshake(index)) return;
  try {
    VandrelPeer peer(*this,
                     link::Connection::handshake_as_server(std::move(accepted), *context_,
                                                           server_settings(),
                                                           "test client " + std::to_string(index)),
                     index);
    options_.script(peer);
    // A script that returns with the connection open gets an orderly close, so scripts need not
    // end with one.
    if (peer.is_open()) {
      try {
        peer.close();
      } catch (const std::exception&) {
        // The client may have gone already; a closing alert it never sees changes nothing.
      }
    }
  } catch (const std::exception& e) {
    record_failure(index, e.what());
  }
}

void TestVandrel::record_frame(int index, std::string bytes) {
  if (!options_.keep_records) return;
  {
    const std::lock_guard lock(mutex_);
    frames_.push_back(RecordedFrame{index, std::move(bytes)});
  }
  changed_.notify_all();
}

void TestVandrel::record_failure(int index, const std::string& text) {
  const std::lock_guard lock(mutex_);
  // Failures caused by the destructor cutting a script short are not the test's concern.
  if (!stopping_ && options_.keep_records) failures_.push_back("connection " + std::to_string(index) + ": " + text);
}

void TestVandrel::forget_active_socket() {
  const std::lock_guard lock(mutex_);
  active_.reset();
}

void TestVandrel::wait_until_stopped() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_; });
}

int TestVandrel::accepted_connections() const {
  const std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<RecordedFrame> TestVandrel::frames() const {
  const std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> TestVandrel::failures() const {
  const std::lock_guard lock(mutex_);
  return failures_;
}

// A connection counts once it is accepted, before its handshake, so true does not mean that its
// script has started. False means the limit passed first.
bool TestVandrel::wait_for_connections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return accepted_ >= count; });
}

// Also true before the first client, when both counters are 0, so a test that expects a connection
// should call wait_for_connections first. Dropped and failed connections count as served too.
bool TestVandrel::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return served_ == accepted_; });
}

// When the limit passes, this returns the frames that have come so far, so the caller has to check
// how many there are.
std::vector<RecordedFrame> TestVandrel::wait_for_frames(std::size_t count,
                                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
  return frames_;
}

link::Connection connect_to(const TestVandrel& vandrel, const std::filesystem::path& trust_file,
                            const link::LinkSettings& settings) {
  return link::create_socket_client("127.0.0.1", vandrel.port(), trust_file, settings);
}

}  // namespace vandrel::testing
