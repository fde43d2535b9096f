/*
 * Tests how prepareJob and prepareService turn job options and peer configure records into engine
 * setups. A fixture writes a small package into a per-process temp folder. Against it the tests
 * check the connect-timeout rule, results by chip and by package, -onlyburn selection, port
 * settings and their UART frame bytes, and the burn options each path gives. They also check where
 * the service's first image goes and the refusal of files too large for a 32-bit length.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zapp/engine_setup.hpp"
#include "zentor/crc16.hpp"
#include "zentor/frames.hpp"

using namespace zapp;
namespace fs = std::filesystem;

namespace {

struct Entry { std::string name; uint32_t size; uint32_t type; };

// A version 1 package with the entries' images after the table.
std::string writePackage(const fs::path& path, const std::vector<Entry>& entries) {
  // A 12-byte header followed by one 52-byte table entry per image; the images' bytes come after
  // the table.
  std::vector<uint8_t> b(12 + 52 * entries.size(), 0);
  // Stores a little-endian word at a byte offset.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0xEFBEADDF);
  // Byte 6 holds the entry count; bytes 4 and 5 receive the CRC below.
  b[6] = static_cast<uint8_t>(entries.size());
  // Images follow the table one after another; with three entries the first one starts at 12 + 3 *
  // 52 = 168.
  uint32_t offset = static_cast<uint32_t>(b.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Each entry holds the name from its first byte, then five words from byte 32: offset, size, a
    // fixed 0x10000, the size again, and type.
    const size_t e = 12 + 52 * i;
    std::copy(entries[i].name.begin(), entries[i].name.end(), b.begin() + e);
    put(e + 32, offset);
    put(e + 36, entries[i].size);
    put(e + 40, 0x10000);
    put(e + 44, entries[i].size);
    put(e + 48, entries[i].type);
    offset += entries[i].size;
  }
  // The CRC runs from byte 6 to the end of the table, so it covers the count but not its own two
  // bytes; it is stored low byte first.
  const uint16_t crc = zentor::Crc16(b.data() + 6, b.size() - 6);
  b[4] = crc & 0xFF;
  b[5] = crc >> 8;
  // Image contents are filler; only their sizes matter to these tests.
  b.resize(offset, 0x5A);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(b.data()), b.size());
  return path.string();
}

class EngineSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps concurrent test processes in separate folders.
    dir_ = fs::temp_directory_path() / ("zapp-setup-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Two type-1 images and one type-0 loader that is not listed first, so the reordering of
    // loaders can be seen.
    pkg_ = writePackage(dir_ / "p.fwpkg", {{"app", 3000, 1}, {"ldr", 100, 0}, {"Data", 50, 1}});
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string pkg_;
};

}  // namespace

TEST_F(EngineSetupTest, ConnectTimeoutIsTimeoutOver15TimesInterval) {
  struct Case { uint32_t timeout, interval, expected; } cases[] = {
      {60000, 10, 40000}, {14, 10, 0}, {30000, 2, 4000}, {300, 10, 200}};
  // The expected values equal timeout / 15, rounded down, times the interval: 60000 / 15 = 4000,
  // times 10 = 40000; 14 / 15 rounds to 0.
  for (const auto& c : cases) {
    JobOptions o;
    o.binPath = pkg_;
    o.timeout = c.timeout;
    o.burn.connectInterval = c.interval;
    PreparedJob p = prepareJob(o);
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.setup.options.connectTimeout, c.expected) << c.timeout << "/" << c.interval;
  }
}

TEST_F(EngineSetupTest, JobResultsByChipAndPackage) {
  JobOptions o;
  o.binPath = pkg_;
  o.chip = 1;
  // With chip 1 no job is prepared, and the code is -1.
  EXPECT_EQ(prepareJob(o).code, -1);

  o.chip = 2;
  PreparedJob ok = prepareJob(o);
  ASSERT_EQ(ok.code, 0);
  ASSERT_EQ(ok.setup.binList.size(), 3u);
  EXPECT_EQ(ok.setup.binList[0].name, "ldr");  // loaders first
  EXPECT_FALSE(ok.setup.port.forceRead);  // a job waits for port events unless -forceread: says
  EXPECT_EQ(ok.setup.port.forceReadTime, 10);
  EXPECT_TRUE(ok.setup.options.closeOwnerWhenDone);

  o.binPath = writePackage(dir_ / "empty.fwpkg", {});
  // A package with no entries is refused with code 52.
  EXPECT_EQ(prepareJob(o).code, 52);

  // A header and table whose stored CRC does not match them give code 52, with "Crc error." as the
  // first message.
  std::ofstream(dir_ / "bad.fwpkg", std::ios::binary) << std::string("\xDF\xAD\xBE\xEF\x00\x00\x01\x00", 8)
                                                     << std::string(60, '\0');
  o.binPath = (dir_ / "bad.fwpkg").string();
  PreparedJob bad = prepareJob(o);
  EXPECT_EQ(bad.code, 52);
  ASSERT_FALSE(bad.messages.empty());
  EXPECT_EQ(bad.messages[0], "Crc error.");

  // A file that is not a package becomes a single image with its own file size and a burn size of
  // 0x200000.
  std::ofstream(dir_ / "plain.bin", std::ios::binary) << std::string(777, 'x');
  o.binPath = (dir_ / "plain.bin").string();
  PreparedJob plain = prepareJob(o);
  ASSERT_EQ(plain.code, 0);
  ASSERT_EQ(plain.setup.binList.size(), 1u);
  EXPECT_EQ(plain.setup.binList[0].fileSize, "777");
  EXPECT_EQ(plain.setup.binList[0].burnSize, "0x200000");

  o.chip = 0;  // console engine: the file as it is, port settings on the engine
  PreparedJob console = prepareJob(o);
  ASSERT_EQ(console.code, 0);
  EXPECT_EQ(console.setup.fileAt0, o.binPath);
  EXPECT_TRUE(console.setup.binList.empty());
  o.binPath = "/no/such/file";  // refused before any port is opened, as its send would fail
  PreparedJob missing = prepareJob(o);
  EXPECT_EQ(missing.code, 16);
  // Images are numbered from 1 in the message, and the reason follows the colon.
  EXPECT_EQ(missing.messages, std::vector<std::string>{"Image 1 of \"/no/such/file\" cannot be read: missing"});
}

TEST_F(EngineSetupTest, OnlyBurnNamesMatchWithoutCaseAndAnEmptySelectionFails) {
  JobOptions o;
  o.binPath = pkg_;
  o.onlyBurnList = {"APP"};
  // Names match without regard to case: APP selects app.
  EXPECT_EQ(prepareJob(o).code, 0);
  o.onlyBurnList = {"nomatch", "ldr"};  // a loader alone selects nothing to burn
  PreparedJob none = prepareJob(o);
  EXPECT_EQ(none.code, 52);
  ASSERT_FALSE(none.messages.empty());
  // The message names the entries that did not match.
  EXPECT_NE(none.messages.back().find("nomatch"), std::string::npos);
  o.onlyBurnList = {"a\nb", "ldr"};  // the names stay on the message's one line
  // A control character appears as a \x0A escape, and the names are joined by ", ".
  EXPECT_EQ(prepareJob(o).messages, std::vector<std::string>{"No image matches -onlyburn: a\\x0Ab, ldr"});
  o.onlyEraseAll = 1;  // erase-all burns no image at all
  EXPECT_EQ(prepareJob(o).code, 0);
}

TEST(EngineSetup, LineFieldsFromOptions) {
  struct Case { uint32_t stop, parity; int stopSel; char letter; } cases[] = {
      {0, 'N', 0, 'N'}, {2, 'E', 2, 'E'}, {1, 'O', 0, 'O'}, {0, 'n', 0, 'N'},
      {0, 'o', 0, 'O'}, {0, 'x', 0, 'E'}, {3, 'e', 0, 'E'}};
  // Stop bits 2 stays 2 while 1 and 3 become 0; parity letters are upper-cased, and an unknown
  // letter becomes E.
  for (const auto& c : cases) {
    // The data-bits and flow arguments 0x108 and 0x101 come out as 8 and 1.
    zentor::PortSettings s = portFromOptions(921600, 0x108, c.stop, c.parity, 0x101);
    EXPECT_EQ(s.stopBits, c.stopSel);
    EXPECT_EQ(s.parity, c.letter) << char(c.parity);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_EQ(s.flowControl, 1);
    EXPECT_EQ(s.baud, 921600u);
  }
  // The frame bytes the board sees for the default job and two variations.
  zentor::UartConfigFrame f;
  f.set(JobOptions{}.port);
  EXPECT_EQ(f.bytes(), (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE, 0x12, 0x00, 0xF0, 0x0F, 0x00,
                                             0xC2, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00, 0xE0, 0x64}));
  f.set(portFromOptions(115200, 8, 2, 'E', 0));
  auto b = f.bytes();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.end()),
            (std::vector<uint8_t>{0x08, 0x02, 0x02, 0x00, 0xD2, 0x5B}));
  f.set(portFromOptions(921600, 8, 0, 'N', 0));
  b = f.bytes();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.end()),
            (std::vector<uint8_t>{0x00, 0x10, 0x0E, 0x00, 0x08, 0x01, 0x00, 0x00, 0x6E, 0x80}));
}

// The job's flags and the peer's record each become one set of burn options: what the engine
// starts with. The job burns formal images and closes its owner at the end; the service does
// neither; both burn automatically. The record's numbers are taken as they come.
TEST_F(EngineSetupTest, JobAndServiceEachGiveTheEngineItsWholeOptions) {
  // Moves boot mode, erase mode, connect interval and clear-log away from their defaults all at
  // once.
  const std::vector<std::string> args = {"zentorpro", "-com:3", "-bin:" + pkg_, "-flashboot", "-erasemode:7",
                                         "-2ms", "-clearlog"};
  struct JobCase {
    std::vector<std::string> argv;
    int bootMode, eraseMode;
    bool formal, clearLog;
    uint32_t interval;
  } jobs[] = {{{"zentorpro", "-com:3", "-bin:" + pkg_}, 0, 0, true, false, 10},
              {args, 1, 7, true, true, 2},
              {{"zentorpro", "-bin:" + pkg_, "-informal"}, 0, 0, false, false, 10}};
  // The first case is all defaults; the third turns formal off with -informal.
  for (const auto& c : jobs) {
    // Goes through parseCommandLine, so the path from real arguments to burn options is checked as
    // a whole.
    PreparedJob p = prepareJob(parseCommandLine(c.argv).job);
    ASSERT_EQ(p.code, 0);
    const zentor::BurnOptions& o = p.setup.options;
    EXPECT_EQ(zentor::ToInt(o.bootMode), c.bootMode);
    EXPECT_EQ(zentor::ToInt(o.eraseMode), c.eraseMode);
    EXPECT_EQ(o.formal, c.formal);
    EXPECT_EQ(o.clearLog, c.clearLog);
    EXPECT_EQ(o.connectInterval, c.interval);
    // With the default timeout of 60000, the connect timeout is 60000 / 15 = 4000 times the
    // interval.
    EXPECT_EQ(o.connectTimeout, 4000u * c.interval);
    EXPECT_TRUE(o.autoBurn);
    EXPECT_TRUE(o.closeOwnerWhenDone);
    EXPECT_FALSE(o.secureConnect);
    EXPECT_EQ(zentor::ToInt(o.keyType), 0);
    // Options that the job never sets keep BurnOptions' own defaults.
    EXPECT_EQ(o.confirmSleepTimeout, zentor::BurnOptions{}.confirmSleepTimeout);
  }

  struct ServiceCase {
    uint32_t bootMode, keyType, secure;
  } services[] = {{0, 0, 0}, {1, 1, 1}, {5, 9, 2}};
  // Values such as boot mode 5 and key type 9 pass through unchecked, and any non-zero secure
  // value, 2 included, turns secure connect on.
  for (const auto& c : services) {
    ServiceConfig r;
    r.chip = 2;
    r.packagePath = pkg_;
    r.bootMode = c.bootMode;
    r.keyType = c.keyType;
    r.secure = c.secure;
    const PreparedService p = prepareService(r);
    ASSERT_TRUE(p.setup);
    EXPECT_EQ(p.refusal, 0);
    const zentor::BurnOptions& o = p.setup->options;
    EXPECT_EQ(zentor::ToInt(o.bootMode), static_cast<int>(c.bootMode));
    EXPECT_EQ(zentor::ToInt(o.keyType), static_cast<int>(c.keyType));
    EXPECT_EQ(o.secureConnect, c.secure != 0);
    EXPECT_TRUE(o.autoBurn);
    EXPECT_FALSE(o.closeOwnerWhenDone);
    EXPECT_FALSE(o.formal);
    // The service keeps the engine's default connect interval and timeout instead of deriving them
    // from a timeout.
    EXPECT_EQ(o.connectInterval, zentor::BurnOptions{}.connectInterval);
    EXPECT_EQ(o.connectTimeout, zentor::BurnOptions{}.connectTimeout);
  }
}

TEST_F(EngineSetupTest, ServiceListPutsTheFirstImageAfterTheLoaders) {
  std::ofstream(dir_ / "first.bin", std::ios::binary) << std::string(1234, 'f');
  ServiceConfig c;
  c.chip = 2;
  c.packagePath = pkg_;
  c.firstImagePath = (dir_ / "first.bin").string();
  c.parity = 'n';
  c.comPort = 5;
  const PreparedService prepared = prepareService(c);
  EXPECT_EQ(prepared.refusal, 0);
  EXPECT_TRUE(prepared.messages.empty());
  const std::optional<EngineSetup>& s = prepared.setup;
  ASSERT_TRUE(s);
  // Four entries: the loader, the first image, then the package's two other images.
  ASSERT_EQ(s->binList.size(), 4u);
  EXPECT_EQ(s->binList[0].name, "ldr");
  // The first image sits right after the loaders and keeps its own path and file size, with type
  // 1.
  EXPECT_EQ(s->binList[1].path, c.firstImagePath);
  EXPECT_EQ(s->binList[1].fileSize, "1234");
  EXPECT_EQ(s->binList[1].type, 1);
  EXPECT_EQ(s->binList[2].name, "app");
  // The lower-case parity letter 'n' set above comes out upper-cased.
  EXPECT_EQ(s->port.parity, 'N');
  EXPECT_EQ(s->burnFile, pkg_);
  EXPECT_EQ(s->comPort, 5);
  // The read fields stay the engine's defaults.
  EXPECT_EQ(s->port.forceRead, zentor::PortSettings{}.forceRead);
  EXPECT_EQ(s->port.forceReadTime, zentor::PortSettings{}.forceReadTime);
  // The checks before any port opens take the first image as one of the list.
  c.firstImagePath = (dir_ / "none.bin").string();
  const PreparedService missingFirst = prepareService(c);
  // A missing first image is caught before any port opens and is numbered 2, after the loader.
  EXPECT_EQ(missingFirst.refusal, kUnusableImageCode);
  EXPECT_EQ(missingFirst.messages,
            (std::vector<std::string>{"Image 2 of \"" + c.firstImagePath + "\" cannot be read: missing"}));
  c.firstImagePath = (dir_ / "first.bin").string();

  c.firstImagePath.clear();
  // Without a first image the list holds just the package's three entries.
  EXPECT_EQ(prepareService(c).setup->binList.size(), 3u);
  c.chip = 1;
  // Chip 1 gives the service no setup.
  EXPECT_FALSE(prepareService(c).setup);
  c.chip = 0;
  // Chip 0 takes the package file whole, as fileAt0.
  EXPECT_EQ(prepareService(c).setup->fileAt0, pkg_);
}

// A whole file longer than 32 bits can say (a sparse one: it takes no disk) is refused by the
// job and the service alike, with the same line and its full size, never sent as its size
// modulo 2^32; the largest length that fits still passes the check.
TEST_F(EngineSetupTest, AFileTooLargeForOneImageIsRefusedByJobAndService) {
  const auto sparse = [&](const char* name, uint64_t size) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << "x";
    fs::resize_file(p, size);
    return p.string();
  };
  // (1 << 32) + 100 = 4294967396, the length that the refusal message quotes.
  const std::string huge = sparse("huge.bin", (uint64_t{1} << 32) + 100);
  // 0xFFFFFFFF = 4294967295, the largest length that still fits.
  const std::string edge = sparse("edge.bin", 0xFFFFFFFFull);
  const std::string tooLarge =
      "\" is too large to send: a length of 4294967396 bytes, more than the 4294967295 one image can hold";
  const std::string line = "Image 1 of \"" + huge + tooLarge;

  JobOptions o;
  o.chip = 0;  // the console engine sends the file whole
  o.binPath = huge;
  PreparedJob job = prepareJob(o);
  EXPECT_EQ(job.code, kUnusableImageCode);
  EXPECT_EQ(job.messages, std::vector<std::string>{line});
  o.binPath = edge;
  EXPECT_EQ(prepareJob(o).code, 0);

  struct Case {
    uint32_t chip;
    std::string package, first;
    int refusal;
    std::string message;
  } cases[] = {
      {0, huge, "", kUnusableImageCode, line},
      {2, pkg_, huge, kUnusableImageCode, "Image 2 of \"" + huge + tooLarge},  // after the loader
      {2, pkg_, edge, 0, ""},
  };
  // Chip 0 reports the package itself as image 1; chip 2 numbers the first image 2, after the
  // loader; the edge size passes with no message.
  for (const auto& c : cases) {
    ServiceConfig r;
    r.chip = c.chip;
    r.packagePath = c.package;
    r.firstImagePath = c.first;
    const PreparedService p = prepareService(r);
    EXPECT_EQ(p.refusal, c.refusal) << c.chip << " " << c.first;
    EXPECT_EQ(p.messages, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
  }
  ServiceConfig r;
  r.chip = 2;
  r.packagePath = pkg_;
  r.firstImagePath = huge;
  // Even when the image is refused, the setup is built, and its fileSize keeps the full size as
  // text rather than 4294967396 modulo 2^32 = 100.
  EXPECT_EQ(prepareService(r).setup->binList[1].fileSize, "4294967396");
}
