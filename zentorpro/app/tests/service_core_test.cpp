/*
 * Drives ServiceCore through posted requests and drain(), with a fake engine factory and a send
 * function that decodes each outgoing record into Sent. Requests, replies and engine reports pass
 * through one queue, so the tests check both the contents and the order of what is sent. Journal
 * collects the engine's create, connect, disconnect and destroy events and every sent record. The
 * factory returns no engine for chips other than 0 and 2, to exercise a core left without one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zapp/service_core.hpp"

using namespace zapp;

namespace {

// One outgoing record as decoded by the fixture; payload excludes the first 20 bytes (header plus
// type and length).
struct Sent {
  uint32_t wparam, tag, type;
  std::vector<uint8_t> payload;
};

// memcpy allows unaligned offsets; the caller must keep at + 4 within b.
uint32_t rd(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct Journal {
  std::vector<std::string> events;  // engine lifecycle, in order
  std::vector<Sent> sent;
};

// A fake engine that reports as a real one would: connect → (2,-1), disconnect → (0,-1).
class FakeEngine : public ServiceEngine {
 public:
  FakeEngine(Journal& j, ReportFn report, int id) : report_(std::move(report)), j_(j), id_(id) {
    j_.events.push_back("create " + std::to_string(id_));
  }
  ~FakeEngine() override { j_.events.push_back("destroy " + std::to_string(id_)); }
  void connect() override {
    j_.events.push_back("connect " + std::to_string(id_));
    // The report is made inside connect(), so it is queued while the request is still being
    // handled.
    report_(2, -1);
  }
  void disconnect() override {
    j_.events.push_back("disconnect " + std::to_string(id_));
    report_(0, -1);
  }
  // Public so that tests can report directly, as if from another thread.
  ReportFn report_;

 private:
  Journal& j_;
  int id_;
};

struct Fixture {
  Journal j;
  int made = 0;
  FakeEngine* last = nullptr;
  std::unique_ptr<ServiceCore> core;
  Fixture() {
    core = std::make_unique<ServiceCore>(
        4242,
        [this](const ServiceConfig& c, ReportFn r) -> std::unique_ptr<ServiceEngine> {
          // Chip 1, or any other value, yields no engine.
          if (c.chip != 0 && c.chip != 2) return nullptr;
          auto e = std::make_unique<FakeEngine>(j, std::move(r), ++made);
          last = e.get();
          return e;
        },
        [this](std::vector<uint8_t> b) {
          // Offsets: wparam 0, tag 4, cbData 8, type 12, length 16, payload from 20.
          Sent s{rd(b, 0), rd(b, 4), rd(b, 12), std::vector<uint8_t>(b.begin() + 20, b.end())};
          // cbData must count every byte after the 12-byte header.
          EXPECT_EQ(rd(b, 8), b.size() - 12);
          j.sent.push_back(s);
          return true;
        });
  }
  void request(uint32_t type, uint32_t tag, std::vector<uint8_t> payload) {
    PeerRecord r;
    // Not echoed back: the replies below carry wparam 0 or the core's 4242.
    r.wparam = 0x5A5A5A5A;
    r.tag = tag;
    r.type = type;
    r.payload = std::move(payload);
    core->postRequest(r);
  }
  std::vector<uint8_t> config(uint32_t chip) {
    ServiceConfig c;
    c.chip = chip;
    return encodeServiceConfig(c);
  }
};

}  // namespace

TEST(ServiceCore, RepliesCarryTagAndWparamAndPrecedeTheReportsTheyCause) {
  Fixture f;
  f.core->sendHello();
  // No engine exists yet, so this connect gets a reply and causes no report.
  f.request(2, 1, std::vector<uint8_t>(4));  // connect before configure: reply only
  f.request(1, 11, f.config(2));
  f.request(2, 12, std::vector<uint8_t>(4));
  f.request(3, 13, std::vector<uint8_t>(4));
  f.core->drain();
  const std::vector<Sent>& s = f.j.sent;
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ((std::vector<uint32_t>{s[0].wparam, s[0].tag, s[0].type, rd(s[0].payload, 0)}),
            (std::vector<uint32_t>{0x11111111, 0, 0, 4242}));
  EXPECT_EQ((std::vector<uint32_t>{s[1].wparam, s[1].tag, s[1].type}), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ((std::vector<uint32_t>{s[2].wparam, s[2].tag, s[2].type}), (std::vector<uint32_t>{0, 11, 1}));
  EXPECT_EQ((std::vector<uint32_t>{s[3].wparam, s[3].tag, s[3].type}), (std::vector<uint32_t>{0, 12, 2}));
  // Reports queue behind the requests already waiting: the disconnect's reply comes first.
  EXPECT_EQ((std::vector<uint32_t>{s[4].wparam, s[4].tag, s[4].type}),
            (std::vector<uint32_t>{4242, 13, 3}));
  // Both reports come after all four replies, including the connect's (2,-1) queued during request
  // 12.
  EXPECT_EQ(s[5].type, 6u);
  EXPECT_EQ((std::vector<int32_t>{int32_t(rd(s[5].payload, 0)), int32_t(rd(s[5].payload, 4))}),
            (std::vector<int32_t>{2, -1}));
  EXPECT_EQ(s[6].type, 6u);
  EXPECT_EQ((std::vector<int32_t>{int32_t(rd(s[6].payload, 0)), int32_t(rd(s[6].payload, 4))}),
            (std::vector<int32_t>{0, -1}));
  // Replies to requests 1 to 4 each carry four zero bytes.
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(s[i].payload, std::vector<uint8_t>(4, 0));
  EXPECT_FALSE(f.core->finished());
}

TEST(ServiceCore, ConfigureReplacesTheEngineAndAChipWithoutEngineLeavesNone) {
  Fixture f;
  f.request(1, 1, f.config(2));
  f.request(1, 2, f.config(0));
  f.core->drain();
  // Engine 1 is destroyed before engine 2 is created, so at most one engine exists at a time.
  EXPECT_EQ(f.j.events, (std::vector<std::string>{"create 1", "destroy 1", "create 2"}));
  EXPECT_EQ(f.j.sent.size(), 2u);
  f.request(1, 3, f.config(1));
  f.core->drain();
  // Chip 1 still destroys the old engine; with no replacement, no reply is sent.
  EXPECT_EQ(f.j.events.back(), "destroy 2");
  EXPECT_FALSE(f.core->hasEngine());
  EXPECT_EQ(f.j.sent.size(), 2u);  // no reply
  // The core keeps answering requests after losing its engine.
  f.request(2, 4, std::vector<uint8_t>(4));
  f.core->drain();
  ASSERT_EQ(f.j.sent.size(), 3u);
  EXPECT_EQ(f.j.sent.back().tag, 4u);
}

TEST(ServiceCore, ReportsFromOtherThreadsKeepArrivalOrderAndExitEnds) {
  Fixture f;
  f.request(1, 1, f.config(2));
  f.core->drain();
  // Called from the test thread after drain, so the report is queued ahead of the exit request
  // (type 4).
  f.last->report_(3, -2);
  f.request(4, 9, std::vector<uint8_t>(4));
  f.last->report_(3, 0);  // arrives after the exit: never sent
  f.core->drain();
  // The three sends are the configure reply, the (3,-2) report and the exit reply.
  ASSERT_EQ(f.j.sent.size(), 3u);
  EXPECT_EQ(f.j.sent[1].type, 6u);
  EXPECT_EQ((std::vector<uint32_t>{f.j.sent[2].wparam, f.j.sent[2].tag, f.j.sent[2].type}),
            (std::vector<uint32_t>{4242, 9, 4}));
  EXPECT_TRUE(f.core->finished());
  // shutdown, not the exit, destroys the engine.
  f.core->shutdown();
  EXPECT_EQ(f.j.events.back(), "destroy 1");
}

TEST(ServiceCore, AFailedLinkDisconnectsAndEnds) {
  Fixture f;
  f.request(1, 1, f.config(2));
  f.core->drain();
  // Without a drain, markFailed disconnects the engine and finishes the core at once.
  f.core->markFailed();
  EXPECT_TRUE(f.core->finished());
  EXPECT_EQ(f.j.events.back(), "disconnect 1");
}
