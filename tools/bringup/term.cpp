// uartlinkctl term: an interactive terminal on the serial line.
//
// What is typed is edited on an input line and sent with Enter: as text (with
// the end of line of --eol) or, after Ctrl-A h, as hex bytes (parsed as every
// frame of the tool is). What comes in is shown burst by burst, as a hex dump
// with the printable bytes beside, under the time its first byte arrived and
// the time the driver's read returned it. Ctrl-A and a letter drive the line:
// RTS and DTR up and down, a break, a flush, the line's settings and modem
// lines, leave.
//
// The terminal it runs in is put into raw mode and restored on every way out:
// the leave key, the end of input, the line hanging up, and SIGINT, SIGTERM or
// SIGHUP (an adb shell that goes away), which the tool's signal thread turns
// into a stop the two loops here watch for. Output is plain VT100: CR, LF and
// "erase to the end of the line" (ESC [ K) to redraw the input line; no
// cursor addressing, no colours, no assumptions about the screen's size.
//
// Two threads: this one reads keys and sends; a reader thread waits for the
// first byte of each burst (poll on the driver's descriptor, so the arrival
// time is the wait's end) and lets the driver's read gather the rest.

#include "ctl.h"

#include "exit_codes.h"
#include "frame_view.h"
#include "hex.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace uartlinkctl {

using namespace uartlink_tools::exit_codes;

namespace {

constexpr char kPrefix = 0x01;  // Ctrl-A
constexpr int kBreakMs = 250;

constexpr const char kKeysHelp[] =
    "keys: Ctrl-A then  h hex/text input   r RTS up/down   d DTR up/down   b break (250 ms)\r\n"
    "                   f flush   s settings and modem lines   ? these keys   q leave\r\n"
    "      (Ctrl-A Ctrl-A sends the byte 01); Enter sends the input line\r\n";

// The user's terminal, put back as it was however the program ends.
class RawTerminal {
 public:
  RawTerminal() {
    if (!isatty(0) || tcgetattr(0, &saved_) != 0) return;
    struct termios raw = saved_;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSAFLUSH, &raw) == 0) active_ = true;
  }
  ~RawTerminal() { restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  void restore() {
    if (active_) tcsetattr(0, TCSAFLUSH, &saved_);
    active_ = false;
  }

 private:
  struct termios saved_ {};
  bool active_ = false;
};

