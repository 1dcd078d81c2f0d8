// vandrel-ideal-client: the least a client must do for the agent's exchanges, for scripts/bench to
// measure the agent against. It speaks the same frames over the same TLS, verified the same way,
// and places each file the same way (an anonymous new file in the target's folder, the old file's
// owner and mode kept, linked and renamed over the target) with the least durability any durable
// placement needs: one syncfs at the end of each set and of the patch, none per file. Nothing
// else: no logging, no checks of what comes, no time-outs, one blocking socket, folders opened
// once.
//
//   vandrel-ideal-client --port N --trust CA.pem --name NAME --root DIR --mode models [--owner ID]
//                                                            (model files to user and group ID)
//   vandrel-ideal-client ... --mode patch --local-time T    (polls once a second until the
//                                                            vandrel's time is newer, fetches)
//   vandrel-ideal-client ... --mode idle --seconds S        (polls once a second for S seconds)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <msgpack.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

struct Options {
  int port = 0;
  std::string trust;
  std::string name;
  std::string root;
  std::string mode;
  std::string local_time;
  int seconds = 60;
  int owner = -1;  // with --owner UID: model files are given to that user and group id
};

class Client {
 public:
  explicit Client(const Options& options) {
    if (SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(context_.get(), options.trust.c_str(), nullptr) != 1) {
      die("cannot load the trust file");
    }
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_read_ahead(context_.get(), 1);
    const int one = 1;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("cannot connect");
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), socket_.get());
    SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(options.name.c_str()));
    SSL_set1_host(ssl_.get(), options.name.c_str());
    if (SSL_connect(ssl_.get()) != 1) die("the handshake failed");
  }

  void send(const std::string& action, const std::string& payload) {
    std::string frame(24, '\0');
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    std::memcpy(frame.data() + 4, action.data(), std::min<std::size_t>(action.size(), 20));
    frame += payload;
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), frame.data(), frame.size(), &written) != 1) die("cannot write");
  }
  void read_exactly(char* buffer, std::size_t size) {
    while (size > 0) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buffer, size, &got) != 1) die("cannot read");
      buffer += got;
      size -= got;
    }
  }
  // The next frame's action and payload length.
  std::pair<std::string, std::uint32_t> header() {
    char bytes[24];
    read_exactly(bytes, sizeof bytes);
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    return {std::string(bytes + 4, strnlen(bytes + 4, 20)), length};
  }
  std::string payload(std::uint32_t length) {
    std::string bytes(length, '\0');
    read_exactly(bytes.data(), length);
    return bytes;
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  vandrel::base::UniqueFd socket_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

class Placer {
 public:
  Placer(const std::string& root, int owner)
      : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), owner_(owner) {}

  // Reads one file record of `length` bytes from `client` and places its file.
  void place(Client& client, std::uint32_t length) {
    char length_bytes[4];
    client.read_exactly(length_bytes, 4);
    std::uint32_t header_length = 0;
    for (const char byte : length_bytes) header_length = (header_length << 8) | static_cast<unsigned char>(byte);
    const std::string header = client.payload(header_length);
    const msgpack::object_handle handle = msgpack::unpack(header.data(), header.size());
    const msgpack::object& list = handle.get();
    std::string folder_path;
    for (const auto& component : list.via.array.ptr[0].as<std::vector<std::string>>()) folder_path += "/" + component;
    const std::string name = list.via.array.ptr[1].as<std::string>();

    const int folder = folder_fd(folder_path);
    vandrel::base::UniqueFd file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    // The same result on disk as the agent's: a file that replaces another keeps its owner, group
    // and mode, and a link or anything but a plain file there is not replaced.
    struct stat old {};
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(old.st_mode)) die("not a regular file: " + name);
      if (::fchown(file.get(), old.st_uid, old.st_gid) != 0 || ::fchmod(file.get(), old.st_mode & 07777) != 0) {
        die("cannot keep the owner and mode of " + name);
      }
    }
    if (owner_ >= 0 && ::fchown(file.get(), static_cast<uid_t>(owner_), static_cast<gid_t>(owner_)) != 0) {
      die("cannot give a file away");
    }
    for (std::uint64_t left = length - 4 - header_length; left > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      client.read_exactly(buffer_.data(), piece);
      if (::write(file.get(), buffer_.data(), piece) != static_cast<ssize_t>(piece)) die("cannot write a file");
      left -= piece;
    }
    const std::string temporary = ".ideal-" + std::to_string(counter_++);
    if (::linkat(file.get(), "", folder, temporary.c_str(), AT_EMPTY_PATH) != 0) die("cannot link a file");
    file.reset();
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) die("cannot rename a file");
  }

  // Everything placed so far on stable storage.
  void sync() {
    if (::syncfs(root_.get()) != 0) die("cannot sync the file system");
  }

 private:
  int folder_fd(const std::string& path) {
    const auto known = folders_.find(path);
    if (known != folders_.end()) return known->second.get();
    int folder = root_.get();
    vandrel::base::UniqueFd opened;
    for (std::size_t begin = 1; begin <= path.size();) {
      const std::size_t end = std::min(path.find('/', begin), path.size());
      const std::string part = path.substr(begin, end - begin);
      ::mkdirat(folder, part.c_str(), 0777);
      opened.reset(::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder = opened.get();
      begin = end + 1;
    }
    if (!opened) return root_.get();
    return folders_.emplace(path, std::move(opened)).first->second.get();
  }

  vandrel::base::UniqueFd root_;
  int owner_;
  std::map<std::string, vandrel::base::UniqueFd> folders_;
  std::uint64_t counter_ = 0;
  std::vector<char> buffer_ = std::vector<char>(std::size_t{256} * 1024);
};

void run_models(Client& client, Placer& placer) {
  for (const char* set : {"migrate_formflow", "migrate_policy"}) {
    for (;;) {
      client.send("get_file_vandrel", set);
      const auto [action, length] = client.header();
      if (action == "put_file_done") {
        client.payload(length);
        placer.sync();
        break;
      }
      placer.place(client, length);
    }
  }
}

std::string poll(Client& client) {
  client.send("get_patch_unixtime", "");
  const auto [action, length] = client.header();
  return client.payload(length);
}

void run_patch(Client& client, Placer& placer, const std::string& local_time) {
  while (poll(client) <= local_time) std::this_thread::sleep_for(std::chrono::seconds(1));
  for (;;) {
    client.send("get_file_vandrel", "patch");
    const auto [action, length] = client.header();
    if (action == "put_file_done") {
      client.payload(length);
      placer.sync();
      return;
    }
    placer.place(client, length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string flag = argv[i];
      const std::string value = argv[i + 1];
      if (flag == "--port") options.port = std::stoi(value);
      else if (flag == "--trust") options.trust = value;
      else if (flag == "--name") options.name = value;
      else if (flag == "--root") options.root = value;
      else if (flag == "--mode") options.mode = value;
      else if (flag == "--local-time") options.local_time = value;
      else if (flag == "--seconds") options.seconds = std::stoi(value);
      else if (flag == "--owner") options.owner = std::stoi(value);
      else die("unknown option " + flag);
    }
    Client client(options);
    Placer placer(options.root, options.mode == "models" ? options.owner : -1);
    if (options.mode == "models") {
      run_models(client, placer);
    } else if (options.mode == "patch") {
      run_patch(client, placer, options.local_time);
    } else if (options.mode == "idle") {
      for (int i = 0; i < options.seconds; ++i) {
        poll(client);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    } else {
      die("unknown mode " + options.mode);
    }
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "vandrel-ideal-client: %s\n", failure.what());
    return 1;
  }
}
