// uartlinkctl watch DEVICE DEVICE...: several ports followed at once.
//
// Each port is a handle of the library's handle API (uartlink_port.h), not
// the default port that the one-device commands use, and each has a thread
// of its own that waits for a burst's first byte on the port's descriptor and
// then reads the burst, so every port's arrival times are its own. What a
// thread read is printed (and logged) under one lock, each burst labelled
// with its port: a burst's header and its dump are never split by another.
//
// The line options, the reading options and --send apply to every port.
// A port whose line hangs up is reported and left; the others go on. The
// watch ends at a stop signal (exit 0), after --count bursts in all, when no
// port had a burst for --timeout, or when every port has hung up; a port
// that hung up makes the exit 11.
//
// The ports are opened without exclusive use: a watch is a monitor, and
// must not lock the app it watches out of its tty.

#include "ctl.h"

#include "exit_codes.h"
#include "hex.h"
#include "uartlink_port.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace uartlinkctl {

using namespace uartlink_tools::exit_codes;

namespace {

// The handles that a stop signal closes, which wakes their reads.
pthread_mutex_t g_stop_handles_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<uartlink_handle_t>* g_stop_handles = nullptr;

// One port of the watch and what its thread saw.
struct Port {
  std::string path;
  uartlink_handle_t handle = 0;
  int stale = 0;
  int64_t bursts = 0;
  int64_t bytes = 0;
  bool hung_up = false;
  bool failed = false;
  bool reading = false;  // its thread was started
  pthread_t thread{};
};

// What the ports' threads share: the output, the log, the counts and the
// end of the watch. Guarded by mutex.
struct Watch {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  SessionLog* log = nullptr;
  double t0 = 0;
  bool dump = true;
  int64_t count = 0;  // stop after this many bursts in all; 0: no limit
  int32_t timeout_ms = -1;
  size_t capacity = 4096;
  int64_t bursts = 0;
  int64_t bytes = 0;
  double last_burst = 0;  // when the latest burst began, or the watch
  size_t running = 0;     // threads still reading
  bool done = false;      // the count reached, or a stop: the threads end
  std::vector<std::unique_ptr<Port>> ports;
};

struct Job {
  Watch* w;
  Port* p;
};

// Waits for the port's first byte, a stop or a close, for at most
// timeout_ms (-1 no limit): 1 readable, 0 time-out, -2 stopped or closed.
int wait_readable(int fd, int32_t timeout_ms) {
  const double end = now_s() + (timeout_ms < 0 ? 0 : timeout_ms / 1000.0);
  for (;;) {
    if (fd <= 0 || stopped()) return -2;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const double left = end - now_s();
      wait_ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
    }
    const int n = poll(p, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopped() || p[1].revents != 0) return -2;
    if (p[0].revents != 0) return 1;
    if (n == 0 && timeout_ms >= 0 && now_s() >= end) return 0;
  }
}

void* read_port(void* arg) {
  Job* job = static_cast<Job*>(arg);
  Watch& w = *job->w;
  Port& p = *job->p;
  std::vector<uint8_t> buf(w.capacity);
  const int fd = uartlink_port_fd(p.handle);
  for (;;) {
    // Short waits, so that the watch's time-out (from the latest burst on
    // any port) and its end are seen.
    const int ready = wait_readable(fd, 200);
    if (ready == -2) break;
    pthread_mutex_lock(&w.mutex);
    const bool done = w.done;
    pthread_mutex_unlock(&w.mutex);
    if (done) break;
    if (ready == 0) continue;
    const double arrived = now_s();
    const int32_t n = uartlink_port_read(p.handle, buf.data(), static_cast<int32_t>(buf.size()), 0);
    const double returned = now_s();
    const int32_t status = uartlink_port_last_status();
    pthread_mutex_lock(&w.mutex);
    if (n > 0 && !w.done) {
      ++p.bursts;
      p.bytes += n;
      ++w.bursts;
      w.bytes += n;
      w.last_burst = arrived;
      w.log->write(arrived, "rx", buf.data(), static_cast<size_t>(n), p.path.c_str());
      printf("%s +%.6f %s burst %lld: %s, returned +%.6f%s\n", wall_clock().c_str(), arrived - w.t0,
             p.path.c_str(), static_cast<long long>(p.bursts), plural(n, "byte", "bytes").c_str(),
             returned - w.t0, p.bursts == 1 && p.stale > 0 ? ", stale" : "");
      if (w.dump) printf("%s", uartlink_tools::hex_dump(buf.data(), static_cast<size_t>(n)).c_str());
      fflush(stdout);
      if (w.count > 0 && w.bursts >= w.count) w.done = true;
    }
    const bool end = w.done || n == UARTLINK_PORT_CLOSED;
    if (n == UARTLINK_PORT_HANGUP || (n == 0 && status == UARTLINK_STATUS_HANGUP)) {
      p.hung_up = true;
      fprintf(stderr, "%s: %s: the line hung up\n", kProgram, p.path.c_str());
    } else if (n < 0 && n != UARTLINK_PORT_CLOSED) {
      p.failed = true;
      fprintf(stderr, "%s: %s: the read failed (status %d, %s)\n", kProgram, p.path.c_str(), status,
              strerror(uartlink_port_last_errno()));
    }
    pthread_cond_broadcast(&w.changed);
    pthread_mutex_unlock(&w.mutex);
    if (end || p.hung_up || p.failed) break;
  }
  pthread_mutex_lock(&w.mutex);
  --w.running;
  pthread_cond_broadcast(&w.changed);
  pthread_mutex_unlock(&w.mutex);
  return nullptr;
}

