// A vandrel link connection: TLS over an IPv4 TCP stream, in the client or the server role; the
// link that TlsConnector opens.
// It owns its socket and TLS state; destroying it closes the socket at once, sending nothing and
// waiting for nothing. Reads and writes block the calling thread and fail (StreamFailure) after
// the I/O time-out of its settings without progress, reads also once a reply has taken longer
// than the reply time-out (see start_reply_clock), and on a reset or a TLS error. A write to a peer that has gone raises
// SIGPIPE, so a process that uses connections must call ignore_sigpipe() first. Use from one
// thread at a time.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/certificates.h"
#include "link/connector.h"
#include "link/decoded_value.h"
#include "link/link_settings.h"
#include "link/openssl_handles.h"
#include "link/socket.h"

namespace vandrel::link {

class Connection : public Link {
 public:
  // Runs the client side of the TLS handshake over a connected socket, within the handshake
  // time-out: the expected server name goes out as the server name indication, and the peer's
  // certificate must be valid for that name and pass the verification `context` asks for.
  // `peer` names the other end in failure texts, e.g. "127.0.0.1:700".
  static Connection handshake_as_client(Socket socket, SSL_CTX& context,
                                        const LinkSettings& settings, std::string peer);
  // Runs the server side of the TLS handshake over an accepted socket, presenting the certificate
  // of `context`. For test and simulated vandrels; the agent itself is always the client.
  static Connection handshake_as_server(Socket socket, SSL_CTX& context,
                                        const LinkSettings& settings, std::string peer);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override = default;

  // Receives at least one and at most `size` (> 0) bytes into `buffer` and returns how many came;
  // 0 means the peer ended the stream, with or without a closing alert. A reset or a TLS error
  // fails.
  std::size_t receive_some(char* buffer, std::size_t size) override;
  // Writes every byte of `bytes`, going on after partial writes.
  void send_all(std::string_view bytes) override;
  // The reads that follow must be done within the reply time-out of the settings.
  void start_reply_clock() override;
  // Sends the TLS closing alert without waiting for the peer's; the socket stays open.
  void send_close_notify();

  int socket_fd() const { return socket_.get(); }
  // On the client side: the peer's certificate, then every certificate the trust file gave, as
  // the handshake found them; empty on the server side.
  const std::vector<CertificateInfo>& certificates() const override { return certificates_; }
  const LinkSettings& settings() const { return settings_; }
  const std::string& peer() const override { return peer_; }

 private:
  Connection(Socket socket, TlsSession session, LinkSettings settings, std::string peer);
  static Connection handshake(Socket socket, SSL_CTX& context, const LinkSettings& settings,
                              std::string peer, bool as_client);
  SSL* session() const;

  // The session is declared after the socket so that it goes first.
  Socket socket_;
  TlsSession session_;
  LinkSettings settings_;
  std::string peer_;
  std::vector<CertificateInfo> certificates_;
  // When the current reply must be whole; none before the first start_reply_clock().
  std::optional<SteadyClock::time_point> reply_deadline_;
  // The wait a blocking read on the socket gives up after: the I/O time-out, or less when the
  // reply's deadline is nearer.
  std::chrono::milliseconds read_limit_;
  // With a heartbeat: when the next one is due, on the settings' clock.
  std::optional<SteadyClock::time_point> next_beat_;
};

// Sets SIGPIPE to be ignored for the whole process, so that a write to a peer that has gone fails
// instead of ending the process. Programs the agent starts get every signal back at its default.
void ignore_sigpipe();

// Opens a verified TLS connection to a vandrel, in this order: a fresh client configuration that
// trusts only the certificates of `trust_file` (no socket exists if that fails), an IPv4 TCP
// socket, the port converted (see port.h), `host` resolved for IPv4 and connected within the
// connect time-out, then the handshake (see handshake_as_client) within the handshake time-out.
// Nothing stays open after a failure.
Connection create_socket_client(std::string_view host, const Value& port,
                                const std::filesystem::path& trust_file, const LinkSettings& settings);
Connection create_socket_client(std::string_view host, std::int64_t port,
                                const std::filesystem::path& trust_file, const LinkSettings& settings);

}  // namespace vandrel::link
