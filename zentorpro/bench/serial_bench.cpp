// Serial read/write path, one run, printed as ratios:
//  (a) host -> board stream through SerialPort::Write into a board that drains at B baud
//      (10 bits per byte): efficiency = (N x 10 / B) / elapsed, ideally close to 1;
//  (b) board -> host delivery latency per chunk, polling mode (as a multiple of forceReadTime)
//      and event mode (absolute), thresholds 0 and 20, for a 12-byte reply and a 1029-byte block;
//  (c) CRC-16 throughput of both forms as a multiple of the fastest line (921600 baud).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "zentor/crc16.hpp"
#include "zplat/serial_port.hpp"
#include "ztest/fd_peer.hpp"
#include "ztest/ports_dir.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// (a) The board drains the master no faster than B baud.
double HostToBoard(uint32_t baud, size_t total) {
  ztest::PortsDir dir;
  ztest::PtyPeer peer;
  peer.pauseReading(true);  // this benchmark drains the master itself, at line rate
  dir.link(1, peer.slavePath());
  zplat::SerialPort port;
  zplat::SerialPortConfig cfg;
  cfg.portNumber = 1;
  cfg.settings.baud = baud;
  cfg.settings.forceRead = false;
  if (!port.Open(cfg)) return 0;

  std::atomic<size_t> got{0};
  Clock::time_point tEnd;
  const std::vector<uint8_t> block(1029, 0x5A);
  const Clock::time_point t0 = Clock::now();
  std::thread board([&] {
    std::vector<uint8_t> buf(4096);
    while (got < total) {
      const size_t due = static_cast<size_t>(Seconds(Clock::now() - t0) * baud / 10.0) + 1;
      if (due <= got) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      pollfd p{peer.fd(), POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      const ssize_t r = ::read(peer.fd(), buf.data(), std::min(buf.size(), due - got));
      if (r > 0) got += static_cast<size_t>(r);
    }
    tEnd = Clock::now();
  });
  for (size_t sent = 0; sent < total; sent += block.size())
    port.Write(block.data(), std::min(block.size(), total - sent));
  board.join();
  return (total * 10.0 / baud) / Seconds(tEnd - t0);
}

// (b) Median time from the board's write to the delivery callback.
double DeliveryLatencyMs(bool polling, int interval, int threshold, size_t msgSize) {
  ztest::PortsDir dir;
  ztest::PtyPeer peer;
  dir.link(1, peer.slavePath());
  zplat::SerialPort port;
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  Clock::time_point last;
  port.SetChunkCallback([&](std::vector<uint8_t>&& c) {
    std::lock_guard<std::mutex> lk(mu);
    received += c.size();
    last = Clock::now();
    cv.notify_all();
  });
  zplat::SerialPortConfig cfg;
  cfg.portNumber = 1;
  cfg.settings.forceRead = polling;
  cfg.settings.forceReadTime = interval;
  cfg.deliveryThreshold = threshold;
  if (!port.Open(cfg)) return -1;
  std::vector<double> samples;
  const std::vector<uint8_t> msg(msgSize, 0x33);
  for (int i = 0; i < 40; ++i) {
    size_t want;
    {
      std::lock_guard<std::mutex> lk(mu);
      want = received + msgSize;
    }
    const auto t0 = Clock::now();
    peer.write(msg);
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, 2s, [&] { return received >= want; })) return -1;
    samples.push_back(Seconds(last - t0) * 1000.0);
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 7));  // vary the phase
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double CrcBytesPerSecond(bool table) {
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  volatile uint16_t sink = 0;
  const auto t0 = Clock::now();
  int rounds = 0;
  while (Clock::now() - t0 < 300ms) {
    sink = sink ^ (table ? zentor::Crc16(data.data(), data.size()) : zentor::Crc16Bitwise(data.data(), data.size()));
    ++rounds;
  }
  return rounds * static_cast<double>(data.size()) / Seconds(Clock::now() - t0);
}

}  // namespace

int main() {
  std::printf("(a) host -> board through SerialPort::Write, board draining at line rate\n");
  for (uint32_t baud : {115200u, 921600u}) {
    const size_t n = baud / 10 / 2;  // about half a second of line time
    std::printf("    %7u baud, %6zu bytes: efficiency %.3f\n", baud, n, HostToBoard(baud, n));
  }
  std::printf("(b) board -> host delivery latency (median of 40)\n");
  for (int threshold : {0, 20}) {
    for (size_t size : {size_t{12}, size_t{1029}}) {
      const double poll = DeliveryLatencyMs(true, 10, threshold, size);
      const double event = DeliveryLatencyMs(false, 10, threshold, size);
      std::printf("    threshold %2d, %4zu bytes: polling %.2f x forceReadTime (10 ms), event mode %.2f ms\n", threshold,
                  size, poll / 10.0, event);
    }
  }
  const double line = 921600 / 10.0;
  std::printf("(c) CRC-16 throughput as a multiple of 921600 baud (%.0f B/s)\n", line);
  std::printf("    table form   %8.0f x\n", CrcBytesPerSecond(true) / line);
  std::printf("    bitwise form %8.0f x\n", CrcBytesPerSecond(false) / line);
  return 0;
}