// Opens one port and prepares it as the one-device watch prepares the
// default port; the exit code.
int prepare_port(const ArgParser& p, const SerialSettings& want, const ReadingOptions& r, Port* port) {
  port->handle = uartlink_port_open(port->path.c_str(), 0);
  if (port->handle <= 0) return open_failure(port->path);
  const int fd = uartlink_port_fd(port->handle);
  if (!isatty(fd)) return fail(kNotATty, port->path + " is not a tty");
  const std::string where = port->path + ": ";
  if (any_line_option(p)) {
    if (uartlink_port_set_settings(port->handle, &want) != 0) {
      return fail(kSettings, where + "the tty refused the settings (see the library's log line above)");
    }
    SerialSettings got{};
    got.dataBits = 2;
    struct termios t;
    if (uartlink_port_get_settings(port->handle, &got) != 0 || tcgetattr(fd, &t) != 0) {
      return fail(kSettings, where + "the line's settings cannot be read");
    }
    const std::string diff = settings_not_kept(want, got, &t);
    if (!diff.empty()) return fail(kSettings, where + "settings not kept: " + diff);
  } else {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return fail(kSettings, where + "the line's attributes cannot be read");
    if ((t.c_lflag & ICANON) != 0 || t.c_cc[VMIN] > 0) {
      return fail(kSettings, where + "the line is not raw (a read would wait for a whole line or a byte "
                                     "count): apply settings first (uartlinkctl set DEVICE) or give line options");
    }
  }
  if ((p.seen("buf") || p.seen("buffer") || p.seen("per-read")) &&
      uartlink_port_set_buffers(port->handle, static_cast<int32_t>(r.buf.per_read),
                                static_cast<int32_t>(r.buf.bulk)) != 0) {
    return fail(kSettings, where + "the read buffers cannot be had (" + std::to_string(r.buf.per_read) +
                               " per read, " + std::to_string(r.buf.bulk) + " per burst)");
  }
  if (uartlink_port_set_burst_gap(port->handle, static_cast<int32_t>(r.gap_ms)) != 0) {
    return fail(kSettings, where + "the driver refused the gap of " + std::to_string(r.gap_ms) + " ms");
  }
  if (r.flush && uartlink_port_flush(port->handle, UARTLINK_FLUSH_INPUT) != 0) {
    return fail(kFailed, where + "the flush failed: " + strerror(uartlink_port_last_errno()));
  }
  const int waiting = uartlink_port_available(port->handle);
  port->stale = waiting > 0 ? waiting : 0;
  return kOk;
}

void close_ports(Watch& w) {
  pthread_mutex_lock(&g_stop_handles_mutex);
  g_stop_handles = nullptr;
  pthread_mutex_unlock(&g_stop_handles_mutex);
  for (auto& p : w.ports) {
    if (p->handle > 0) uartlink_port_close(p->handle);
  }
}

}  // namespace

void close_stop_handles() {
  pthread_mutex_lock(&g_stop_handles_mutex);
  if (g_stop_handles != nullptr) {
    for (uartlink_handle_t h : *g_stop_handles) uartlink_port_close(h);
  }
  pthread_mutex_unlock(&g_stop_handles_mutex);
}

