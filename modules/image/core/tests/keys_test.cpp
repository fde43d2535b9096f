/*
 * Exercises the key-file checks against real files of every shape, and against lookup tables that
 * record which settings were read. A fixture folder holds ordinary, empty, bound-sized and sparse
 * oversized files, together with a FIFO, a folder, a socket and symbolic links. Tables then pin
 * each cause, the message lines and codes, and the exact order in which first_refused_key_file and
 * key_present walk the settings.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "imagecore/keys.hpp"
#include "mcore/files.hpp"
#include "ztest/process.hpp"

using namespace imagecore;

namespace {

// A folder with one file of every shape a key setting can name.
class KeyShapes : public ::testing::Test {
 protected:
  // Sizes are set with truncate, so even the 1 GiB file is sparse and only its size is ever
  // checked.
  void SetUp() override {
    sized("key.pem", 300);
    sized("empty.pem", 0);
    sized("at_bound.pem", mcore::kMaxKeyFileBytes);
    sized("over_bound.pem", mcore::kMaxKeyFileBytes + 1);
    sized("huge.pem", std::uint64_t{1} << 30);  // sparse: never read, refused by its size
    ASSERT_EQ(::mkfifo(path("key.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path("key.fifo").c_str(), path("fifo.link").c_str()), 0);
    ASSERT_EQ(::symlink(path("over_bound.pem").c_str(), path("big.link").c_str()), 0);
    ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling.link").c_str()), 0);
    bind_socket(path("key.sock"));
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  // Creates the file empty, then lets truncate extend it to size bytes.
  void sized(const std::string& name, std::uint64_t size) {
    { std::ofstream(path(name), std::ios::binary) << ""; }
    ASSERT_EQ(::truncate(path(name).c_str(), static_cast<off_t>(size)), 0);
  }
  // sockaddr_un is zeroed first, so copying the path without its terminator still leaves a
  // terminated name.
  void bind_socket(const std::string& p) {
    sock_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less than sun_path's size, so the zero byte after the path is still inside the
    // field.
    ASSERT_LT(p.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, p.c_str(), p.size());
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // Closes the socket bound in SetUp, if there is one.
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
  }

  ztest::TempDir dir_{"imagecore-keys"};
  int sock_ = -1;
};

// The configured paths of one test, by setting name; records each look-up in order.
struct Settings {
  // Maps a setting name to its configured path; any name missing here counts as unset.
  std::map<std::string, KeyPath> paths;
  // Every setting name asked for, in order, including the unset ones.
  std::vector<std::string> looked_up;
  // The returned lambda captures this, so the Settings must outlive it; an unconfigured setting
  // yields an empty KeyPath.
  KeyPathLookup lookup() {
    return [this](SigningKey key, KeyFile file) -> KeyPath {
      const std::string name = key_file_setting(key, file);
      looked_up.push_back(name);
      auto it = paths.find(name);
      return it == paths.end() ? KeyPath() : it->second;
    };
  }
};

}  // namespace

// Names starting with "/", and the empty name, are used as given; other names are placed in the
// fixture folder, and nullptr leaves the path unset. Links count as their targets, so big.link is
// too large and fifo.link is a FIFO. Empty and bound-sized files pass. A folder, a missing file, a
// dangling link, an empty path or no path at all is neither present nor refused.
TEST_F(KeyShapes, EachShapeHasItsCause) {
  struct Case {
    const char* name;  // nullptr: not configured
    KeyFileCause cause;
    const char* kind;
    bool present;
  } cases[] = {
      {"key.pem", KeyFileCause::None, nullptr, true},
      {"empty.pem", KeyFileCause::None, nullptr, true},  // the key package says what is wrong
      {"at_bound.pem", KeyFileCause::None, nullptr, true},
      {"over_bound.pem", KeyFileCause::TooLarge, nullptr, true},
      {"huge.pem", KeyFileCause::TooLarge, nullptr, true},
      {"big.link", KeyFileCause::TooLarge, nullptr, true},
      {"key.fifo", KeyFileCause::NotRegular, "a FIFO", false},
      {"fifo.link", KeyFileCause::NotRegular, "a FIFO", false},
      {"key.sock", KeyFileCause::NotRegular, "a socket", false},
      {"/dev/null", KeyFileCause::NotRegular, "a character device", false},
      {"folder", KeyFileCause::None, nullptr, false},  // an unsigned head, not a refusal
      {"gone", KeyFileCause::None, nullptr, false},
      {"dangling.link", KeyFileCause::None, nullptr, false},
      {"", KeyFileCause::None, nullptr, false},
      {nullptr, KeyFileCause::None, nullptr, false},
  };
  for (const Case& c : cases) {
    KeyPath p;
    if (c.name) p = (c.name[0] == '/' || !*c.name) ? std::string(c.name) : path(c.name);
    const KeyFileVerdict v = check_key_file(p);
    const std::string label = c.name ? c.name : "(none)";
    EXPECT_EQ(v.cause, c.cause) << label;
    EXPECT_STREQ(v.kind, c.kind) << label;
    EXPECT_EQ(v.present, c.present) << label;
  }
}

// The shown path is inserted verbatim, so its space and %s come out unchanged; NoUsableKey adds
// the error type and text in brackets.
TEST(KeyFileLines, CauseGivesLineAndCode) {
  KeyFileVerdict fifo;
  fifo.cause = KeyFileCause::NotRegular;
  fifo.kind = "a FIFO";
  KeyFileVerdict large;
  large.cause = KeyFileCause::TooLarge;
  KeyFileVerdict bad;
  bad.cause = KeyFileCause::NoUsableKey;
  bad.error_type = "ValueError";
  bad.error_text = "Could not deserialize key data.";
  const struct {
    KeyFileVerdict v;
    const char* line;
    const char* code;
  } cases[] = {
      {fifo, "genimghd failed, key path: /k/a b%s.pem is a FIFO, not a regular file", "FileNotExistErr"},
      {large, "genimghd failed, key path: /k/a b%s.pem is larger than the 65536 bytes a key file may hold",
       "FileCheckErr"},
      {bad, "genimghd failed, key path: /k/a b%s.pem holds no usable key (ValueError: Could not deserialize key data.)",
       "FileCheckErr"},
      {KeyFileVerdict{}, "", nullptr},
  };
  // Each verdict's line and code are checked together.
  for (const auto& c : cases) {
    EXPECT_EQ(key_file_line(c.v, "/k/a b%s.pem"), c.line);
    EXPECT_STREQ(key_file_code(c.v.cause), c.code) << c.line;
  }
}

// Each key has its own setting names, with "bl" on the boot-loader ones; union mode uses the union
// file for both halves.
TEST(KeySettings, NamesAndFilesOfEachKey) {
  EXPECT_STREQ(key_file_setting(SigningKey::System, KeyFile::Union), "keyfile");
  EXPECT_STREQ(key_file_setting(SigningKey::System, KeyFile::Public), "pubkeyfile");
  EXPECT_STREQ(key_file_setting(SigningKey::System, KeyFile::Private), "privkeyfile");
  EXPECT_STREQ(key_file_setting(SigningKey::BootLoader, KeyFile::Union), "keyfilebl");
  EXPECT_STREQ(key_file_setting(SigningKey::BootLoader, KeyFile::Public), "pubkeyfilebl");
  EXPECT_STREQ(key_file_setting(SigningKey::BootLoader, KeyFile::Private), "privkeyfilebl");
  EXPECT_STREQ(key_package_name(SigningKey::System), "appkey");
  EXPECT_STREQ(key_package_name(SigningKey::BootLoader), "blkey");
  EXPECT_EQ(private_key_file(true), KeyFile::Union);
  EXPECT_EQ(private_key_file(false), KeyFile::Private);
  EXPECT_EQ(public_key_file(true), KeyFile::Union);
  EXPECT_EQ(public_key_file(false), KeyFile::Public);
}

// Which file of which configuration refuses the head, and which settings were looked at to
// know: the walk stops at the first missing file and never reads the ones after it.
TEST_F(KeyShapes, FirstRefusedFileInReadingOrder) {
  // Each case gives the signer, the mode, the configured paths, the expected refused setting and
  // cause, and every setting the walk looked up. A missing, folder or unset public half ends the
  // walk before the FIFO private half is read. For the boot loader, the system public half is
  // looked up last: a bad one refuses the head, while a missing one does not.
  const std::string key = path("key.pem"), fifo = path("key.fifo"), big = path("over_bound.pem");
  const std::string gone = path("gone"), folder = path("folder");
  struct Case {
    const char* what;
    SigningKey signer;
    bool use_union;
    std::map<std::string, KeyPath> paths;
    const char* refused;  // setting of the refused file, nullptr when none is
    KeyFileCause cause;
    std::vector<std::string> looked_up;
  };
  const Case cases[] = {
      {"good pair", SigningKey::System, false, {{"pubkeyfile", key}, {"privkeyfile", key}}, nullptr,
       KeyFileCause::None, {"pubkeyfile", "privkeyfile"}},
      {"FIFO private half", SigningKey::System, false, {{"pubkeyfile", key}, {"privkeyfile", fifo}}, "privkeyfile",
       KeyFileCause::NotRegular, {"pubkeyfile", "privkeyfile"}},
      {"large public half", SigningKey::System, false, {{"pubkeyfile", big}, {"privkeyfile", fifo}}, "pubkeyfile",
       KeyFileCause::TooLarge, {"pubkeyfile"}},
      {"missing public half hides a FIFO", SigningKey::System, false, {{"pubkeyfile", gone}, {"privkeyfile", fifo}},
       nullptr, KeyFileCause::None, {"pubkeyfile"}},
      {"folder public half", SigningKey::System, false, {{"pubkeyfile", folder}, {"privkeyfile", fifo}}, nullptr,
       KeyFileCause::None, {"pubkeyfile"}},
      {"unset public half", SigningKey::System, false, {{"privkeyfile", fifo}}, nullptr, KeyFileCause::None,
       {"pubkeyfile"}},
      {"union ignores the pair", SigningKey::System, true, {{"keyfile", key}, {"privkeyfile", fifo}}, nullptr,
       KeyFileCause::None, {"keyfile"}},
      {"FIFO union file", SigningKey::System, true, {{"keyfile", fifo}}, "keyfile", KeyFileCause::NotRegular,
       {"keyfile"}},
      {"boot loader pair, then the system public half", SigningKey::BootLoader, false,
       {{"pubkeyfilebl", key}, {"privkeyfilebl", key}, {"pubkeyfile", key}}, nullptr, KeyFileCause::None,
       {"pubkeyfilebl", "privkeyfilebl", "pubkeyfile"}},
      {"FIFO system public half", SigningKey::BootLoader, false,
       {{"pubkeyfilebl", key}, {"privkeyfilebl", key}, {"pubkeyfile", fifo}}, "pubkeyfile",
       KeyFileCause::NotRegular, {"pubkeyfilebl", "privkeyfilebl", "pubkeyfile"}},
      {"missing system public half is no refusal", SigningKey::BootLoader, false,
       {{"pubkeyfilebl", key}, {"privkeyfilebl", key}}, nullptr, KeyFileCause::None,
       {"pubkeyfilebl", "privkeyfilebl", "pubkeyfile"}},
      {"boot loader union, system union file", SigningKey::BootLoader, true,
       {{"keyfilebl", key}, {"keyfile", big}, {"pubkeyfile", key}}, "keyfile", KeyFileCause::TooLarge,
       {"keyfilebl", "keyfile"}},
      {"missing boot loader key ends the walk", SigningKey::BootLoader, true, {{"keyfile", fifo}}, nullptr,
       KeyFileCause::None, {"keyfilebl"}},
  };
  // A fresh Settings for each case keeps each look-up record separate.
  for (const Case& c : cases) {
    Settings s{c.paths, {}};
    // The walk reaches files only through the lookup, so looked_up shows exactly which settings it
    // read.
    std::optional<RefusedKeyFile> r = first_refused_key_file(c.signer, c.use_union, s.lookup());
    EXPECT_EQ(s.looked_up, c.looked_up) << c.what;
    if (!c.refused) {
      EXPECT_FALSE(r) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    // The refused file is compared by its setting name, which fixes both the key and the file
    // kind.
    EXPECT_STREQ(key_file_setting(r->key, r->file), c.refused) << c.what;
    EXPECT_EQ(r->verdict.cause, c.cause) << c.what;
  }
}

// A key test: every file it looks at present, a size over the bound included (that refusal is
// the signing's, not the test's); it stops at the first file missing.
TEST_F(KeyShapes, KeyTestNeedsEveryFile) {
  // A present file over the size bound still passes, but a FIFO or a missing public half fails at
  // once, without the private half being looked up. In union mode only keyfilebl is read, so a
  // folder there fails whatever the pair settings hold.
  const std::string key = path("key.pem"), big = path("over_bound.pem"), fifo = path("key.fifo");
  struct Case {
    bool use_union;
    std::map<std::string, KeyPath> paths;
    bool present;
    std::vector<std::string> looked_up;
  };
  const Case cases[] = {
      {false, {{"pubkeyfilebl", key}, {"privkeyfilebl", key}}, true, {"pubkeyfilebl", "privkeyfilebl"}},
      {false, {{"pubkeyfilebl", key}, {"privkeyfilebl", big}}, true, {"pubkeyfilebl", "privkeyfilebl"}},
      {false, {{"pubkeyfilebl", fifo}, {"privkeyfilebl", key}}, false, {"pubkeyfilebl"}},
      {false, {{"privkeyfilebl", key}}, false, {"pubkeyfilebl"}},
      {true, {{"keyfilebl", key}}, true, {"keyfilebl"}},
      {true, {{"keyfilebl", path("folder")}, {"pubkeyfilebl", key}, {"privkeyfilebl", key}}, false, {"keyfilebl"}},
  };
  for (const Case& c : cases) {
    Settings s{c.paths, {}};
    // On failure, the message prints how many settings were looked up.
    EXPECT_EQ(key_present(SigningKey::BootLoader, c.use_union, s.lookup()), c.present) << s.looked_up.size();
    EXPECT_EQ(s.looked_up, c.looked_up);
  }
}
