#include "selvian/atomic_file.hpp"
#include "selvian/digest.hpp"
#include "selvian/rules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace selvian;

namespace {

std::string hex(const Sha256& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/selvian_core_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  int entries() {
    int n = 0;
    DIR* d = ::opendir(dir.c_str());
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
    return n;
  }
  std::string dir;
};

}  // namespace

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex(sha256_bytes(nullptr, 0)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(hex(sha256_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(TempDir, FileDigestCoversEveryByteAcrossChunks) {
  // 64 KiB chunks: sizes around the chunk edge must hash as one buffer does.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    write("f", content);
    auto d = sha256_file(dir + "/f");
    ASSERT_TRUE(d.has_value()) << size;
    EXPECT_EQ(*d, sha256_bytes(reinterpret_cast<const std::uint8_t*>(content.data()), size)) << size;
    auto whole = read_whole_file(dir + "/f");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(std::string(whole->begin(), whole->end()), content);
  }
}

TEST_F(TempDir, UnreadablePathsGiveNothing) {
  EXPECT_FALSE(sha256_file(dir + "/missing").has_value());
  EXPECT_FALSE(sha256_file(dir).has_value());  // a folder opens but cannot be read
  EXPECT_FALSE(read_whole_file(dir).has_value());
  EXPECT_FALSE(read_whole_file(dir + "/missing").has_value());
}

TEST(HexEscaped, Forms) {
  EXPECT_EQ(hex_escaped(nullptr, 0), "b''");
  const std::string s = "12345678";
  EXPECT_EQ(hex_escaped(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
            "b'\\x31\\x32\\x33\\x34\\x35\\x36\\x37\\x38'");
  const std::uint8_t hi[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_escaped(hi, 3), "b'\\x00\\xab\\xff'");
  auto empty = sha256_bytes(nullptr, 0);
  EXPECT_EQ(hex_escaped(empty.data(), empty.size()).size(), 131u);
}

TEST_F(TempDir, AtomicReplaceWritesExactBytesAndLeavesNoTemporary) {
  const std::uint8_t a[] = {1, 2, 3};
  ASSERT_TRUE(replace_file_atomically(dir + "/cfg.digest", a, 3).ok);
  EXPECT_EQ(read("cfg.digest"), std::string("\1\2\3"));
  ASSERT_TRUE(replace_file_atomically(dir + "/cfg.digest", nullptr, 0).ok);
  EXPECT_EQ(read("cfg.digest"), "");
  EXPECT_EQ(entries(), 1);
}

TEST_F(TempDir, AtomicReplaceSwapsAPlantedSymlinkInsteadOfWritingThrough) {
  write("victim", "keep");
  ASSERT_EQ(::symlink((dir + "/victim").c_str(), (dir + "/cfg.digest").c_str()), 0);
  const std::uint8_t a[] = {'n', 'e', 'w'};
  ASSERT_TRUE(replace_file_atomically(dir + "/cfg.digest", a, 3).ok);
  EXPECT_EQ(read("victim"), "keep");
  struct stat st{};
  ASSERT_EQ(::lstat((dir + "/cfg.digest").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read("cfg.digest"), "new");
}

TEST_F(TempDir, AtomicReplaceFailureKeepsTheOldEntry) {
  // A folder where the file should be: rename refuses, the temporary goes away.
  ASSERT_EQ(::mkdir((dir + "/cfg.digest").c_str(), 0700), 0);
  const std::uint8_t a[] = {1};
  auto r = replace_file_atomically(dir + "/cfg.digest", a, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error, 0);
  EXPECT_EQ(entries(), 1);
  // A missing folder: nothing can be created.
  EXPECT_FALSE(replace_file_atomically(dir + "/nope/cfg.digest", a, 1).ok);
}

TEST(Clamp, BoundariesAndMessages) {
  struct Case {
    const ClampRule* rule;
    std::int64_t in, out;
    std::vector<std::string> msgs;
  };
  const std::vector<Case> cases = {
      {&kMaxPreambleCnt, 7, 8, {"max_preamble_cnt too small %d, set to 8"}},
      {&kMaxPreambleCnt, 8, 8, {}},
      {&kMaxPreambleCnt, 16, 16, {}},
      {&kMaxPreambleCnt, 17, 16, {"max_preamble_cnt too large %d, set to 16"}},
      {&kMaxPreambleCnt, 4294967295, 16, {"max_preamble_cnt too large %d, set to 16"}},
      {&kMaxPreambleCnt, 0, 8, {"max_preamble_cnt too small %d, set to 8"}},
      {&kMsgWaitTime, 1, 2, {"msg_waittime too small %d, set to 2"}},
      {&kMsgWaitTime, 2, 2, {}},
      {&kMsgWaitTime, 5, 5, {}},
      {&kMsgWaitTime, 6, 5, {"msg_waittime too large %d, set to 5"}},
      {&kPremptDetectTime, 5, 6, {"prempt_detect_time too small %d, set to 6"}},
      {&kPremptDetectTime, 6, 6, {}},
      {&kPremptDetectTime, 60, 60, {}},
      {&kPremptDetectTime, 61, 6, {"prempt_detect_time too large %d, set to 6"}},
  };
  for (const auto& c : cases) {
    auto o = apply_clamp(*c.rule, c.in);
    EXPECT_EQ(o.value, c.out) << c.rule->name << " " << c.in;
    ASSERT_EQ(o.messages.size(), c.msgs.size()) << c.rule->name << " " << c.in;
    for (std::size_t i = 0; i < c.msgs.size(); ++i) {
      EXPECT_EQ(o.messages[i].fmt, c.msgs[i]);
      EXPECT_EQ(o.messages[i].before, c.in);
    }
  }
  EXPECT_EQ(apply_prmptime(9), 10);
  EXPECT_EQ(apply_prmptime(10), 10);
  EXPECT_EQ(apply_prmptime(-1), 10);
  EXPECT_EQ(apply_prmptime(4294967295), 4294967295);
}

TEST(AtReset, Rule) {
  const std::string ok = "at+ecrst=delay,200";
  auto doubled = apply_atreset(ok);
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(*doubled, ok + "\r\n" + ok + "\r\n");
  EXPECT_EQ(doubled->size(), 40u);
  EXPECT_EQ(*apply_atreset(ok + "\r\n"), ok + "\r\n");  // exactly one CR LF stays
  const std::string two = "\r\n" + ok + "\r\n";  // two CR LF: doubled like none
  EXPECT_EQ(*apply_atreset(two), two + "\r\n" + two + "\r\n");
  for (const std::string bad : {"", "AT+ECRST=DELAY,200", "at+ecrst=delay,200;at",
                                "at+ecrst=delay,200 ecrst", "at+ecrst=200"})
    EXPECT_FALSE(apply_atreset(bad).has_value()) << bad;
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);  // non-overlapping, as str.count
}

TEST(Agbaud, Table) {
  const std::vector<std::tuple<std::int64_t, std::int64_t, bool>> t = {
      {0, 1500000, false},       {115199, 115200, false},  {9600, 115200, false},
      {115200, 115200, false},   {3200000, 3200000, false}, {3200001, 3200000, true},
      {4294967295, 3200000, true}, {921600, 921600, false}, {-5, 115200, false}};
  for (auto [in, out, log] : t) {
    auto o = apply_agbaud(in);
    EXPECT_EQ(o.value, out) << in;
    EXPECT_EQ(o.log_too_big, log) << in;
  }
  EXPECT_EQ(ghash_selector(0), 0);
  EXPECT_EQ(ghash_selector(1), 2);
}

TEST(LineKeys, MatchAndOrder) {
  auto got = select_line_keys({"baud", "line_10_com", "line_2_com", "line_00_com", "line_0_com",
                               "line__com", "line_1_comx", "line_-1_com", "line_1a_com",
                               "xline_1_com", "line_99999999999999999999_com", "line_9_com"});
  std::vector<std::string> digits;
  for (auto& k : got) digits.push_back(k.digits);
  EXPECT_EQ(digits, (std::vector<std::string>{"0", "2", "9", "10", "99999999999999999999"}));
  EXPECT_EQ(got[0].key, "line_0_com");
}