int watch_several(const ArgParser& p, const SerialSettings& want, const ReadingOptions& r,
                  const std::vector<std::string>& devices, const WatchOptions& o, SessionLog* log) {
  Watch w;
  w.log = log;
  w.dump = !o.no_dump;
  w.count = o.count;
  w.timeout_ms = o.timeout_ms;
  w.capacity = static_cast<size_t>(r.buf.bulk > 4096 ? r.buf.bulk : 4096);
  std::vector<uartlink_handle_t> handles;
  int rc = kOk;
  for (const std::string& d : devices) {
    for (const auto& q : w.ports) {
      if (q->path == d) return usage_error(p, "DEVICE " + d + " is given twice");
    }
    w.ports.emplace_back(new Port);
    w.ports.back()->path = d;
  }
  for (auto& port : w.ports) {
    if ((rc = prepare_port(p, want, r, port.get())) != kOk) break;
    handles.push_back(port->handle);
    if (log->active()) {
      SerialSettings s{};
      if (uartlink_port_get_settings(port->handle, &s) != 0) s = SerialSettings{};
      log->describe(port->path, s);
    }
  }
  if (rc != kOk) {
    close_ports(w);
    return rc;
  }
  pthread_mutex_lock(&g_stop_handles_mutex);
  g_stop_handles = &handles;
  pthread_mutex_unlock(&g_stop_handles_mutex);
  if (stopped()) close_stop_handles();  // a stop before the handles were known

  w.t0 = log->active() ? log->start() : now_s();
  std::string names;
  for (const auto& port : w.ports) names += (names.empty() ? "" : ", ") + port->path;
  printf("watching %s; bursts end after %s; times are from the start; stop with Ctrl-C\n", names.c_str(),
         gap_text(r.gap_ms, uartlink_port_fd(w.ports[0]->handle)).c_str());
  for (const auto& port : w.ports) {
    if (port->stale > 0) {
      printf("%s: %s waiting before the watch began: its first burst is stale (--flush discards it)\n",
             port->path.c_str(), plural(port->stale, "byte was", "bytes were").c_str());
    }
  }
  fflush(stdout);
  for (const auto& port : w.ports) {
    if (o.frame.empty()) break;
    const int32_t len = static_cast<int32_t>(o.frame.size());
    const double t = now_s();
    const int32_t n = uartlink_port_write(port->handle, o.frame.data(), len, o.timeout_ms);
    if (n > 0) log->write(t, "tx", o.frame.data(), static_cast<size_t>(n), port->path.c_str());
    if (n != len) {
      close_ports(w);
      if (stopped()) return fail(kInterrupted, std::string("interrupted by ") + stop_signal_name());
      return fail(kWriteFailed, port->path + ": the frame was not sent (" + std::to_string(n) + " of " +
                                    plural(len, "byte", "bytes") + ")");
    }
    printf("%s: sent %s: %s\n", port->path.c_str(), plural(n, "byte", "bytes").c_str(),
           uartlink_tools::format_hex(o.frame.data(), o.frame.size()).c_str());
    fflush(stdout);
  }

  w.last_burst = now_s();
  std::vector<Job> jobs(w.ports.size());
  pthread_mutex_lock(&w.mutex);
  for (size_t i = 0; i < w.ports.size(); ++i) {
    jobs[i] = Job{&w, w.ports[i].get()};
    if (pthread_create(&w.ports[i]->thread, nullptr, read_port, &jobs[i]) == 0) {
      ++w.running;
      w.ports[i]->reading = true;
    } else {
      w.ports[i]->failed = true;
      fprintf(stderr, "%s: %s: no thread to read it\n", kProgram, w.ports[i]->path.c_str());
    }
  }
  // Waits for the end: every thread gone (all hung up or failed), the
  // count, a stop, or the time-out since the latest burst.
  bool quiet = false;
  while (w.running > 0 && !w.done && !stopped()) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 100 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(&w.changed, &w.mutex, &until);
    if (w.timeout_ms >= 0 && now_s() - w.last_burst >= w.timeout_ms / 1000.0) {
      quiet = true;
      break;
    }
  }
  w.done = true;
  pthread_mutex_unlock(&w.mutex);
  close_ports(w);  // wakes a read gathering a burst
  for (const auto& port : w.ports) {
    if (port->reading) pthread_join(port->thread, nullptr);
  }

  std::string hung_up;
  bool any_failed = false;
  for (const auto& port : w.ports) {
    printf("%s: %s, %s%s\n", port->path.c_str(), plural(port->bursts, "burst", "bursts").c_str(),
           plural(port->bytes, "byte", "bytes").c_str(), port->hung_up ? ", hung up" : "");
    if (port->hung_up) hung_up += (hung_up.empty() ? "" : ", ") + port->path;
    any_failed |= port->failed;
  }
  printf("%s, %s in %.3f s\n", plural(w.bursts, "burst", "bursts").c_str(),
         plural(w.bytes, "byte", "bytes").c_str(), now_s() - w.t0);
  fflush(stdout);
  if (stopped()) {
    fprintf(stderr, "%s: stopped by %s\n", kProgram, stop_signal_name());
    return kOk;
  }
  if (any_failed) return fail(kReadFailed, "a read failed (see above)");
  if (!hung_up.empty()) return fail(kHungUp, "the line hung up: " + hung_up);
  if (quiet && w.bursts == 0) return fail(kNoAnswer, "no burst within " + std::to_string(w.timeout_ms) + " ms");
  return kOk;
}

}  // namespace uartlinkctl
