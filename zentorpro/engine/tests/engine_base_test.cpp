// The engine base without a board: log buffer, status cell, echo, progress lines, imports,
// port errors, timers and their generations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "base_engine.hpp"
#include "enginetest/engine_rig.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "ztest/fd_peer.hpp"
#include "ztest/ports_dir.hpp"
#include "zplat/serial_port.hpp"

namespace enginetest {
namespace {

TEST(EngineTimers, StoppedTimersLateEventIsDropped) {
  BaseEngine e;
  // A running port: a wait on a closed one would end at once.
  ztest::SocketPeer board;
  e.SetPortOpener([&](zplat::SerialPort& port, const zplat::SerialPortConfig& cfg) {
    return port.OpenDescriptor(board.takePortEnd(), cfg);
  });
  e.Run([&] { e.comPort = 7; });
  ASSERT_TRUE(e.OpenPort());
  e.Run([&] {
    e.timeoutScale = 1e-6;  // event 4 due after 1 ms
    e.SetState(9);
    e.RestartStateTimer();
    std::this_thread::sleep_for(30ms);  // fires and queues its event behind this task
    e.StopTimers();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(e.BurnState(), 9);
  EXPECT_FALSE(e.ResultWasSet());
  // a live one fails the wait for 'C'
  e.Run([&] { e.RestartStateTimer(); });
  auto until = Clock::now() + 5s;
  while (e.LogText().find("Timeout event 4") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(e.LogText().find("Timeout event 4"), std::string::npos);
  EXPECT_EQ(zentor::ToInt(e.BurnResult()), 4);
}

TEST(EngineLog, LineFormatWrapAndTake) {
  BaseEngine e;
  e.Run([&] { e.comPort = 5; });
  e.AppendLog("hello");
  std::regex line(R"(\[COM5\] \d{4}:\d{2}:\d{2}: \d{2}:\d{2}:\d{2} hello\r\n)");
  EXPECT_TRUE(std::regex_match(e.LogText(), line)) << e.LogText();
  std::string big(100000, 'x');
  for (int i = 0; i < 4; ++i) e.AppendLog(big);
  EXPECT_GT(e.LogText().size(), 400000u);
  e.AppendLog(big);  // would pass 409600: the buffer is emptied first
  const size_t held = e.LogText().size();
  EXPECT_EQ(held, 100000u + 30u);  // only the new line: prefix 28, CR LF
  EXPECT_EQ(e.TakeLog().size(), held);
  EXPECT_TRUE(e.LogText().empty());
}

// Texts reach the log buffer with line breaks of their own (image names after "\r\n", lines
// ending in "\n", a board's echo): every line is stamped on its own, and nothing is stamped
// where there is no text.
TEST(EngineLog, EachLineStampedAndEmptyLinesDropped) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"\r\nloader\n", {"loader"}},
      {"Connecting, please reset device...\r\n\n", {"Connecting, please reset device..."}},
      {"a\r\n\r\nb\rc\n  \t\n d ", {"a", "b", "c", " d "}},
      {"\r\n", {}},
      {"", {}},
      {" \t\r\n\n", {}},
  };
  for (const Case& c : cases) {
    BaseEngine e;
    e.Run([&] { e.comPort = 5; });
    e.AppendLog(c.text);
    std::string expected;
    for (const std::string& l : c.lines) expected += "[COM5] STAMP " + l + "\r\n";
    const std::string got =
        std::regex_replace(e.LogText(), std::regex(R"(\d{4}:\d{2}:\d{2}: \d{2}:\d{2}:\d{2})"), "STAMP");
    EXPECT_EQ(got, expected) << testing::PrintToString(std::string(c.text));
  }
}

TEST(EngineStatus, WordsColoursAndCellMode) {
  RecordingSink sink;
  BaseEngine e;
  e.SetSink(&sink);
  for (int r : {0, -2, -3, 15}) e.SetResult(zentor::BurnResultOf(r));
  e.Run([&] { e.burnOptions.cellMode = 1; });
  e.SetResult(zentor::BurnResultOf(-3));
  e.ResetStatus();
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> cells;
  std::vector<int> posted;
  for (auto& c : sink.calls()) {
    if (c.what == "cell") cells.emplace_back(c.text, static_cast<uint32_t>(c.a), static_cast<uint32_t>(c.b));
    if (c.what == "state" && c.a == 3) posted.push_back(c.b);
  }
  using T = std::tuple<std::string, uint32_t, uint32_t>;
  EXPECT_EQ(cells, (std::vector<T>{T{"PASS", 0x0050B000, 0xFFFFFF}, T{"Doing", 0x0045F9F5, 0},
                                   T{"Waiting", 0xFFFFFF, 0}, T{"Fail", 0x0000FF, 0xFFFFFF}, T{"", 0xFFFFFF, 0}}));
  EXPECT_EQ(posted, (std::vector<int>{0, -2, -3, 15, -3}));
  EXPECT_NE(e.LogText().find("set result 15"), std::string::npos);
}

TEST(EngineEcho, FilterAndLongLogViewReset) {
  RecordingSink sink;
  zentor::LogViewModel view;
  zentor::WifiBurnCtrl e;
  e.SetSink(&sink);
  e.SetLogView(&view);
  e.SetState(7);
  std::vector<uint8_t> chunk = {0x01, 0x06, 'A', 0x80, 0x00, '\r', '\n', 0x7F, 0xFF, '%', 'd'};
  e.Run([&] { e.OnSerialData(std::vector<uint8_t>(chunk)); });
  // NULs become blanks before the echo; bytes outside 6, 8-10, 13, 0x20-0x7F are dropped
  EXPECT_EQ(sink.out(), std::string("\x06" "A \r\n\x7F%d"));
  EXPECT_EQ(view.text(), sink.out());
  std::string lines;
  for (int i = 0; i < 4001; ++i) lines += "line\n";
  e.Run([&] { e.OnSerialData(std::vector<uint8_t>(lines.begin(), lines.end())); });
  EXPECT_EQ(view.text(), "***The Length of the Text is too long, Emptied Automaticly!!!***\r\n");
  // clearLog: consumed, not echoed
  e.Run([&] { e.burnOptions.clearLog = 1; });
  e.Run([&] { e.OnSerialData(std::vector<uint8_t>{'z', 'z'}); });
  EXPECT_EQ(sink.out().find("zz"), std::string::npos);
  e.Shutdown();
}

TEST(EngineProgress, LinesAtHalfAndNoneBelowOneKiB) {
  RecordingSink sink;
  zentor::WifiBurnCtrl e;
  e.SetSink(&sink);
  zentor::BinInfo a;
  a.fileSize = "2048";
  a.type = 1;
  e.Run([&] { e.binList = {a, a}; });  // 4 KB in all
  e.InitProgressRange();
  e.UpdateProgress(2);
  e.UpdateProgress(5);  // beyond the total: no line
  EXPECT_EQ(sink.out(), "progress[0.00%]\r\nprogress[50.00%]\r\n");
  bool range = false;
  for (auto& c : sink.calls()) range |= c.what == "range" && c.a == 4;
  EXPECT_TRUE(range);
  sink.clear();
  a.fileSize = "1000";
  e.Run([&] { e.binList = {a}; });
  e.InitProgressRange();
  e.UpdateProgress(0);
  EXPECT_EQ(sink.out(), "");
  // A round past 4 GiB (two images of 3000000000 bytes): its total is not taken modulo 2^32,
  // which would put the half-way point past the end and print nothing.
  sink.clear();
  a.fileSize = "3000000000";
  e.Run([&] { e.binList = {a, a}; });
  e.UpdateProgress(2929687);  // 5859375 KB in all
  EXPECT_EQ(sink.out(), "progress[50.00%]\r\n");
}

TEST(EngineImport, KeyIsPrivateAndLoaderCopied) {
  TempDir home;
  ::setenv("ZENTOR_HOME", home.path().c_str(), 1);
  RecordingSink sink;
  BaseEngine e;
  e.SetSink(&sink);
  WriteFile(home.file("key.pem"), {'s', 'e', 'c', 'r', 'e', 't'});
  WriteFile(home.file("loader.bin"), {1, 2, 3});
  EXPECT_TRUE(e.ImportPrivateKey(home.file("key.pem")));
  EXPECT_TRUE(e.ImportLoader(home.file("loader.bin")));
  EXPECT_FALSE(e.ImportLoader(home.file("missing.bin")));
  {
    // A FIFO is refused without waiting for a writer (the watchdog only unblocks a hung open).
    const std::string fifo = home.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
      if (!done) ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    });
    EXPECT_FALSE(e.ImportLoader(fifo));
    done = true;
    watchdog.join();
  }
  struct stat st {};
  ASSERT_EQ(::stat(zentor::KeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/Key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadFile(zentor::KeyFilePath()), (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_EQ(ReadFile(zentor::LoaderFilePath()), (std::vector<uint8_t>{1, 2, 3}));
  std::vector<std::string> notes;
  for (auto& c : sink.calls())
    if (c.what == "notify") notes.push_back(c.text);
  EXPECT_EQ(notes, (std::vector<std::string>{"Import success", "Loader导入成功", "Loader导入失败",
                                             "Loader导入失败"}));
  EXPECT_EQ(e.LogText().find("secret"), std::string::npos);
  ::unsetenv("ZENTOR_HOME");
}

// A user without HOME nor account entry whose /tmp/zentor-<uid> is planted by someone else has
// no data folder: imports fail and nothing is written to "/Key" or "/Loader".
TEST(EngineImport, RefusedDataFolderFailsWithoutWritingElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account";
  const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
  if (::getpwuid(uid)) GTEST_SKIP() << "uid has an account";
  const std::string planted = "/tmp/zentor-" + std::to_string(uid);
  ::rmdir(planted.c_str());
  ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);  // root's, not the user's
  TempDir src;
  ::chmod(src.path().c_str(), 0755);
  WriteFile(src.file("key.pem"), {'k'});
  ::chmod(src.file("key.pem").c_str(), 0644);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("ZENTOR_HOME");
    ::unsetenv("HOME");
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    if (!zentor::KeyFilePath().empty() || !zentor::LoaderFilePath().empty()) ::_exit(11);
    BaseEngine e;
    const bool any = e.ImportPrivateKey(src.file("key.pem")) || e.ImportLoader(src.file("key.pem"));
    ::_exit(any ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::rmdir(planted.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EnginePort, OpenErrorsAreNotified) {
  ztest::PortsDir ports;
  RecordingSink sink;
  BaseEngine e;
  e.SetSink(&sink);
  EXPECT_FALSE(e.OpenPort());
  e.Run([&] { e.comPort = 99; });
  EXPECT_FALSE(e.OpenPort());
  std::vector<std::string> notes;
  for (auto& c : sink.calls())
    if (c.what == "notify") notes.push_back(c.text);
  EXPECT_EQ(notes, (std::vector<std::string>{"No valid com", "Com99 open fail, please check com is busy or exist"}));
}

}  // namespace
}  // namespace enginetest
