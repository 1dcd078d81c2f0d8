#include "link/frame.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"
#include "support/test_vandrel.h"

namespace vandrel::link {
namespace {

using testing::Credentials;
using testing::Reply;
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

class FrameTest : public ::testing::Test {
 protected:
  // Starts a test vandrel running `script` and opens a client connection to it.
  Connection connect(Script script, LinkSettings settings = testing::test_link_settings()) {
    vandrel_.emplace(VandrelOptions{credentials_, std::move(script), std::nullopt});
    return testing::connect_to(*vandrel_, dir_.path(), settings);
  }
  TestVandrel& vandrel() { return *vandrel_; }

  TempDir dir_;
  Credentials credentials_ = testing::trusted_vandrel_credentials(dir_.path());
  std::optional<TestVandrel> vandrel_;
};

Script echo_requests() {
  return testing::answer_requests([](const ReceivedFrame& request, int) {
    return std::vector<Reply>{{request.action, request.payload.value_or("")}};
  });
}

TEST_F(FrameTest, SendMsgWritesLengthActionFieldAndPayload) {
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
  Connection connection = connect(echo_requests());
  for (const auto& c : cases) {
    send_msg(connection, c.action, c.payload);
    const auto reply = recv_msg(connection);
    ASSERT_TRUE(reply) << c.action;
    EXPECT_EQ(reply->action, c.read_back);
    EXPECT_EQ(reply->payload, c.payload) << c.action;
  }
  const auto frames = vandrel().frames();
  ASSERT_EQ(frames.size(), std::size(cases));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, cases[i].header + cases[i].payload) << cases[i].action;
  }
}

TEST_F(FrameTest, RecvMsgRemovesEveryNulFromTheActionField) {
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
  Connection connection = connect([&](VandrelPeer& peer) {
    for (const auto& c : cases) peer.write_raw(raw_header(2, c.field) + "ok");
    peer.read_frame();  // until the client is done
  });
  for (const auto& c : cases) {
    const auto frame = recv_msg(connection);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->action, c.action);
    EXPECT_EQ(frame->payload, "ok");
  }
}

TEST_F(FrameTest, RecvMsgFailsOnAnActionFieldThatIsNotUtf8) {
  const std::string fields[] = {
      "\xFF",
      "get_\x80patch",
      std::string(19, 'a') + "\xC3",  // a two-byte character cut at byte 20
      "\xC0\xAF",                      // overlong
      "\xED\xA0\x80",                  // surrogate
  };
  for (const auto& field : fields) {
    Connection connection = connect([&](VandrelPeer& peer) {
      peer.write_raw(raw_header(0, field));
      peer.read_frame();
    });
    EXPECT_THROW(recv_msg(connection), std::runtime_error) << field;
  }
}

TEST_F(FrameTest, TheEndOfTheStreamGivesNoFrameOrAMissingPayload) {
  struct Case {
    const char* name;
    std::string bytes;  // what the vandrel writes before it closes
    std::optional<ReceivedFrame> expected;
  };
  const std::string header_for_100 = raw_header(100, "put_file_vandrel");
  const Case cases[] = {
      {"nothing", "", std::nullopt},
      {"10 header bytes", header_for_100.substr(0, 10), std::nullopt},
      {"23 header bytes", header_for_100.substr(0, 23), std::nullopt},
      {"header for 100 bytes and 50 of them", header_for_100 + std::string(50, 'x'),
       ReceivedFrame{"put_file_vandrel", std::nullopt}},
      {"header alone for 100 bytes", header_for_100,
       ReceivedFrame{"put_file_vandrel", std::nullopt}},
      {"header for 0 bytes", raw_header(0, "put_file_done"), ReceivedFrame{"put_file_done", ""}},
  };
  for (const auto& c : cases) {
    for (const bool closing_alert : {true, false}) {
      // Captured by value: a whole frame lets recv_msg return before the script has closed, and
      // the script then outlives this iteration.
      Connection connection = connect([bytes = c.bytes, closing_alert](VandrelPeer& peer) {
        if (!bytes.empty()) peer.write_raw(bytes);
        closing_alert ? peer.close() : peer.close_without_notify();
      });
      EXPECT_EQ(recv_msg(connection), c.expected)
          << c.name << (closing_alert ? ", closing alert" : ", no closing alert");
    }
  }
}

TEST_F(FrameTest, AResetIsAFailureNotTheEndOfTheStream) {
  Connection connection = connect([](VandrelPeer& peer) { peer.reset(); });
  try {
    recv_msg(connection);
    ADD_FAILURE() << "a reset connection read as the end of the stream";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("reset"), std::string::npos) << e.what();
  }
}

TEST_F(FrameTest, LargePayloadsCrossManyTlsRecordsExactlyInBothDirections) {
  const std::string request = patterned_payload(3 * 1024 * 1024 + 7, 1);
  const std::string reply = patterned_payload(4 * 1024 * 1024 + 3, 2);
  Connection connection = connect([&](VandrelPeer& peer) {
    peer.read_frame();
    // Both reply frames in one write: the second must not be swallowed by reading the first.
    peer.write_raw(encode_frame("put_file_vandrel", reply) + encode_frame("put_file_done", "17"));
    peer.read_frame();
  });
  send_msg(connection, "get_file_vandrel", request);
  EXPECT_EQ(recv_msg(connection), (ReceivedFrame{"put_file_vandrel", reply}));
  EXPECT_EQ(recv_msg(connection), (ReceivedFrame{"put_file_done", "17"}));
  const auto frames = vandrel().frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].bytes == raw_header(static_cast<std::uint32_t>(request.size()),
                                            "get_file_vandrel") + request);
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

TEST_F(FrameTest, AHeaderAnnouncingFourGibibytesAllocatesOnlyWhatArrives) {
  Connection connection = connect([](VandrelPeer& peer) {
    peer.write_raw(raw_header(0xFFFFFFFF, "put_file_vandrel") + std::string(100'000, 'x'));
    peer.close();
  });
  std::optional<ReceivedFrame> frame;
  {
    const DataLimit limit(256 * 1024 * 1024);
    frame = recv_msg(connection);
  }
  EXPECT_EQ(frame, (ReceivedFrame{"put_file_vandrel", std::nullopt}));
}

TEST_F(FrameTest, APayloadTooLargeForTheLengthFieldSendsNothing) {
  const std::size_t size = (std::size_t{1} << 32);
  // Address space only: never touched, so no memory is used.
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(pages), size);

  Connection connection = connect(testing::answer_requests(
      [](const ReceivedFrame&, int) { return std::vector<Reply>{}; }));
  EXPECT_THROW(send_msg(connection, "get_file_vandrel", huge), std::runtime_error);
  send_msg(connection, "get_patch_unixtime", "");
  munmap(pages, size);

  const auto frames = vandrel().wait_for_frames(1);
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, raw_header(0, "get_patch_unixtime"));
}

}  // namespace
}  // namespace vandrel::link