std::string crlf_to_lf(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '\r') out += *c;
  }
  return out;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class Term {
 public:
  Term(SessionLog* log, double t0, int64_t stale, std::string eol, std::string gap)
      : log_(log), t0_(t0), stale_(stale), eol_(std::move(eol)), gap_(std::move(gap)) {}

  // Writes lines above the input line, then redraws it.
  void show(const std::string& text) {
    std::lock_guard<std::mutex> g(out_mutex_);
    std::string s = "\r\x1b[K" + crlf(text) + prompt_locked();
    put(s);
  }
  void note(const std::string& text) {
    char t[32];
    snprintf(t, sizeof t, "+%.6f -- ", now_s() - t0_);
    show(t + text + "\n");
  }
  void redraw() { show(""); }
  // The last lines: no input line after them.
  void finish(const std::string& text) {
    std::lock_guard<std::mutex> g(out_mutex_);
    put("\r\x1b[K" + crlf(text));
  }

  // With --frames: frames are shown in the place of bursts. Set before the
  // reader thread starts, which alone uses it.
  void set_frames(FrameView* frames) { frames_ = frames; }
  FrameView* frames() const { return frames_; }

  void burst(double arrived, double returned, const std::vector<uint8_t>& bytes) {
    log_->write(arrived, "rx", bytes.data(), bytes.size());
    if (frames_ != nullptr) {
      frames_->feed(bytes.data(), bytes.size(), arrived);
      return;
    }
    char head[160];
    const bool stale = bursts_++ == 0 && stale_ > 0;
    snprintf(head, sizeof head, "+%.6f rx %s (returned +%.6f)%s\n", arrived - t0_,
             plural(static_cast<int64_t>(bytes.size()), "byte", "bytes").c_str(), returned - t0_,
             stale ? " stale: waiting before the terminal started" : "");
    std::string dump = uartlink_tools::hex_dump(bytes.data(), bytes.size());
    std::string indented;
    size_t start = 0;
    while (start < dump.size()) {
      const size_t nl = dump.find('\n', start);
      indented += "  " + dump.substr(start, nl - start + 1);
      start = nl + 1;
    }
    show(head + indented);
  }

  // One key from the user's terminal.
  void key(unsigned char c) {
    if (after_prefix_) {
      after_prefix_ = false;
      command(c);
      return;
    }
    if (escape_ > 0) {  // the rest of an escape sequence (arrow keys): dropped
      if (escape_ == 1) {
        escape_ = (c == '[' || c == 'O') ? 2 : 0;
      } else if (c >= 0x40 && c <= 0x7e) {
        escape_ = 0;
      }
      return;
    }
    switch (c) {
      case kPrefix:
        after_prefix_ = true;
        return;
      case 0x1b:
        escape_ = 1;
        return;
      case '\r':
      case '\n':
        enter();
        return;
      case 0x7f:
      case 0x08:
        edit([](std::string* l) {
          if (!l->empty()) l->pop_back();
        });
        return;
      case 0x15:  // Ctrl-U
        edit([](std::string* l) { l->clear(); });
        return;
      default:
        break;
    }
    if (c < 0x20) return;
    edit([c](std::string* l) { l->push_back(static_cast<char>(c)); });
  }

  bool leaving() const { return leave_; }

 private:
  template <typename F>
  void edit(F change) {
    {
      std::lock_guard<std::mutex> g(out_mutex_);
      change(&line_);
    }
    redraw();
  }

  std::string prompt_locked() const { return (hex_mode_ ? "hex> " : "text> ") + line_; }

  void put(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = write(1, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Every character of a hex line that no hex frame may hold, each once
  // with the column it first stands at: "not hex: 'z' at column 1, 'g' at
  // column 7". Empty when there is none.
  static std::string not_hex(const std::string& text) {
    std::string seen, why;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (strchr("0123456789abcdefABCDEFxX \t:,", c) != nullptr || seen.find(c) != std::string::npos) continue;
      seen += c;
      why += (why.empty() ? "not hex: '" : ", '") + std::string(1, c) + "' at column " + std::to_string(i + 1);
    }
    return why;
  }

  void enter() {
    std::string text;
    {
      std::lock_guard<std::mutex> g(out_mutex_);
      text.swap(line_);
    }
    std::vector<uint8_t> bytes;
    if (hex_mode_) {
      if (text.find_first_not_of(" :,") == std::string::npos) {
        redraw();
        return;
      }
      std::string why = not_hex(text);
      if (!why.empty() || !uartlink_tools::parse_hex(text.c_str(), &bytes, &why, uartlink_tools::kFrameMax)) {
        note("not sent: " + why);
        std::lock_guard<std::mutex> g(out_mutex_);
        line_ = text;
        return;
      }
    } else {
      bytes.assign(text.begin(), text.end());
      bytes.insert(bytes.end(), eol_.begin(), eol_.end());
      if (bytes.empty()) {
        redraw();
        return;
      }
    }
    send(bytes);
  }

  void send(const std::vector<uint8_t>& bytes) {
    const double t = now_s();
    const int32_t n = dev()->send_data(dev(), bytes.data(), static_cast<int32_t>(bytes.size()), 1000);
    if (n > 0) log_->write(t, "tx", bytes.data(), static_cast<size_t>(n));
    char head[64];
    snprintf(head, sizeof head, "+%.6f tx ", t - t0_);
    std::string text = uartlink_tools::format_hex(bytes.data(), bytes.size());
    std::string printable;
    for (uint8_t b : bytes) printable += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
    if (n == static_cast<int32_t>(bytes.size())) {
      show(head + plural(n, "byte", "bytes") + ": " + text + "  |" + printable + "|\n");
    } else {
      show(std::string(head) + "failed: " + std::to_string(n) + " of " +
           plural(static_cast<int64_t>(bytes.size()), "byte", "bytes") + " sent (" + text + ")\n");
    }
  }

  // The modem line word, or -1 with the reason in *why.
  int modem_word(std::string* why) {
    int word = 0;
    if (ioctl(port_fd(), TIOCMGET, &word) != 0) {
      *why = std::string("this tty has no modem lines (TIOCMGET: ") + strerror(errno) + ")";
      return -1;
    }
    return word;
  }

  void toggle(const char* name, int bit) {
    std::string why;
    const int word = modem_word(&why);
    if (word < 0) {
      note(std::string(name) + ": " + why);
      return;
    }
    const bool on = (word & bit) == 0;
    const int r = bit == TIOCM_RTS ? dev()->set_signal(dev(), 0, on ? 1 : 0) : drive_dtr(on);
    const int after = modem_word(&why);
    if (r != 0 || after < 0) {
      note(std::string(name) + " cannot be driven: " + strerror(errno));
      return;
    }
    note(std::string(name) + ((after & bit) != 0 ? " up (on)" : " down (off)"));
  }

  void command(unsigned char c) {
    switch (c) {
      case 'h':
      case 'H': {
        {
          std::lock_guard<std::mutex> g(out_mutex_);
          hex_mode_ = !hex_mode_;
          line_.clear();
        }
        note(hex_mode_ ? "hex input: bytes as a0 04 01 89 d2 (spaces, colons, commas or none)"
                       : "text input: Enter sends the line" +
                             std::string(eol_.empty() ? "" : " and the end of line"));
        return;
      }
      case 'r':
      case 'R':
        toggle("RTS", TIOCM_RTS);
        return;
      case 'd':
      case 'D':
        toggle("DTR", TIOCM_DTR);
        return;
      case 'b':
      case 'B':
        if (break_for(kBreakMs) == 0) {
          note("break sent (" + std::to_string(kBreakMs) + " ms)");
        } else {
          note(std::string("break failed: ") + strerror(errno));
        }
        return;
      case 'f':
      case 'F': {
        const int waiting = bytes_waiting();
        if (flush_input_output(2) == 0) {
          note("flushed both ways; " + plural(waiting < 0 ? 0 : waiting, "byte", "bytes") +
               " received had been waiting");
        } else {
          note(std::string("flush failed: ") + strerror(errno));
        }
        return;
      }
      case 's':
      case 'S': {
        SerialSettings s;
        struct termios t;
        bool have_t = false;
        if (!read_back(&s, &t, &have_t)) {
          note("the settings cannot be read");
          return;
        }
        std::string text = settings_text(s, have_t ? &t : nullptr);
        std::string why;
        const int word = modem_word(&why);
        if (word >= 0) {
          appendf(&text, "modem word  0x%03x: RTS %s, CTS %s, DTR %s, DSR %s, CD %s, RI %s\n", word,
                  (word & TIOCM_RTS) ? "on" : "off", (word & TIOCM_CTS) ? "on" : "off",
                  (word & TIOCM_DTR) ? "on" : "off", (word & TIOCM_DSR) ? "on" : "off",
                  (word & TIOCM_CD) ? "on" : "off", (word & TIOCM_RI) ? "on" : "off");
        }
        text += "bursts      end after " + gap_ + "\n";
        const int waiting = bytes_waiting();
        if (waiting >= 0) text += "waiting     " + plural(waiting, "byte", "bytes") + " received, not read\n";
        note("the line:\n" + text);
        return;
      }
      case '?':
        show(kKeysHelp);
        return;
      case 'q':
      case 'Q':
      case 0x18:  // Ctrl-X
        leave_ = true;
        return;
      case kPrefix:
        send(std::vector<uint8_t>{kPrefix});
        return;
      default:
        note("no such key after Ctrl-A (Ctrl-A ? lists them)");
        return;
    }
  }

  SessionLog* log_;
  double t0_;
  int64_t stale_;
  std::string eol_;
  std::string gap_;
  std::mutex out_mutex_;
  std::string line_;  // under out_mutex_
  bool hex_mode_ = false;
  bool after_prefix_ = false;
  int escape_ = 0;
  bool leave_ = false;
  int64_t bursts_ = 0;
  FrameView* frames_ = nullptr;
};

struct Reader {
  Term* term = nullptr;
  size_t capacity = 4096;
  int quit_fd = -1;   // readable: stop reading
  int done_fd = -1;   // written once the reader ends
  std::atomic<bool> hung_up{false};
};

void* reader_main(void* arg) {
  Reader* r = static_cast<Reader*>(arg);
  std::vector<uint8_t> buf(r->capacity);
  for (;;) {
    struct pollfd p[3] = {{port_fd(), POLLIN, 0}, {stop_fd(), POLLIN, 0}, {r->quit_fd, POLLIN, 0}};
    if (p[0].fd <= 0 || stopped()) break;
    FrameView* frames = r->term->frames();
    const int n = poll(p, 3, frames != nullptr ? frames->wait_ms(-1, now_s()) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopped() || p[1].revents != 0 || p[2].revents != 0) break;
    if (n == 0 && frames != nullptr) frames->expire(now_s());
    if (p[0].revents == 0) continue;
    const double arrived = now_s();
    int32_t len = static_cast<int32_t>(buf.size());
    const int32_t res = dev()->read_data(dev(), buf.data(), &len, 0);
    const double returned = now_s();
    if (res == 1 && len > 0) {
      r->term->burst(arrived, returned, std::vector<uint8_t>(buf.begin(), buf.begin() + len));
      continue;
    }
    if (line_hung_up()) {
      r->hung_up = true;
      r->term->note("the line hung up");
      break;
    }
    if (res < 0) break;
  }
  const char b = 1;
  if (write(r->done_fd, &b, 1) < 0) {
    // The main loop also watches the stop pipe.
  }
  return nullptr;
}

}  // namespace

