// vandrel-bench-vandrel: a vandrel that serves made-up sets from memory, for scripts/bench. It is
// never the bottleneck: file content comes from one buffer made at start, and every frame goes out
// with one send. It notes when each measured stretch begins and ends, with the monotonic clock.
//
//   vandrel-bench-vandrel --cert CHAIN.pem --key KEY.pem --port-file FILE --events FILE
//                         --patch-time-file FILE [--models N] [--model-size BYTES] [--folders N]
//                         [--patch-size BYTES] [--rate BYTES_PER_SECOND]
//                         [--patch-files N] [--patch-file-size BYTES] [--sign-key KEY.key]
//
// Model sets: N files of the given size in the given number of folders, the first half of the
// folders in "migrate_formflow" and the rest in "migrate_policy" (models/mNNN/fNNNNNN.json). The
// patch: one file big/big.bin of --patch-size bytes (none when 0), ended with the patch time;
// with --rate, its content goes out no faster than that, as over a slow link. With --patch-files,
// the patch holds that many files of --patch-file-size bytes in --folders folders instead
// (patch/pNNN/fNNNNNN.bin). With --sign-key, the one-file patch is signed: its manifest (for the
// patch time of its first request) goes before the file, signed with that Ed25519 key.
// Polls answer the content of --patch-time-file, read afresh each time. Events, one per line:
// "<event> <connection> <nanoseconds>", with sync-start (first migrate_formflow request),
// sync-end (the last set ended), patch-start (first patch request), patch-end (the request after
// the last patch file, i.e. once it was placed) and poll.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <ctime>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <msgpack.hpp>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/patch_manifest.h"
#include "base/system_error.h"
#include "link/connection.h"
#include "link/frame.h"
#include "link/signatures.h"
#include "link/socket.h"
#include "link/tls_context.h"

namespace {

using namespace vandrel;

struct Options {
  std::string cert;
  std::string key;
  std::string port_file;
  std::string events_file;
  std::string patch_time_file;
  std::uint64_t models = 10000;
  std::uint64_t model_size = 4096;
  std::uint64_t folders = 100;
  std::uint64_t patch_size = 0;
  std::uint64_t rate = 0;  // bytes per second of the patch file's content; 0: as fast as it goes
  std::uint64_t patch_files = 0;
  std::uint64_t patch_file_size = 4096;
  std::string sign_key;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--cert") options.cert = value;
    else if (flag == "--key") options.key = value;
    else if (flag == "--port-file") options.port_file = value;
    else if (flag == "--events") options.events_file = value;
    else if (flag == "--patch-time-file") options.patch_time_file = value;
    else if (flag == "--models") options.models = std::stoull(value);
    else if (flag == "--model-size") options.model_size = std::stoull(value);
    else if (flag == "--folders") options.folders = std::stoull(value);
    else if (flag == "--patch-size") options.patch_size = std::stoull(value);
    else if (flag == "--rate") options.rate = std::stoull(value);
    else if (flag == "--patch-files") options.patch_files = std::stoull(value);
    else if (flag == "--patch-file-size") options.patch_file_size = std::stoull(value);
    else if (flag == "--sign-key") options.sign_key = value;
    else throw std::runtime_error("unknown option " + flag);
  }
  if (options.cert.empty() || options.key.empty() || options.port_file.empty() || options.events_file.empty() ||
      options.patch_time_file.empty() || options.folders == 0) {
    throw std::runtime_error("--cert, --key, --port-file, --events and --patch-time-file are required");
  }
  return options;
}

std::mutex events_mutex;

void note(const Options& options, const char* event, int connection) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  const std::lock_guard lock(events_mutex);
  std::ofstream(options.events_file, std::ios::app) << event << ' ' << connection << ' ' << nanoseconds << '\n';
}

std::string patch_time(const Options& options) {
  std::ifstream in(options.patch_time_file);
  std::string text;
  in >> text;
  return text;
}

// The frame of one file record: frame header, header length, MessagePack header; `content_size`
// bytes of content follow it.
std::string file_frame_start(const std::vector<std::string>& components, const std::string& name,
                             std::uint64_t content_size) {
  msgpack::sbuffer header;
  msgpack::packer<msgpack::sbuffer> packer(header);
  packer.pack_array(2);
  packer.pack(components);
  packer.pack(name);
  const std::uint64_t payload = 4 + header.size() + content_size;
  if (payload > 0xFFFFFFFFULL) throw std::runtime_error("a file too large for one frame");
  std::string frame = link::encode_frame("put_file", "");
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((payload >> (24 - 8 * i)) & 0xFF);
  const auto length = static_cast<std::uint32_t>(header.size());
  for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.append(header.data(), header.size());
  return frame;
}

const std::string& pattern();

// The whole frame of a small file numbered `number`, in folder `prefix` + its folder's number.
std::string small_file_frame(const char* top, const char* prefix, const char* suffix, std::uint64_t number,
                             std::uint64_t folders, std::uint64_t size) {
  char folder[32];
  char name[32];
  std::snprintf(folder, sizeof folder, "%s%03llu", prefix, static_cast<unsigned long long>(number % folders));
  std::snprintf(name, sizeof name, "f%06llu%s", static_cast<unsigned long long>(number), suffix);
  std::string frame = file_frame_start({top, folder}, name, size);
  frame.append(pattern(), 0, size);
  return frame;
}

