#include "link/connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/system_error.h"
#include "link/port.h"
#include "link/tls_context.h"
#include "link/tls_error.h"

namespace vandrel::link {
namespace {

// What one call into the TLS layer gave, captured before anything else can change errno or the
// error queue.
struct TlsStep {
  int error = SSL_ERROR_NONE;  // SSL_get_error's verdict
  int system_error = 0;        // errno right after the call
};

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a socket whose peer has
// gone. The process ignores SIGPIPE once, at its start (see ignore_sigpipe), so that such a write
// merely fails, without a signal call around every TLS call.
template <typename Call>
TlsStep call_tls(SSL* session, Call call) {
  // SSL_get_error needs an empty error queue before the call. Clearing it walks all of its slots
  // every time; looking first costs a fraction of that, and the queue is almost always empty.
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
  const int result = call();
  TlsStep step;
  step.system_error = errno;
  step.error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(session, result);
  return step;
}

short events_for(int tls_error) { return tls_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

bool wants_socket(int tls_error) {
  return tls_error == SSL_ERROR_WANT_READ || tls_error == SSL_ERROR_WANT_WRITE;
}

// The reason for a failed TLS call; consumes the error queue.
std::string failure_reason(const TlsStep& step) {
  std::string queued = take_tls_errors();
  if (!queued.empty()) return queued;
  if (step.error == SSL_ERROR_SYSCALL && step.system_error != 0) {
    return base::system_error_text(step.system_error);
  }
  if (step.error == SSL_ERROR_SYSCALL || step.error == SSL_ERROR_ZERO_RETURN) {
    return "connection closed by peer";
  }
  return "TLS error " + std::to_string(step.error);
}

// The peer's certificate and the trust anchors of `context`: what will expire under the agent.
std::vector<CertificateInfo> handshake_certificates(const SSL& ssl, SSL_CTX& context) {
  std::vector<CertificateInfo> found;
  if (const X509* peer = SSL_get0_peer_certificate(&ssl)) found.push_back(describe_certificate(*peer));
  X509_STORE* store = SSL_CTX_get_cert_store(&context);
  STACK_OF(X509_OBJECT)* objects = store != nullptr ? X509_STORE_get0_objects(store) : nullptr;
  const int count = objects != nullptr ? sk_X509_OBJECT_num(objects) : 0;
  for (int i = 0; i < count; ++i) {
    if (const X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      found.push_back(describe_certificate(*anchor));
    }
  }
  return found;
}

std::string milliseconds_text(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

Connection::Connection(Socket socket, TlsSession session, LinkSettings settings, std::string peer)
    : socket_(std::move(socket)),
      session_(std::move(session)),
      settings_(std::move(settings)),
      peer_(std::move(peer)),
      read_limit_(settings_.io_timeout) {}

Connection Connection::handshake_as_client(Socket socket, SSL_CTX& context,
                                           const LinkSettings& settings, std::string peer) {
  return handshake(std::move(socket), context, settings, std::move(peer), true);
}

Connection Connection::handshake_as_server(Socket socket, SSL_CTX& context,
                                           const LinkSettings& settings, std::string peer) {
  return handshake(std::move(socket), context, settings, std::move(peer), false);
}

Connection Connection::handshake(Socket socket, SSL_CTX& context, const LinkSettings& settings,
                                 std::string peer, bool as_client) {
  const std::string failed = "TLS handshake with " + peer + " failed: ";
  ERR_clear_error();
  set_non_blocking(socket.get());
  TlsSession session(SSL_new(&context));
  if (!session) throw std::runtime_error(failed + take_tls_errors());
  SSL* ssl = session.get();
  // A peer that closes without a closing alert has simply ended the stream.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Whole TLS records, and what follows them, in one read from the socket instead of two; the
  // frames read on top still take exactly their own bytes.
  SSL_set_read_ahead(ssl, 1);
  if (SSL_set_fd(ssl, socket.get()) != 1) throw std::runtime_error(failed + take_tls_errors());
  if (as_client) {
    const std::string& name = settings.expected_server_name;
    if (name.empty()) throw std::runtime_error(failed + "no expected server name is set");
    // The name check uses this name alone; the address dialled plays no part in it.
    // SSL_set_tlsext_host_name, spelt out: the macro's cast does not pass our warnings.
    const long sni_set = SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                  const_cast<char*>(name.c_str()));
    // As browsers and other TLS clients match names: a wildcard stands for a whole label only.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (sni_set != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
      throw std::runtime_error(failed + take_tls_errors());
    }
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }

  const auto deadline = settings.clock() + settings.handshake_timeout;
  for (;;) {
    const TlsStep step = call_tls(ssl, [&] { return SSL_do_handshake(ssl); });
    if (step.error == SSL_ERROR_NONE) break;
    if (wants_socket(step.error)) {
      if (!wait_until_ready(socket.get(), events_for(step.error), deadline, settings.clock, settings.heartbeat,
                            settings.heartbeat_interval)) {
        ERR_clear_error();
        throw std::runtime_error("TLS handshake with " + peer + " timed out after " +
                                 milliseconds_text(settings.handshake_timeout));
      }
      continue;
    }
    std::string reason = failure_reason(step);
    const long verdict = SSL_get_verify_result(ssl);
    if (as_client && verdict != X509_V_OK) {
      reason += " (" + std::string(X509_verify_cert_error_string(verdict));
      if (verdict == X509_V_ERR_HOSTNAME_MISMATCH) {
        reason += ": the certificate is not valid for the expected name '" + settings.expected_server_name + "'";
      }
      reason += ")";
    }
    throw std::runtime_error(failed + reason);
  }
  // After the handshake every read and write is one blocking call bounded by the I/O time-out,
  // instead of a try, a wait and a retry.
  set_blocking_within(socket.get(), settings.io_timeout);
  Connection connection(std::move(socket), std::move(session), settings, std::move(peer));
  if (as_client) connection.certificates_ = handshake_certificates(*ssl, context);
  return connection;
}

[[gnu::hot]] SSL* Connection::session() const {
  if (!session_) throw std::logic_error("use of a connection that was moved away");
  return session_.get();
}

namespace {

// A blocking call that wanted the socket again gave up after the I/O time-out without progress;
// any other such answer (a record that carried no data) is simply tried again.
bool timed_out(const TlsStep& step) {
  return wants_socket(step.error) && (step.system_error == EAGAIN || step.system_error == EWOULDBLOCK);
}

}  // namespace

[[gnu::hot]] void Connection::start_reply_clock() {
  reply_deadline_ = settings_.clock() + settings_.reply_timeout;
}

[[gnu::hot]] std::size_t Connection::receive_some(char* buffer, std::size_t size) {
  SSL* ssl = session();
  // With a heartbeat the wait goes in slices, the heartbeat is called whenever its interval has
  // passed (a reply that trickles in never lets a slice run out), and the I/O time-out is counted
  // on the settings' clock from the last byte that came from the socket.
  // A slice and the time between a heartbeat and the next look for one are half the interval, so
  // that heartbeats are never further apart than the interval.
  const std::chrono::milliseconds half_interval = std::max(settings_.heartbeat_interval / 2, std::chrono::milliseconds(1));
  std::optional<SteadyClock::time_point> quiet_deadline;
  std::uint64_t bytes_in = 0;
  if (settings_.heartbeat) {
    const SteadyClock::time_point start = settings_.clock();
    quiet_deadline = start + settings_.io_timeout;
    if (!next_beat_) next_beat_ = start + half_interval;
    bytes_in = BIO_number_read(SSL_get_rbio(ssl));
  }
  for (;;) {
    // The socket waits at most until the reply's deadline. Its limit changes only when the
    // deadline is nearer than the I/O time-out, or was and is no longer: rarely a system call.
    std::chrono::milliseconds limit = settings_.io_timeout;
    const SteadyClock::time_point now = reply_deadline_ || quiet_deadline ? settings_.clock() : SteadyClock::time_point{};
    if (quiet_deadline) {
      if (const std::uint64_t read_so_far = BIO_number_read(SSL_get_rbio(ssl)); read_so_far != bytes_in) {
        bytes_in = read_so_far;
        quiet_deadline = now + settings_.io_timeout;
      }
      if (now >= *next_beat_) {
        settings_.heartbeat();
        next_beat_ = now + half_interval;
      }
    }
    if (reply_deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*reply_deadline_ - now);
      if (left.count() <= 0) {
        throw StreamFailure("reading from " + peer_ + " timed out: the reply was not whole within " +
                            milliseconds_text(settings_.reply_timeout));
      }
      limit = std::min(limit, left);
    }
    if (quiet_deadline) {
      const auto quiet_left = std::chrono::ceil<std::chrono::milliseconds>(*quiet_deadline - now);
      if (quiet_left.count() <= 0) {
        throw StreamFailure("reading from " + peer_ + " timed out: nothing came for " +
                            milliseconds_text(settings_.io_timeout));
      }
      limit = std::min({limit, quiet_left, half_interval});
    }
    if (limit != read_limit_ && (limit < settings_.io_timeout || read_limit_ < settings_.io_timeout)) {
      set_read_limit(socket_.get(), limit);
      read_limit_ = limit;
    }
    std::size_t got = 0;
    const TlsStep step = call_tls(ssl, [&] { return SSL_read_ex(ssl, buffer, size, &got); });
    if (step.error == SSL_ERROR_NONE) return got;
    if (step.error == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return 0;
    }
    if (timed_out(step)) {
      ERR_clear_error();
      // A wait cut short (by the reply's deadline, or a slice between heartbeats) goes round once
      // more, to say so or to wait on.
      if (read_limit_ < settings_.io_timeout) continue;
      throw StreamFailure("reading from " + peer_ + " timed out: nothing came for " +
                               milliseconds_text(settings_.io_timeout));
    }
    if (wants_socket(step.error)) continue;
    if (step.error == SSL_ERROR_SYSCALL && step.system_error == ECONNRESET) {
      ERR_clear_error();
      throw StreamFailure("connection with " + peer_ + " was reset");
    }
    throw StreamFailure("reading from " + peer_ + " failed: " + failure_reason(step));
  }
}

[[gnu::hot]] void Connection::send_all(std::string_view bytes) {
  SSL* ssl = session();
  while (!bytes.empty()) {
    std::size_t written = 0;
    // After a WANT_* answer OpenSSL needs the very same buffer and length again; `bytes` only
    // moves on once a call has succeeded.
    const TlsStep step =
        call_tls(ssl, [&] { return SSL_write_ex(ssl, bytes.data(), bytes.size(), &written); });
    if (step.error == SSL_ERROR_NONE) {
      bytes.remove_prefix(written);
      continue;
    }
    if (timed_out(step)) {
      ERR_clear_error();
      throw StreamFailure("writing to " + peer_ + " timed out: nothing went out for " +
                               milliseconds_text(settings_.io_timeout));
    }
    if (wants_socket(step.error)) continue;
    if (step.error == SSL_ERROR_SYSCALL && (step.system_error == ECONNRESET || step.system_error == EPIPE)) {
      ERR_clear_error();
      throw StreamFailure("writing to " + peer_ + " failed: connection " +
                               (step.system_error == EPIPE ? "closed" : "reset") + " by peer");
    }
    throw StreamFailure("writing to " + peer_ + " failed: " + failure_reason(step));
  }
}

void Connection::send_close_notify() {
  SSL* ssl = session();
  for (;;) {
    // 0 means our alert is out and the peer's has not come yet, which is all we wait for.
    const TlsStep step = call_tls(ssl, [&] {
      const int result = SSL_shutdown(ssl);
      return result >= 0 ? 1 : result;
    });
    if (step.error == SSL_ERROR_NONE) return;
    if (timed_out(step)) {
      ERR_clear_error();
      throw StreamFailure("closing the connection with " + peer_ + " timed out");
    }
    if (wants_socket(step.error)) continue;
    throw StreamFailure("closing the connection with " + peer_ + " failed: " + failure_reason(step));
  }
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

Connection create_socket_client(std::string_view host, const Value& port,
                                const std::filesystem::path& trust_file, const LinkSettings& settings) {
  const TlsContext context = make_client_context(trust_file);
  Socket socket = make_tcp_socket();
  const std::uint16_t number = convert_port(port);
  std::string peer = std::string(host) + ":" + std::to_string(number);
  // Looking the name up and connecting share the connect time-out.
  const auto deadline = settings.clock() + settings.connect_timeout;
  const sockaddr_in address = resolve_ipv4_before(host, number, deadline, settings.connect_timeout, settings.clock);
  connect_before(socket, address, deadline, settings.connect_timeout, peer, settings.clock, settings.heartbeat,
                 settings.heartbeat_interval);
  return Connection::handshake_as_client(std::move(socket), *context, settings, std::move(peer));
}

Connection create_socket_client(std::string_view host, std::int64_t port,
                                const std::filesystem::path& trust_file, const LinkSettings& settings) {
  return create_socket_client(host, Value(make_integer(port)), trust_file, settings);
}

std::unique_ptr<Link> TlsConnector::open(std::string_view host, const Value& port, const Heartbeat& heartbeat) {
  LinkSettings settings = settings_;
  settings.heartbeat = heartbeat;
  return std::make_unique<Connection>(create_socket_client(host, port, trust_file_, settings));
}

}  // namespace vandrel::link