int cmd_term(int argc, char** argv) {
  ArgParser p("uartlinkctl term", "DEVICE");
  LineOptions lo;
  ReadingOptions ro;
  std::string eol_name = "cr";
  p.value("eol", "cr|lf|crlf|none", &eol_name, "what Enter adds to a text line (default cr)");
  FramesOption frames_option;
  p.checked("frames", "FORMAT", check_frames_value, &frames_option, kFramesHelp);
  add_reading_options(p, &ro, true);
  add_line_options(p, lo);
  Parsed a;
  SerialSettings want;
  int rc = kOk;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "--help") == 0) {
      printf("%s%s%s", p.help().c_str(), crlf_to_lf(kKeysHelp).c_str(), kExitHelp);
      return kOk;
    }
  }
  if (!parse_line_command(p, lo, argc, argv, &a, &want, &rc)) return rc;
  if (!a.rest.empty()) return usage_error(p, "unexpected argument '" + a.rest[0] + "'");
  std::string why;
  if (!check_reading_options(p, &ro, &why)) return usage_error(p, why);
  const std::string eol = eol_name == "cr"     ? "\r"
                          : eol_name == "lf"   ? "\n"
                          : eol_name == "crlf" ? "\r\n"
                                               : "";
  if (eol.empty() && eol_name != "none") {
    return usage_error(p, "--eol: '" + eol_name + "' is not cr, lf, crlf or none");
  }
  SessionLog log;
  if (!ro.log.empty() && !log.open(ro.log, &why)) {
    return fail(kFailed, "--log " + ro.log + ": " + why);
  }
  if ((rc = open_device(a.device)) != kOk) return rc;
  int stale = 0;
  if ((rc = prepare_reading(p, want, ro, &stale)) != kOk) return rc;
  SerialSettings s;
  struct termios t;
  bool have_t = false;
  if (!read_back(&s, &t, &have_t)) return kSettings;
  log.describe(a.device, s);

  int quit[2], done[2];
  if (pipe2(quit, O_CLOEXEC) != 0) return fail(kFailed, std::string("pipe: ") + strerror(errno));
  if (pipe2(done, O_CLOEXEC) != 0) return fail(kFailed, std::string("pipe: ") + strerror(errno));

  const double t0 = log.active() ? log.start() : now_s();
  Term term(&log, t0, stale, eol, gap_text(ro.gap_ms));
  std::unique_ptr<FrameView> frames;
  if (p.seen("frames")) {
    frames.reset(new FrameView(frames_option, &log, [&term, t0](double at_s, const std::string& line) {
      char at[32];
      snprintf(at, sizeof at, "+%.6f ", at_s - t0);
      term.show(at + line + "\n");
    }));
    log.comment(frames->describe());
    term.set_frames(frames.get());
  }
  RawTerminal raw;  // restored by its destructor on every return below
  char head[256];
  snprintf(head, sizeof head,
           "uartlinkctl term on %s: %lld bits/s; bursts end after %s\n"
           "times: seconds since the start\n",
           a.device.c_str(), static_cast<long long>(s.baudRates), gap_text(ro.gap_ms).c_str());
  std::string intro = head;
  if (frames) intro += "frames: " + frames_option.text + "\n";
  if (stale > 0) {
    intro += plural(stale, "byte was", "bytes were") +
             " waiting before the start: the first burst is stale (--flush discards it)\n";
  }
  term.show(intro + kKeysHelp);

  Reader reader;
  reader.term = &term;
  reader.capacity = static_cast<size_t>(ro.buf.bulk > 4096 ? ro.buf.bulk : 4096);
  reader.quit_fd = quit[0];
  reader.done_fd = done[1];
  pthread_t thread;
  const bool reading = pthread_create(&thread, nullptr, reader_main, &reader) == 0;
  if (!reading) term.note("cannot start the reader thread: nothing received is shown");

  bool input_ended = false;
  while (!term.leaving() && !stopped()) {
    struct pollfd q[3] = {{0, POLLIN, 0}, {stop_fd(), POLLIN, 0}, {done[0], POLLIN, 0}};
    const int n = poll(q, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || q[1].revents != 0 || q[2].revents != 0) break;
    if (q[0].revents == 0) continue;
    unsigned char keys[256];
    const ssize_t got = read(0, keys, sizeof keys);
    if (got <= 0) {
      input_ended = true;
      break;
    }
    for (ssize_t i = 0; i < got && !term.leaving(); ++i) term.key(keys[i]);
  }
  const char b = 1;
  if (write(quit[1], &b, 1) < 0) {
    // The reader also ends at the stop pipe or the close.
  }
  if (reading) pthread_join(thread, nullptr);
  for (int fd : {quit[0], quit[1], done[0], done[1]}) close(fd);
  term.finish(std::string("\n") + (stopped()   ? std::string("stopped by ") + stop_signal_name()
                                 : reader.hung_up ? std::string("the line hung up")
                                 : input_ended    ? std::string("end of input")
                                                  : std::string("left")) +
            "\n");
  raw.restore();
  if (stopped()) return fail(kInterrupted, std::string("stopped by ") + stop_signal_name());
  if (reader.hung_up) return fail(kHungUp, "the line hung up");
  return kOk;
}

}  // namespace uartlinkctl
