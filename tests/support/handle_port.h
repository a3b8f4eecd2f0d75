// Ports of the handle API in tests: a handle that closes itself, and a pty
// whose far end streams a pattern to it while a reader takes it back.
#ifndef UARTLINK_TESTS_HANDLE_PORT_H
#define UARTLINK_TESTS_HANDLE_PORT_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "uartlink_port.h"

namespace uartlink_test {

// A handle of uartlink_port_open, closed when the object goes (unless the
// test closed it itself).
class HandlePort {
 public:
  explicit HandlePort(const std::string& path, uint32_t flags = 0) : h_(uartlink_port_open(path.c_str(), flags)) {}
  ~HandlePort() { close(); }
  HandlePort(const HandlePort&) = delete;
  HandlePort& operator=(const HandlePort&) = delete;

  uartlink_handle_t get() const { return h_; }
  bool ok() const { return h_ > 0; }
  int32_t close() {
    if (h_ <= 0 || closed_) return UARTLINK_PORT_CLOSED;
    closed_ = true;
    return uartlink_port_close(h_);
  }

 private:
  uartlink_handle_t h_;
  bool closed_ = false;
};

// A far end that writes `bytes` of a pattern (seeded by `seed`) to the pty in
// chunks of `chunk` bytes (its master made non-blocking for it), and a reader on the handle that takes them back
// with uartlink_port_read until all are in, the port ends (a negative
// result), or `limit` passes. got() once join() returned.
class Stream {
 public:
  Stream(const PtyPair& pty, uartlink_handle_t h, size_t bytes, uint32_t seed, size_t chunk = 256,
         std::chrono::milliseconds limit = std::chrono::milliseconds(30000))
      : expected_(pattern(bytes, seed)),
        writer_([this, &pty, chunk] {
          // Without blocking, waiting for room in slices: a reader that
          // stopped early (its port ended) never leaves the writer stuck on
          // a full pty.
          fcntl(pty.master(), F_SETFL, fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
          for (size_t at = 0; at < expected_.size() && !stop_;) {
            struct pollfd p = {pty.master(), POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::write(pty.master(), expected_.data() + at, std::min(chunk, expected_.size() - at));
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
        }),
        reader_([this, h, limit] {
          got_.reserve(expected_.size());  // no allocation while it reads
          const auto end = std::chrono::steady_clock::now() + limit;
          std::vector<uint8_t> buf(4096);
          while (got_.size() < expected_.size() && std::chrono::steady_clock::now() < end && !stop_) {
            const int32_t n = uartlink_port_read(h, buf.data(), static_cast<int32_t>(buf.size()), 200);
            if (n < 0) {
              end_result_ = n;
              break;
            }
            got_.insert(got_.end(), buf.begin(), buf.begin() + n);
            progress_ = got_.size();
          }
          stop_ = true;  // a writer held back by a full pty stops trying
        }) {}
  ~Stream() { join(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void join() {
    if (reader_.joinable()) reader_.join();
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }
  const std::vector<uint8_t>& expected() const { return expected_; }
  const std::vector<uint8_t>& got() const { return got_; }
  // The negative result that ended the reads, 0 when none did.
  int32_t end_result() const { return end_result_; }
  // Bytes in so far, while it runs (an estimate from another thread).
  size_t progress() const { return progress_.load(); }

 private:
  std::vector<uint8_t> expected_;
  std::vector<uint8_t> got_;
  int32_t end_result_ = 0;
  std::atomic<size_t> progress_{0};
  std::atomic<bool> stop_{false};
  std::thread writer_;
  std::thread reader_;
};

}  // namespace uartlink_test

#endif  // UARTLINK_TESTS_HANDLE_PORT_H
