// vandrel-sim: a small vandrel for tests, the demo and benchmarks. It serves a folder (see
// served_folder.h) over the same frames and TLS code the agent uses, one thread per connection,
// and logs every request on standard output.
//
//   vandrel-sim --listen 127.0.0.1:7000 --root DIR --cert CHAIN.pem --key KEY.pem
//               [--main IP:PORT | --main-file FILE] [--port-file FILE] [--hold-file FILE]
//
// --main names the main vandrel it reports; --main-file is read at every request instead ("IP PORT"
// on one line, or empty for no main vandrel). Without either it answers with an empty payload.
// Port 0 listens on a free port, which --port-file receives once listening.
//
// --hold-file FILE lets a test catch a client at one point of a set: while FILE exists and holds
// "SET:PATH" (a file of that set) or "SET:done" (the end of the set), the reply for that point
// waits, after a line "holding before SET:..." on standard output, until FILE is removed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/system_error.h"
#include "link/connection.h"
#include "link/frame.h"
#include "link/socket.h"
#include "link/tls_context.h"
#include "served_folder.h"

namespace {

using namespace vandrel;

struct Options {
  std::string listen_ip = "127.0.0.1";
  int listen_port = 0;
  std::filesystem::path root;
  std::filesystem::path cert;
  std::filesystem::path key;
  std::string main_ip;
  int main_port = -1;
  std::filesystem::path main_file;
  std::filesystem::path port_file;
  std::filesystem::path hold_file;
};

std::mutex output_mutex;

void say(const std::string& line) {
  const std::lock_guard<std::mutex> lock(output_mutex);
  std::cout << "vandrel-sim: " << line << std::endl;
}

std::pair<std::string, int> split_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("address without port: " + text);
  return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--listen") {
      std::tie(options.listen_ip, options.listen_port) = split_address(value);
    } else if (flag == "--root") {
      options.root = value;
    } else if (flag == "--cert") {
      options.cert = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--main") {
      std::tie(options.main_ip, options.main_port) = split_address(value);
    } else if (flag == "--main-file") {
      options.main_file = value;
    } else if (flag == "--port-file") {
      options.port_file = value;
    } else if (flag == "--hold-file") {
      options.hold_file = value;
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  if (options.root.empty() || options.cert.empty() || options.key.empty()) {
    throw std::runtime_error("--root, --cert and --key are required");
  }
  return options;
}

link::TlsContext server_context(const Options& options) {
  link::TlsContext context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(context.get(), options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    throw std::runtime_error("cannot load the certificate " + options.cert.string() + " and key " +
                             options.key.string());
  }
  return context;
}

// The main record payload, or empty when no main vandrel is to be reported.
std::string main_record(const Options& options) {
  if (!options.main_file.empty()) {
    std::ifstream in(options.main_file);
    std::string ip;
    int port = 0;
    if (in >> ip >> port) return sim::make_main_record(ip, port);
    return {};
  }
  if (options.main_port >= 0) return sim::make_main_record(options.main_ip, options.main_port);
  return {};
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits while the hold file names `point`.
void hold_at(const Options& options, const std::string& who, const std::string& point) {
  if (options.hold_file.empty()) return;
  const auto named = [&] {
    std::ifstream in(options.hold_file);
    std::string text;
    return in && std::getline(in, text) && text == point;
  };
  if (!named()) return;
  say(who + ": holding before " + point);
  while (std::filesystem::exists(options.hold_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void serve(link::Connection connection, int index, const Options& options) {
  const std::string who = "connection " + std::to_string(index);
  std::map<std::string, sim::SetWalk> walks;  // this connection's place in each set
  try {
    while (const auto request = link::recv_msg(connection)) {
      const std::string payload = request->payload.value_or("");
      std::string reply_action;
      std::string reply;
      std::string note;
      if (request->action == "get_main_vandrel") {
        reply_action = "put_main_vandrel";
        reply = main_record(options);
        note = reply.empty() ? "no main vandrel" : std::to_string(reply.size()) + " bytes";
      } else if (request->action == "get_patch_unixtime") {
        reply_action = "put_patch_unixtime";
        reply = sim::read_patch_unixtime(options.root);
        note = "'" + reply + "'";
      } else if (request->action == "get_file_vandrel") {
        auto walk = walks.find(payload);
        if (walk == walks.end()) walk = walks.emplace(payload, sim::SetWalk(options.root, payload)).first;
        if (const auto file = walk->second.next()) {
          hold_at(options, who, payload + ":" + file->string());
          reply_action = "put_file";
          const std::string content = read_whole(walk->second.folder() / *file);
          reply = sim::make_file_record(*file, content);
          note = file->string() + " (" + std::to_string(content.size()) + " bytes)";
        } else {
          walks.erase(walk);
          hold_at(options, who, payload + ":done");
          reply_action = "put_file_done";
          if (payload == "patch") reply = sim::read_patch_unixtime(options.root);
          note = "set done" + (reply.empty() ? std::string() : ", patch time '" + reply + "'");
        }
      } else {
        reply_action = "unknown_action";
      }
      say(who + ": " + request->action + (payload.empty() ? "" : " '" + payload + "'") + " -> " + reply_action +
          (note.empty() ? "" : " " + note));
      link::send_msg(connection, reply_action, reply);
    }
    say(who + ": closed by the agent");
  } catch (const std::exception& failure) {
    say(who + ": ended: " + failure.what());
  }
}

int run(const Options& options) {
  const link::TlsContext context = server_context(options);
  link::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) throw std::runtime_error("socket: " + base::system_error_text(errno));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.listen_port));
  if (::inet_pton(AF_INET, options.listen_ip.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + options.listen_ip);
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    throw std::runtime_error("cannot listen on " + options.listen_ip + ":" + std::to_string(options.listen_port) +
                             ": " + base::system_error_text(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  if (!options.port_file.empty()) {
    // Written whole under another name and renamed, so a reader never sees half a number.
    const std::filesystem::path partial = options.port_file.string() + ".partial";
    std::ofstream(partial) << port << "\n";
    std::filesystem::rename(partial, options.port_file);
  }
  say("listening on " + options.listen_ip + ":" + std::to_string(port) + ", serving " + options.root.string());

  link::LinkSettings settings;
  // An agent's connection may idle for long between requests.
  settings.io_timeout = std::chrono::hours(24);
  settings.reply_timeout = std::chrono::hours(24);
  for (int index = 0;; ++index) {
    link::Socket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      throw std::runtime_error("accept: " + base::system_error_text(errno));
    }
    std::thread([&context, &options, settings, index, socket = std::move(accepted)]() mutable {
      try {
        serve(link::Connection::handshake_as_server(std::move(socket), *context, settings,
                                                    "connection " + std::to_string(index)),
              index, options);
      } catch (const std::exception& failure) {
        say("connection " + std::to_string(index) + ": " + failure.what());
      }
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  vandrel::link::ignore_sigpipe();
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "vandrel-sim: %s\n", failure.what());
    return 1;
  }
}
