// Frames over a byte stream: exact bytes on the way out, exact reads on the way in, held payloads
// within their limit and payloads read piece by piece. Most run over bytes in memory; two run over
// a real TLS connection, for what only it can show.

#include "link/frame.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "link/connection.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"
#include "support/test_vandrel.h"

namespace vandrel::link {
namespace {

using testing::Credentials;
using testing::MemoryStream;
using testing::Script;
using testing::TempDir;
using testing::TestVandrel;
using testing::VandrelOptions;
using testing::VandrelPeer;

std::string bytes_of(std::initializer_list<int> values) {
  std::string bytes;
  for (const int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// A 24-byte header with a length and an action field given byte for byte.
std::string raw_header(std::uint32_t length, std::string action_field) {
  action_field.resize(kActionFieldSize, '\0');
  return bytes_of({static_cast<int>(length >> 24), static_cast<int>((length >> 16) & 0xFF),
                   static_cast<int>((length >> 8) & 0xFF), static_cast<int>(length & 0xFF)}) +
         action_field;
}

// Bytes that show any loss, repetition or reordering.
std::string patterned_payload(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string payload(size, '\0');
  for (char& c : payload) c = static_cast<char>(generator() & 0xFF);
  return payload;
}

TEST(FrameTest, SendMsgWritesLengthActionFieldAndPayloadAndReadsThemBack) {
  struct Case {
    std::string action;
    std::string payload;
    std::string header;     // the exact 24 bytes on the wire
    std::string read_back;  // the action as the other side reads it
  };
  const std::string twenty = "abcdefghijklmnopqrst";
  const Case cases[] = {
      {"get_main_vandrel", "", raw_header(0, "get_main_vandrel"), "get_main_vandrel"},
      {"get_file_vandrel", "patch",
       bytes_of({0, 0, 0, 5}) + "get_file_vandrel" + bytes_of({0, 0, 0, 0}), "get_file_vandrel"},
      {twenty, "x", bytes_of({0, 0, 0, 1}) + twenty, twenty},
      {twenty + "uvwxy", "", bytes_of({0, 0, 0, 0}) + twenty, twenty},
      {"", "", std::string(kFrameHeaderSize, '\0'), ""},
      // Every byte of the length field in use but the first.
      {"get_file_vandrel", std::string(0x010203, 'p'), raw_header(0x010203, "get_file_vandrel"),
       "get_file_vandrel"},
  };
  for (const auto& c : cases) {
    MemoryStream out;
    send_msg(out, c.action, c.payload);
    EXPECT_TRUE(out.sent() == c.header + c.payload) << c.action;
    MemoryStream in(out.sent(), 1000);
    const auto frame = recv_msg(in, c.payload.size());
    ASSERT_TRUE(frame) << c.action;
    EXPECT_EQ(frame->action, c.read_back);
    EXPECT_TRUE(frame->payload == c.payload) << c.action;
  }
}

TEST(FrameTest, RecvMsgRemovesEveryNulFromTheActionField) {
  struct Case {
    std::string field;
    std::string action;
  };
  const Case cases[] = {
      {std::string("put_file_done\0xyz", 17), "put_file_donexyz"},
      {std::string("\0\0put_file_done", 15), "put_file_done"},
      {std::string("p\0u\0t", 5), "put"},
      {std::string(kActionFieldSize, '\0'), ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    MemoryStream in(raw_header(2, c.field) + "ok");
    EXPECT_EQ(recv_msg(in), (ReceivedFrame{c.action, "ok"}));
  }
}

TEST(FrameTest, RecvMsgFailsOnAnActionFieldThatIsNotUtf8) {
  const std::string fields[] = {
      "\xFF",
      "get_\x80patch",
      std::string(19, 'a') + "\xC3",  // a two-byte character cut at byte 20
      "\xC0\xAF",                      // overlong
      "\xED\xA0\x80",                  // surrogate
  };
  for (const auto& field : fields) {
    MemoryStream in(raw_header(0, field));
    EXPECT_THROW(recv_msg(in), std::runtime_error) << field;
  }
}

TEST(FrameTest, TheEndOfTheStreamGivesNoFrameOrAMissingPayload) {
  struct Case {
    const char* name;
    std::string bytes;  // all that comes before the stream ends
    std::optional<ReceivedFrame> expected;
  };
  const std::string header_for_100 = raw_header(100, "put_file_vandrel");
  const Case cases[] = {
      {"nothing", "", std::nullopt},
      {"10 header bytes", header_for_100.substr(0, 10), std::nullopt},
      {"23 header bytes", header_for_100.substr(0, 23), std::nullopt},
      {"header for 100 bytes and 50 of them", header_for_100 + std::string(50, 'x'),
       ReceivedFrame{"put_file_vandrel", std::nullopt}},
      {"header alone for 100 bytes", header_for_100, ReceivedFrame{"put_file_vandrel", std::nullopt}},
      {"header for 0 bytes", raw_header(0, "put_file_done"), ReceivedFrame{"put_file_done", ""}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1 << 20}}) {
      MemoryStream in(c.bytes, piece);
      EXPECT_EQ(recv_msg(in), c.expected) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(FrameTest, AFrameIsReadExactlyAndTheNextOneIsLeftWhole) {
  const std::string payload = patterned_payload(70'000, 1);
  const std::string second = encode_frame("put_file_done", "17");
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5000}, std::size_t{1 << 20}}) {
    MemoryStream in(encode_frame("put_file_vandrel", payload) + second, piece);
    EXPECT_TRUE(recv_msg(in, payload.size()) == (ReceivedFrame{"put_file_vandrel", payload})) << piece;
    EXPECT_EQ(in.unread(), second) << piece;
    EXPECT_EQ(recv_msg(in), (ReceivedFrame{"put_file_done", "17"}));
  }
}

TEST(FrameTest, AHeldPayloadAboveItsLimitFailsBeforeAnyOfItIsRead) {
  const std::string payload(kHeldPayloadLimit + 1, 'x');
  MemoryStream in(encode_frame("put\x1b[2Jpatch_unixtime", payload));
  try {
    recv_msg(in);
    ADD_FAILURE() << "held a payload above the limit";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "reply 'put?[2Jpatch_unixtim' announces a payload of 65537 bytes, more than the 65536 such a reply "
              "may hold");
  }
  EXPECT_EQ(in.unread(), payload);
  // At the limit itself, the payload is held.
  MemoryStream at_limit(encode_frame("put_patch_unixtime", payload.substr(1)));
  EXPECT_EQ(recv_msg(at_limit)->payload->size(), kHeldPayloadLimit);
}

TEST(FrameTest, APayloadReaderReadsPieceByPieceNeverPastItsEnd) {
  const std::string payload = patterned_payload(100'000, 2);
  const std::string next = encode_frame("put_file_done", "");
  MemoryStream in(payload + next, 3000);
  PayloadReader reader(in, payload.size());
  std::string read;
  char buffer[4096];
  while (reader.remaining() > 0) {
    const std::size_t n = reader.read(buffer, sizeof buffer);
    EXPECT_EQ(n, std::min<std::size_t>(sizeof buffer, payload.size() - read.size()));
    read.append(buffer, n);
  }
  EXPECT_TRUE(read == payload);
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(in.unread(), next);

  // What is left of a payload is skipped whole; a payload the stream ends inside is cut short.
  MemoryStream skipped(payload + next, 3000);
  PayloadReader skipping(skipped, payload.size());
  skipping.read(buffer, 10);
  skipping.skip_rest();
  EXPECT_EQ(skipped.unread(), next);

  MemoryStream cut(payload.substr(0, 5000));
  PayloadReader cut_short(cut, payload.size());
  try {
    while (cut_short.remaining() > 0) cut_short.read(buffer, sizeof buffer);
    ADD_FAILURE() << "read past the end of the stream";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "payload cut short: the stream ended 95000 bytes before its end");
  }
  cut_short.skip_rest();  // nothing left to skip: it returns
}

// A stream that gives `good` bytes and then fails, as a reset connection does.
class FailingStream : public ByteStream {
 public:
  explicit FailingStream(std::string good) : good_(std::move(good)) {}
  std::size_t receive_some(char* buffer, std::size_t size) override {
    if (position_ == good_.size()) throw StreamFailure("connection reset");
    const std::size_t n = std::min(size, good_.size() - position_);
    std::memcpy(buffer, good_.data() + position_, n);
    position_ += n;
    return n;
  }
  void send_all(std::string_view) override {}

 private:
  std::string good_;
  std::size_t position_ = 0;
};

TEST(FrameTest, AStreamThatFailsInsideAPayloadFailsAsTheStreamAndCountsWhatCame) {
  FailingStream stream(std::string(3000, 'x'));
  PayloadReader reader(stream, 10'000);
  char buffer[8192];
  EXPECT_THROW(reader.read(buffer, sizeof buffer), StreamFailure);
  EXPECT_EQ(reader.remaining(), 7000u);
}

// Lets the process map at most `headroom` more bytes of data while it lives, so that a 4 GiB
// allocation fails instead of quietly reserving address space.
class DataLimit {
 public:
  explicit DataLimit(std::uint64_t headroom) {
    getrlimit(RLIMIT_DATA, &old_);
    rlimit limited = old_;
    limited.rlim_cur = std::min<rlim_t>(old_.rlim_max, data_in_use() + headroom);
    setrlimit(RLIMIT_DATA, &limited);
  }
  ~DataLimit() { setrlimit(RLIMIT_DATA, &old_); }
  DataLimit(const DataLimit&) = delete;
  DataLimit& operator=(const DataLimit&) = delete;

 private:
  static std::uint64_t data_in_use() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::uint64_t kilobytes = 0;
    while (status >> key) {
      if (key == "VmData:" && status >> kilobytes) return kilobytes * 1024;
    }
    ADD_FAILURE() << "no VmData in /proc/self/status";
    return 0;
  }
  rlimit old_{};
};

TEST(FrameTest, AHeaderAnnouncingFourGibibytesAllocatesOnlyWhatArrives) {
  MemoryStream in(raw_header(0xFFFFFFFF, "put_file_vandrel") + std::string(100'000, 'x'));
  std::optional<ReceivedFrame> frame;
  {
    const DataLimit limit(256 * 1024 * 1024);
    frame = recv_msg(in, 0xFFFFFFFF);
  }
  EXPECT_EQ(frame, (ReceivedFrame{"put_file_vandrel", std::nullopt}));
}

TEST(FrameTest, APayloadTooLargeForTheLengthFieldSendsNothing) {
  const std::size_t size = (std::size_t{1} << 32);
  // Address space only: never touched, so no memory is used.
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(pages), size);
  MemoryStream out;
  EXPECT_THROW(send_msg(out, "get_file_vandrel", huge), std::runtime_error);
  munmap(pages, size);
  EXPECT_EQ(out.sent(), "");
}

class FrameOverTlsTest : public ::testing::Test {
 protected:
  // Starts a test vandrel running `script` and opens a client connection to it.
  Connection connect(Script script) {
    vandrel_.emplace(VandrelOptions{credentials_, std::move(script), std::nullopt});
    return testing::connect_to(*vandrel_, trust_file());
  }
  TestVandrel& vandrel() { return *vandrel_; }
  std::filesystem::path trust_file() const { return dir_.path() / "server.crt"; }

  TempDir dir_;
  Credentials credentials_ = testing::trusted_vandrel_credentials(trust_file());
  std::optional<TestVandrel> vandrel_;
};

TEST_F(FrameOverTlsTest, AResetIsAFailureNotTheEndOfTheStream) {
  Connection connection = connect([](VandrelPeer& peer) { peer.reset(); });
  try {
    recv_msg(connection);
    ADD_FAILURE() << "a reset connection read as the end of the stream";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("reset"), std::string::npos) << e.what();
  }
}

TEST_F(FrameOverTlsTest, LargePayloadsCrossManyTlsRecordsExactlyInBothDirections) {
  const std::string request = patterned_payload(3 * 1024 * 1024 + 7, 1);
  const std::string reply = patterned_payload(4 * 1024 * 1024 + 3, 2);
  Connection connection = connect([&](VandrelPeer& peer) {
    peer.read_frame();
    // Both reply frames in one write: the second must not be swallowed by reading the first.
    peer.write_raw(encode_frame("put_file_vandrel", reply) + encode_frame("put_file_done", "17"));
    peer.read_frame();
  });
  send_msg(connection, "get_file_vandrel", request);
  EXPECT_EQ(recv_msg(connection, reply.size()), (ReceivedFrame{"put_file_vandrel", reply}));
  EXPECT_EQ(recv_msg(connection), (ReceivedFrame{"put_file_done", "17"}));
  const auto frames = vandrel().frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].bytes == raw_header(static_cast<std::uint32_t>(request.size()),
                                            "get_file_vandrel") + request);
}

}  // namespace
}  // namespace vandrel::link