const std::string& pattern() {
  static const std::string bytes = [] {
    std::string made(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return made;
  }();
  return bytes;
}

// The manifest of the one-file patch for `time`, signed with the key of --sign-key.
std::string signed_manifest_frame(const Options& options, const std::string& time) {
  static const std::string digest = [&options] {
    link::Sha256 hash;
    for (std::uint64_t left = options.patch_size; left > 0;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern().size()));
      hash.update(std::string_view(pattern()).substr(0, piece));
      left -= piece;
    }
    return link::lower_hex(hash.finish());
  }();
  static const link::Ed25519SigningKey key = [&options] {
    std::ifstream in(options.sign_key);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return link::Ed25519SigningKey::from_pem(pem);
  }();
  const std::string body = agent::manifest_body(time, "", {{"big/big.bin", digest, options.patch_size}});
  const std::string manifest = body + agent::signature_line(key.public_key().id(), key.sign(body));
  std::string frame = file_frame_start({}, std::string(agent::kManifestName), manifest.size());
  return frame + manifest;
}

void serve(link::Connection connection, int index, const Options& options) {
  const std::uint64_t half_folders = (options.folders + 1) / 2;
  std::uint64_t next_model[2] = {0, 0};  // per set: the next file number to send
  bool patch_sent = false;
  bool manifest_sent = false;
  std::uint64_t next_patch_file = 0;
  bool sync_started = false;
  bool patch_started = false;
  while (const auto request = link::recv_msg(connection)) {
    const std::string payload = request->payload.value_or("");
    if (request->action == "get_main_vandrel") {
      msgpack::sbuffer record;
      msgpack::packer<msgpack::sbuffer> packer(record);
      packer.pack_map(2);
      packer.pack(std::string("IP"));
      packer.pack(std::string("127.0.0.1"));
      packer.pack(std::string("PORT"));
      std::ifstream port_in(options.port_file);
      int port = 0;
      port_in >> port;
      packer.pack(port);
      link::send_msg(connection, "put_main_vandrel", std::string_view(record.data(), record.size()));
    } else if (request->action == "get_patch_unixtime") {
      note(options, "poll", index);
      link::send_msg(connection, "put_patch_unixtime", patch_time(options));
    } else if (payload == "migrate_formflow" || payload == "migrate_policy") {
      const int set = payload == "migrate_formflow" ? 0 : 1;
      if (set == 0 && !sync_started) {
        sync_started = true;
        note(options, "sync-start", index);
      }
      // The files of this set: those whose folder lies in its half of the folders.
      std::uint64_t& number = next_model[set];
      while (number < options.models && ((number % options.folders) < half_folders) != (set == 0)) ++number;
      if (number < options.models) {
        connection.send_all(small_file_frame("models", "m", ".json", number, options.folders, options.model_size));
        ++number;
      } else {
        if (set == 1) note(options, "sync-end", index);
        number = 0;
        link::send_msg(connection, "put_file_done", "");
      }
    } else if (payload == "patch") {
      if (!patch_started) {
        patch_started = true;
        note(options, "patch-start", index);
      }
      if (next_patch_file < options.patch_files) {
        connection.send_all(
            small_file_frame("patch", "p", ".bin", next_patch_file, options.folders, options.patch_file_size));
        ++next_patch_file;
      } else if (!manifest_sent && !options.sign_key.empty()) {
        manifest_sent = true;
        connection.send_all(signed_manifest_frame(options, patch_time(options)));
      } else if (!patch_sent && options.patch_size > 0) {
        patch_sent = true;
        connection.send_all(file_frame_start({"big"}, "big.bin", options.patch_size));
        // A slow link: pieces of 64 KiB, each sent once its share of the time has passed.
        const std::size_t piece_size = options.rate > 0 ? std::size_t{64} << 10 : pattern().size();
        const auto began = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        for (std::uint64_t left = options.patch_size; left > 0;) {
          const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size));
          if (options.rate > 0) {
            std::this_thread::sleep_until(began + std::chrono::nanoseconds(sent * 1'000'000'000 / options.rate));
          }
          connection.send_all(std::string_view(pattern()).substr(0, piece));
          left -= piece;
          sent += piece;
        }
      } else {
        note(options, "patch-end", index);
        patch_sent = false;
        manifest_sent = false;
        patch_started = false;
        next_patch_file = 0;
        link::send_msg(connection, "put_file_done", patch_time(options));
      }
    } else {
      link::send_msg(connection, "unknown_action", "");
    }
  }
}

int run(const Options& options) {
  // The file's digest and the key are made before the port is published: a patch's time is the
  // transfer's alone.
  if (!options.sign_key.empty()) (void)signed_manifest_frame(options, "0");
  const link::TlsContext context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_use_certificate_chain_file(context.get(), options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the certificate and key");
  }
  link::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    throw std::runtime_error("cannot listen: " + base::system_error_text(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  {
    const std::string partial = options.port_file + ".partial";
    std::ofstream(partial) << ntohs(address.sin_port) << "\n";
    std::rename(partial.c_str(), options.port_file.c_str());
  }
  link::LinkSettings settings;
  settings.io_timeout = std::chrono::hours(24);
  settings.reply_timeout = std::chrono::hours(24);
  for (int index = 0;; ++index) {
    link::Socket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) continue;
    link::set_no_delay(accepted.get());
    std::thread([&context, &options, settings, index, socket = std::move(accepted)]() mutable {
      try {
        serve(link::Connection::handshake_as_server(std::move(socket), *context, settings,
                                                    "connection " + std::to_string(index)),
              index, options);
      } catch (const std::exception&) {
        // A client that goes away ends its connection; the vandrel serves the next.
      }
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  link::ignore_sigpipe();
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "vandrel-bench-vandrel: %s\n", failure.what());
    return 1;
  }
}
