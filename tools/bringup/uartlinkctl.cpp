// uartlinkctl: a bring-up tool for the module's serial line, for a shell on the
// device. It drives the tty through the driver's exported operations, the same
// path the Java class takes, without a JVM: list the serial devices, show and
// apply the line settings, send a frame, read one burst, watch bursts as they
// come, talk to the far end interactively (term), drive or test a modem line,
// read every modem line and the receiver's counts and follow their changes
// (lines), flush, count the bytes waiting, send a break, drive DTR.
//
// Output: the tool's own results go to stdout; the library's log lines and
// the tool's failure reasons go to stderr. Each failure has an exit code of
// its own (exit_codes.h, shared with the demo; see kExitHelp), so a script can
// tell a missing device from a module that did not answer. Options are
// checked with the rules the demo uses too (tools/common/args.h): every option
// is checked before the device is touched.
//
// The driver serves one port per process, through the global device record
// suartlinkDevice. SIGINT, SIGTERM and SIGHUP are taken by a thread of their
// own that calls the close operation: the driver wakes a read that waits for
// its first byte (it returns -2) and ends a burst in progress after the
// current chunk, so a watch stops at once and cleanly.
//
// Arrival times: read, watch and term wait for a burst's first byte
// themselves (poll on the driver's descriptor, beside the stop signal's pipe),
// so the time the wait ends is the time the first byte came; the driver's
// read then gathers the burst and returns after the gap, which is the return
// time printed beside it.
//
// The driver's interface cannot tell every failure apart: a modem line that
// the tty lacks reads back as off, and a tty that was never put into raw mode
// makes a read wait for a whole line. Where that matters the tool looks at the
// driver's descriptor itself (TIOCMGET, tcgetattr, poll) to say what is wrong.

#include "ctl.h"

#include "access_hint.h"
#include "exit_codes.h"
#include "frame_view.h"
#include "hex.h"

#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace uartlinkctl {

using namespace uartlink_tools::exit_codes;

namespace {

constexpr const char kCommandsHelp[] =
    "usage: uartlinkctl COMMAND [DEVICE] [OPTIONS]\n"
    "commands:\n"
    "  list [--all]                     the serial devices: driver, by-id name, whether this\n"
    "                                   user can open them\n"
    "  show DEVICE                      the line's settings, modem lines and receive errors\n"
    "  set DEVICE [LINE OPTIONS]        apply the line settings (defaults 115200 8N1, no flow)\n"
    "  send DEVICE HEX... [--timeout MS] [--read] [--gap MS] [LINE OPTIONS]\n"
    "                                   write one frame; with --read, then read one burst\n"
    "  read DEVICE [--timeout MS] [--count N] [READING OPTIONS] [LINE OPTIONS]\n"
    "                                   read one burst (or N bytes) and print it as a hex dump\n"
    "  watch DEVICE... [--send HEX] [--timeout MS] [--count N] [--frames FORMAT] [READING OPTIONS]\n"
    "        [LINE OPTIONS]             print bursts (or frames) with arrival time and length until\n"
    "                                   stopped; several devices at once, each burst labelled with\n"
    "                                   its own (--frames with one device)\n"
    "  term DEVICE [--eol cr|lf|crlf|none] [--frames FORMAT] [READING OPTIONS] [LINE OPTIONS]\n"
    "                                   an interactive terminal: typed text or hex goes out,\n"
    "                                   bursts come in as hex and text (Ctrl-A ? lists the keys)\n"
    "  signal DEVICE rts|cts [on|off] [--hold]\n"
    "                                   drive a modem line, or test it\n"
    "  dtr DEVICE on|off [--hold]       raise or drop DTR only\n"
    "  lines DEVICE [--watch] [--timeout MS]\n"
    "                                   every modem line and the receiver's counts; with\n"
    "                                   --watch, each change of CTS, DSR, CD, RI and each break\n"
    "  break DEVICE MS                  hold the line in break for MS (1..10000) ms\n"
    "  flush DEVICE [input|output|both] discard bytes received and not read, or written and\n"
    "                                   not sent (default both)\n"
    "  available DEVICE                 how many received bytes wait to be read\n"
    "reading options (read, watch, term; send --read takes --gap):\n"
    "  --gap MS  end a burst after MS ms without a byte (1..10000) instead of the line's\n"
    "            silence (0, the default: VTIME of the raw line, 500 ms); a shorter gap\n"
    "            returns each burst sooner, one shorter than the far end's pauses splits it\n"
    "  --flush   discard what waits before listening (else a backlog is marked stale)\n"
    "  --log FILE  write every burst, both ways, one line each (docs/bringup-tool.md)\n"
    "  --buf PER,BULK  read buffers (default 512,4096: 512 per read, 4096 per burst);\n"
    "            also --per-read N and --buffer N\n"
    "frames (watch, term): --frames FORMAT shows each frame on a line with its check's verdict\n"
    "  and marks dropped bytes; FORMAT is KIND[,OPTION]..., the demo module's frames are\n"
    "  length=1:1,adjust=-1,start=a0,check=sum (docs/bringup-tool.md)\n"
    "line options (send, read, watch and term apply them only when one is given):\n"
    "  --rate N (any: 250000, 74880 ...)  --data 7|8  --parity none|odd|even|mark|space  --stop 1|2\n"
    "  --flow none|rtscts|xonxoff|both  --xon BYTE  --xoff BYTE  --dtr on|off\n"
    "'uartlinkctl COMMAND --help' lists a command's options.\n";

// --- Stop on SIGINT / SIGTERM / SIGHUP ------------------------------------------------

std::atomic<int> g_stop_signal{0};
int g_stop_pipe[2] = {-1, -1};

void* signal_waiter(void* arg) {
  const sigset_t* set = static_cast<const sigset_t*>(arg);
  int sig = 0;
  while (sigwait(set, &sig) != 0) {
  }
  g_stop_signal.store(sig);
  const char b = 1;
  if (write(g_stop_pipe[1], &b, 1) < 0) {
    // Nothing more to do: stopped() says it too.
  }
  // Wakes a read or write that is waiting and makes every later one fail.
  suartlinkDevice.common.close(&suartlinkDevice);
  close_stop_handles();
  return nullptr;
}

// Blocks the stop signals in every thread and hands them to a waiter thread.
// Must run before any other thread exists.
void take_stop_signals() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
  pthread_t t;
  if (pthread_create(&t, nullptr, signal_waiter, &set) == 0) pthread_detach(t);
}

// --- Library log ----------------------------------------------------------------

// The library logs through liblog. On this host liblog writes to stderr
// already; on a device it writes to logcat, which a shell does not show.
// Android 11 and later have a stderr logger that can be put in its place; it
// is looked up at run time so that the tool runs on older releases too (where
// the lines stay in logcat: adb logcat -s RFIDUARTLINK_C).
void library_log_to_stderr() {
#if defined(__ANDROID__)
  void* set_logger = dlsym(RTLD_DEFAULT, "__android_log_set_logger");
  void* stderr_logger = dlsym(RTLD_DEFAULT, "__android_log_stderr_logger");
  if (set_logger != nullptr && stderr_logger != nullptr) {
    using SetLogger = void (*)(void*);
    SetLogger fn;
    static_assert(sizeof fn == sizeof set_logger, "function and object pointers differ");
    memcpy(&fn, &set_logger, sizeof fn);
    fn(stderr_logger);
  }
#endif
}

}  // namespace

bool stopped() { return g_stop_signal.load() != 0; }

const char* stop_signal_name() {
  const int s = g_stop_signal.load();
  return s == SIGTERM ? "SIGTERM" : s == SIGHUP ? "SIGHUP" : "SIGINT";
}

int stop_fd() { return g_stop_pipe[0]; }

// --- Small helpers ----------------------------------------------------------------

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int fail(int code, const std::string& why) {
  fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
  return code;
}

int usage_error(const ArgParser& p, const std::string& why) {
  fprintf(stderr, "%s: %s\n%s\n", kProgram, why.c_str(), p.usage().c_str());
  return kUsage;
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string wall_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<long>(ts.tv_nsec / 1000));
  return buf;
}

uartlink_device_t* dev() { return &suartlinkDevice; }

int port_fd() { return dev()->get_FD(dev()); }

// --- Line options -------------------------------------------------------------------

namespace {

constexpr const char* kLineOptionNames[] = {"rate", "flow", "data", "parity",
                                            "stop", "xon",  "xoff", "dtr"};

struct NameCode {
  const char* name;
  int32_t code;
};
constexpr NameCode kParities[] = {{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};

const char* parity_name(int32_t code) {
  for (const NameCode& p : kParities) {
    if (p.code == code) return p.name;
  }
  return "?";
}

// Checks the options and builds the record; false with a reason otherwise.
// The rate was checked by the parser (1 ... 2147483647 bits/s; the UART says
// whether it can make it).
bool line_record(const LineOptions& o, SerialSettings* s, std::string* why) {
  int32_t parity = -1;
  for (const NameCode& p : kParities) {
    if (o.parity == p.name) parity = p.code;
  }
  if (parity < 0) {
    *why = "--parity: '" + o.parity + "' is not none, odd, even, mark or space";
    return false;
  }
  if ((parity == 3 || parity == 4) && o.data != 8) {
    *why = "--parity " + o.parity + " needs 8 data bits";
    return false;
  }
  const bool rtscts = o.flow == "rtscts" || o.flow == "both";
  const bool xonxoff = o.flow == "xonxoff" || o.flow == "both";
  if (!rtscts && !xonxoff && o.flow != "none") {
    *why = "--flow: '" + o.flow + "' is not none, rtscts, xonxoff or both";
    return false;
  }
  if (o.dtr != "on" && o.dtr != "off") {
    *why = "--dtr: '" + o.dtr + "' is not on or off";
    return false;
  }
  *s = SerialSettings{};
  s->baudRates = o.rate;
  s->dataBits = o.data == 8 ? 1 : 0;
  s->parity = parity;
  s->stopBits = o.stop == 2 ? 2 : 0;
  s->hwRtsControls = rtscts ? 1 : 0;
  s->hwOutXCtsFlow = rtscts ? 1 : 0;
  s->hwDtrControls = o.dtr == "on" ? 1 : 0;
  s->swOutX = xonxoff ? 1 : 0;
  s->swInX = xonxoff ? 1 : 0;
  s->swXOnChar = static_cast<int32_t>(o.xon);
  s->swXOffChar = static_cast<int32_t>(o.xoff);
  return true;
}

}  // namespace

bool any_line_option(const ArgParser& p) {
  for (const char* n : kLineOptionNames) {
    if (p.seen(n)) return true;
  }
  return false;
}

void add_line_options(ArgParser& p, LineOptions& o) {
  p.integer("rate", "N", 1, INT32_MAX, &o.rate,
            "bits per second: 300 ... 921600 by their speed codes, any other (250000, 74880, 31250) by its "
            "number; refused when the UART cannot come within 3 %");
  p.integer("data", "7|8", 7, 8, &o.data, "data bits");
  p.value("parity", "P", &o.parity, "none, odd, even, mark or space (mark, space need 8 bits)");
  p.integer("stop", "1|2", 1, 2, &o.stop, "stop bits");
  p.value("flow", "F", &o.flow, "none, rtscts, xonxoff or both (rtscts raises RTS)");
  p.integer("xon", "BYTE", 0, 255, &o.xon, "XON character (default 0x11)");
  p.integer("xoff", "BYTE", 0, 255, &o.xoff, "XOFF character (default 0x13)");
  p.value("dtr", "on|off", &o.dtr, "DTR line (default off)");
}

// --- Opening the device ---------------------------------------------------------------

std::string owner_text(const struct stat& st) {
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const struct passwd* pw = getpwuid(st.st_uid);
  const struct group* gr = getgrgid(st.st_gid);
  std::string user = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
  std::string group = gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
  return "owner " + user + ", group " + group + ", mode " + mode;
}

// Says why the driver could not open the path, with the exit code for it.
// The driver only logs errno, so the tool asks the system the same question.
int open_failure(const std::string& path) {
  const std::string what = "cannot open " + path + ": ";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int e = errno;
    const int code = e == ENOENT || e == ENOTDIR ? kNoDevice : e == EACCES ? kPermission : kOpenFailed;
    return fail(code, what + strerror(e));
  }
  if (S_ISDIR(st.st_mode)) return fail(kNotATty, path + " is a directory, not a tty");
  // O_NONBLOCK: no wait for a carrier. The probe is closed at once.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int e = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  if (e == EACCES || e == EPERM) {
#if defined(__ANDROID__)
    const char* hint = "; run as a user with access to the tty (root, or its group), and check "
                       "SELinux (dmesg | grep avc)";
#else
    // A group without a name is named by its number, as the Java layer does.
    const struct group* gr = getgrgid(st.st_gid);
    const std::string group = gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
    const std::string hint = ". " + uartlink_tools::access_hint(group.c_str());
#endif
    return fail(kPermission, what + strerror(e) + " (" + owner_text(st) + ")" + hint);
  }
  if (e == ENOENT) return fail(kNoDevice, what + strerror(e));
  return fail(kOpenFailed, what + (e != 0 ? strerror(e) : "it opens now, but did not for the driver") +
                               " (see the library's log line above)");
}

// Opens the port through the driver: uartlink_device_open, then open_port.
int open_device(const std::string& path) {
  dev()->open_port(dev(), path.c_str());
  const int fd = port_fd();
  if (fd <= 0) return open_failure(path);
  if (!isatty(fd)) return fail(kNotATty, path + " is not a tty");
  return kOk;
}


// --- Reading the line back --------------------------------------------------------------

// Whether the tty has modem lines at all; errno_out gets the reason when not.
bool has_modem_lines(int* errno_out) {
  int word = 0;
  if (ioctl(port_fd(), TIOCMGET, &word) == 0) return true;
  *errno_out = errno;
  return false;
}

void appendf(std::string* out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *out += buf;
}

std::string settings_text(const SerialSettings& s, const struct termios* t) {
  std::string out;
  appendf(&out, "rate        %lld bits/s\n", static_cast<long long>(s.baudRates));
  int64_t kernel = 0, made = 0;
  if (get_line_rate(&kernel, &made) == 0 && made != kernel) {
    appendf(&out, "            the UART's clock makes %lld bits/s of it (%s)\n", static_cast<long long>(made),
            percent_off(kernel, made).c_str());
  }
  if (s.dataBits == 0 || s.dataBits == 1) {
    appendf(&out, "data bits   %d\n", s.dataBits == 1 ? 8 : 7);
  } else {
    appendf(&out, "data bits   5 or 6\n");
  }
  appendf(&out, "parity      %s\n", parity_name(s.parity));
  appendf(&out, "stop bits   %d\n", s.stopBits == 2 ? 2 : 1);
  if (t != nullptr) {
    appendf(&out, "rts/cts     %s\n", (t->c_cflag & CRTSCTS) != 0 ? "on" : "off");
  }
  appendf(&out, "xon/xoff    %s (XON 0x%02x, XOFF 0x%02x)\n", s.swOutX == 1 ? "on" : "off",
         static_cast<unsigned>(s.swXOnChar) & 0xff, static_cast<unsigned>(s.swXOffChar) & 0xff);
  if (t != nullptr) {
    if ((t->c_lflag & ICANON) != 0) {
      appendf(&out, "input       canonical: a read waits for a whole line (apply settings first)\n");
    } else if (t->c_cc[VMIN] > 0) {
      appendf(&out, "input       raw, a burst ends after 500 ms of silence (VMIN %d: the driver's own wait)\n",
             t->c_cc[VMIN]);
    } else {
      appendf(&out, "input       raw, a burst ends after %d ms of silence (VMIN %d)\n",
             t->c_cc[VTIME] * 100, t->c_cc[VMIN]);
    }
  }
  int e = 0;
  if (has_modem_lines(&e)) {
    appendf(&out, "rts         %s\ncts         %s\ndtr         %s\ndsr         %s\n",
           s.hwRtsControls == 1 ? "on" : "off", s.hwOutXCtsFlow == 1 ? "on" : "off",
           s.hwDtrControls == 1 ? "on" : "off", s.hwOutXDsrFlow == 1 ? "on" : "off");
    const int32_t lines = get_modem_lines();
    if (lines >= 0) {
      appendf(&out, "cd          %s\nri          %s\n", (lines & UARTLINK_MODEM_CD) != 0 ? "on" : "off",
              (lines & UARTLINK_MODEM_RI) != 0 ? "on" : "off");
    }
  } else {
    appendf(&out, "modem lines none on this tty (TIOCMGET: %s)\n", strerror(e));
  }
  out += counts_text();
  return out;
}

void print_settings(const SerialSettings& s, const struct termios* t) {
  fputs(settings_text(s, t).c_str(), stdout);
}

// Reads the settings back; false (with a reason printed) when refused.
bool read_back(SerialSettings* s, struct termios* t, bool* have_termios) {
  *s = SerialSettings{};
  s->dataBits = 2;  // not written by the driver for 5 or 6 data bits
  if (dev()->get_serial_settings(dev(), s) != 0) {
    fail(kSettings, "the line's settings cannot be read (see the library's log line above)");
    return false;
  }
  // Any rate, also one no speed code names (which the record reads as 0).
  int64_t rate = 0;
  if (get_line_rate(&rate, nullptr) == 0) s->baudRates = rate;
  *have_termios = tcgetattr(port_fd(), t) == 0;
  return true;
}

// The fields that must read back as they were asked for.
std::string settings_not_kept(const SerialSettings& want, const SerialSettings& got,
                              const struct termios* t) {
  std::string diff;
  auto note = [&diff](const char* what, const std::string& asked, const std::string& has) {
    if (!diff.empty()) diff += "; ";
    diff += std::string(what) + " " + asked + " asked, " + has + " read back";
  };
  if (got.baudRates != want.baudRates) {
    note("rate", std::to_string(want.baudRates), std::to_string(got.baudRates));
  }
  if (got.dataBits != want.dataBits) {
    note("data bits", want.dataBits == 1 ? "8" : "7",
         got.dataBits == 1 ? "8" : (got.dataBits == 0 ? "7" : "5 or 6"));
  }
  if (got.parity != want.parity) note("parity", parity_name(want.parity), parity_name(got.parity));
  if (got.stopBits != want.stopBits) {
    note("stop bits", want.stopBits == 2 ? "2" : "1", got.stopBits == 2 ? "2" : "1");
  }
  if (got.swOutX != want.swOutX) {
    note("xon/xoff", want.swOutX == 1 ? "on" : "off", got.swOutX == 1 ? "on" : "off");
  }
  auto byte = [](int32_t c) {
    char b[8];
    snprintf(b, sizeof b, "0x%02x", static_cast<unsigned>(c) & 0xff);
    return std::string(b);
  };
  if ((got.swXOnChar & 0xff) != (want.swXOnChar & 0xff)) {
    note("XON", byte(want.swXOnChar), byte(got.swXOnChar));
  }
  if ((got.swXOffChar & 0xff) != (want.swXOffChar & 0xff)) {
    note("XOFF", byte(want.swXOffChar), byte(got.swXOffChar));
  }
  if (t != nullptr && ((t->c_cflag & CRTSCTS) != 0) != (want.hwRtsControls == 1)) {
    note("rts/cts", want.hwRtsControls == 1 ? "on" : "off",
         (t->c_cflag & CRTSCTS) != 0 ? "on" : "off");
  }
  return diff;
}

// Applies the record and checks that the line kept it.
int apply_settings(const SerialSettings& want, bool print) {
  int64_t took = 0;
  if (set_line_settings(want, &took) != 0) {
    if (stopped()) return fail(kInterrupted, std::string("interrupted by ") + stop_signal_name());
    if (uartlink_last_errno() == ERANGE) {
      return fail(kSettings, "the UART runs at " + std::to_string(took) + " bits/s when asked for " +
                                 std::to_string(want.baudRates) + " bits/s (" + percent_off(want.baudRates, took) +
                                 " off, 3 % at most): its clock cannot make this rate");
    }
    return fail(kSettings, "the tty refused the settings (see the library's log line above)");
  }
  SerialSettings got;
  struct termios t;
  bool have_t = false;
  if (!read_back(&got, &t, &have_t)) return kSettings;
  if (print) print_settings(got, have_t ? &t : nullptr);
  const std::string diff = settings_not_kept(want, got, have_t ? &t : nullptr);
  if (!diff.empty()) return fail(kSettings, "settings not kept: " + diff);
  return kOk;
}

// A read needs a line that is not canonical: there the kernel holds bytes
// back until a line end comes. Any VMIN and VTIME will do: on a line it did
// not set itself the driver asks each read() for no more than is waiting and
// ends a burst after its own half second of silence, so nothing blocks.
int check_line_is_raw() {
  struct termios t;
  if (tcgetattr(port_fd(), &t) != 0) {
    return fail(kSettings, std::string("the line's attributes cannot be read: ") + strerror(errno));
  }
  if ((t.c_lflag & ICANON) != 0) {
    return fail(kSettings,
                "the line is not raw (canonical: the kernel holds bytes back until a line end): apply "
                "settings first (uartlinkctl set DEVICE) or give line options");
  }
  return kOk;
}

// Whether the far end hung up (or the device went away).
bool line_hung_up() {
  struct pollfd p = {port_fd(), POLLIN, 0};
  if (p.fd <= 0) return false;
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}


// --- Commands ---------------------------------------------------------------------------------

// Parses the operands that every command starts with: the device, then the
// command's own. Prints a usage error and returns false on failure.

bool parse_command(ArgParser& p, int argc, char** argv, bool* help, Parsed* out, int* exit_code) {
  std::vector<std::string> operands;
  p.flag("help", help, "this text");
  if (!p.parse(argc, argv, 2, &operands)) {
    *exit_code = usage_error(p, p.error());
    return false;
  }
  if (*help) {
    printf("%s%s", p.help().c_str(), kExitHelp);
    *exit_code = kOk;
    return false;
  }
  if (operands.empty()) {
    *exit_code = usage_error(p, "no DEVICE given");
    return false;
  }
  out->device = operands[0];
  out->rest.assign(operands.begin() + 1, operands.end());
  return true;
}

// The start of a command that takes line options: parse_command, then the
// line options checked and made into the record. False with *exit_code set
// when the command ends here (a usage error, or --help).
bool parse_line_command(ArgParser& p, const LineOptions& lo, int argc, char** argv, Parsed* out,
                        SerialSettings* want, int* exit_code) {
  bool help = false;
  if (!parse_command(p, argc, argv, &help, out, exit_code)) return false;
  std::string why;
  if (!line_record(lo, want, &why)) {
    *exit_code = usage_error(p, why);
    return false;
  }
  return true;
}

namespace {

}  // namespace

std::string percent_off(int64_t asked, int64_t took) {
  const int64_t centi = uartlink_detail::rate_error_centipercent(asked, took);
  const int64_t mag = centi < 0 ? -centi : centi;
  char b[32];
  snprintf(b, sizeof b, "%c%lld.%02lld %%", centi < 0 ? '-' : '+', static_cast<long long>(mag / 100),
           static_cast<long long>(mag % 100));
  return b;
}

std::string counts_text() {
  uartlink_line_counts_t c{};
  if (get_line_counts(&c) != 0) {
    const int e = uartlink_last_errno();
    return std::string("errors      not counted: this tty keeps no counts (TIOCGICOUNT: ") +
           (e != 0 ? strerror(e) : "failed") + ")\n";
  }
  std::string out;
  appendf(&out, "errors      framing %d, parity %d, overrun %d, buffer overrun %d, breaks %d\n", c.frame, c.parity,
          c.overrun, c.buf_overrun, c.brk);
  appendf(&out, "            (counted by the UART's driver since it started the port; received %d, sent %d)\n",
          c.rx, c.tx);
  return out;
}

bool parse_and_open(ArgParser& p, int argc, char** argv, Parsed* out, int* exit_code) {
  bool help = false;
  if (!parse_command(p, argc, argv, &help, out, exit_code)) return false;
  if (!out->rest.empty()) {
    *exit_code = usage_error(p, "unexpected argument '" + out->rest[0] + "'");
    return false;
  }
  *exit_code = open_device(out->device);
  return *exit_code == kOk;
}

namespace {

int cmd_show(int argc, char** argv) {
  ArgParser p("uartlinkctl show", "DEVICE");
  Parsed a;
  int rc = kOk;
  if (!parse_and_open(p, argc, argv, &a, &rc)) return rc;
  SerialSettings s;
  struct termios t;
  bool have_t = false;
  if (!read_back(&s, &t, &have_t)) return kSettings;
  printf("device      %s (driver version %d)\n", a.device.c_str(), dev()->get_ver(dev()));
  print_settings(s, have_t ? &t : nullptr);
  return kOk;
}

int cmd_set(int argc, char** argv) {
  ArgParser p("uartlinkctl set", "DEVICE");
  LineOptions lo;
  add_line_options(p, lo);
  Parsed a;
  SerialSettings want;
  int rc = kOk;
  if (!parse_line_command(p, lo, argc, argv, &a, &want, &rc)) return rc;
  if (!a.rest.empty()) return usage_error(p, "unexpected argument '" + a.rest[0] + "'");
  if ((rc = open_device(a.device)) != kOk) return rc;
  printf("device      %s\n", a.device.c_str());
  return apply_settings(want, true);
}

}  // namespace

// Applies the line options when any was given, else checks the line is raw.
int prepare_line(const ArgParser& p, const SerialSettings& want, bool for_reading) {
  if (any_line_option(p)) return apply_settings(want, false);
  return for_reading ? check_line_is_raw() : kOk;
}

// --- Reading -------------------------------------------------------------------------------

void add_reading_options(ArgParser& p, ReadingOptions* r, bool with_log) {
  p.integer("gap", "MS", uartlink_tools::kGapMin, uartlink_tools::kGapMax, &r->gap_ms,
            "end a burst after MS ms without a byte (1..10000): each burst returns sooner, "
            "and one with a longer pause inside is split; 0 (default): the line's silence, "
            "VTIME of the raw line (500 ms)");
  p.flag("flush", &r->flush, "discard the bytes waiting before listening (else marked stale)");
  if (with_log) p.value("log", "FILE", &r->log, "write every burst, both ways, one line each");
  p.checked("buf", "PER,BULK", uartlink_tools::check_buffers_value, &r->buf,
            "read buffers (default 512,4096: 512 per read, 4096 per burst)");
  p.integer("buffer", "N", 2, uartlink_tools::kBulkMax, &r->bulk,
            "bytes one read gathers at most (default 4096 per burst)");
  p.integer("per-read", "N", 1, uartlink_tools::kPerReadMax, &r->per_read,
            "bytes asked of one system read (default 512 per read)");
}

bool check_reading_options(const ArgParser& p, ReadingOptions* r, std::string* why) {
  const bool apart = p.seen("buffer") || p.seen("per-read");
  if (p.seen("buf") && apart) {
    *why = "--buf PER,BULK and --per-read/--buffer say the same: give one";
    return false;
  }
  if (apart) {
    if (!uartlink_tools::check_buffers(r->per_read, r->bulk, why)) {
      *why = "--per-read (" + std::to_string(r->per_read) + ") must be smaller than --buffer (" +
             std::to_string(r->bulk) + ")";
      return false;
    }
    r->buf.per_read = r->per_read;
    r->buf.bulk = r->bulk;
  }
  return true;
}

std::string gap_text(int64_t gap_ms) { return gap_text(gap_ms, port_fd()); }

std::string gap_text(int64_t gap_ms, int fd) {
  if (gap_ms > 0) return "a gap of " + std::to_string(gap_ms) + " ms";
  struct termios t;
  if (fd > 0 && tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) == 0) {
    // With VMIN above 0 the driver waits for each chunk itself, half a second.
    const int ms = t.c_cc[VMIN] > 0 ? 500 : t.c_cc[VTIME] * 100;
    if (ms > 0) return "the line's silence (" + std::to_string(ms) + " ms)";
  }
  return "the line's silence";
}

int prepare_reading(const ArgParser& p, const SerialSettings& want, const ReadingOptions& r,
                    int* stale) {
  int rc = prepare_line(p, want, true);
  if (rc != kOk) return rc;
  if (p.seen("buf") || p.seen("buffer") || p.seen("per-read")) {
    if (dev()->set_buf_size(dev(), static_cast<int32_t>(r.buf.per_read),
                            static_cast<int32_t>(r.buf.bulk)) != 1) {
      return fail(kSettings, "the read buffers cannot be had (" + std::to_string(r.buf.per_read) +
                                 " per read, " + std::to_string(r.buf.bulk) + " per burst)");
    }
  }
  if (set_burst_gap(static_cast<int32_t>(r.gap_ms)) != 0) {
    return fail(kSettings, "the driver refused the gap of " + std::to_string(r.gap_ms) + " ms");
  }
  if (r.flush && flush_input_output(0) != 0) {
    return fail(kFailed, std::string("the flush failed: ") + strerror(errno));
  }
  const int waiting = bytes_waiting();
  *stale = waiting > 0 ? waiting : 0;
  return kOk;
}

namespace {

// What one burst read gave: the driver's result, the bytes, and when the
// first byte came (the end of the wait) and the read returned.
struct Burst {
  int32_t result = 0;  // read_data's: 1 bytes (or none), 0 time-out, -1 failure, -2 closed
  std::vector<uint8_t> bytes;
  double arrived = 0;
  double returned = 0;
};

// Waits for the first byte (or a stop) for at most timeout_ms (-1: no
// limit): 1 readable, 0 time-out, -2 stopped or closed, -1 failure.
int wait_first_byte(int32_t timeout_ms) {
  const double end = now_s() + (timeout_ms < 0 ? 0 : timeout_ms / 1000.0);
  for (;;) {
    struct pollfd p[2] = {{port_fd(), POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const double left = end - now_s();
      wait_ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
    }
    if (p[0].fd <= 0 || stopped()) return -2;
    const int n = poll(p, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (stopped() || p[1].revents != 0) return -2;
    if (p[0].revents != 0) return 1;
    if (n == 0 && (timeout_ms >= 0 && now_s() >= end)) return 0;
  }
}

Burst read_burst(size_t capacity, int32_t timeout_ms) {
  Burst b;
  const int w = wait_first_byte(timeout_ms);
  b.arrived = now_s();
  if (w != 1) {
    b.result = w;
    b.returned = b.arrived;
    return b;
  }
  b.bytes.resize(capacity);
  int32_t len = static_cast<int32_t>(capacity);
  b.result = dev()->read_data(dev(), b.bytes.data(), &len, 0);
  b.returned = now_s();
  b.bytes.resize(b.result == 1 && len > 0 ? static_cast<size_t>(len) : 0);
  return b;
}

// "21 bytes, first byte at +0.139514 s, returned at +0.640012 s" (from t0).
std::string burst_times(const Burst& b, double t0) {
  char buf[96];
  snprintf(buf, sizeof buf, "first byte at +%.6f s, returned at +%.6f s", b.arrived - t0,
           b.returned - t0);
  return buf;
}

constexpr const char kStaleNote[] = " (stale: waiting before the read began; --flush discards it)";

// The result of a one-burst read (read, send --read), printed.
int report_one_burst(const Burst& b, double started, int32_t timeout_ms, bool stale) {
  if (!b.bytes.empty()) {
    printf("read %s, %s%s\n%s", plural(static_cast<int64_t>(b.bytes.size()), "byte", "bytes").c_str(),
           burst_times(b, started).c_str(), stale ? kStaleNote : "",
           uartlink_tools::hex_dump(b.bytes.data(), b.bytes.size()).c_str());
    fflush(stdout);
  }
  if (line_hung_up()) {
    return fail(kHungUp, "the line hung up" +
                             (b.bytes.empty() ? std::string()
                                              : " after " + plural(static_cast<int64_t>(
                                                                       b.bytes.size()),
                                                                   "byte", "bytes")));
  }
  // A stop cuts a burst short: what came is shown, but the read was not done.
  if (stopped()) return fail(kInterrupted, std::string("interrupted by ") + stop_signal_name());
  if (!b.bytes.empty()) return kOk;
  switch (b.result) {
    case 0:
      return fail(kNoAnswer, "no data within " + std::to_string(timeout_ms) + " ms");
    case 1:
      return fail(kNoAnswer, "the line became readable but no byte came");
    default:
      return fail(kReadFailed, "the read failed (" + std::to_string(b.result) +
                                   "; see the library's log line above)");
  }
}

size_t read_capacity(int64_t bulk) { return static_cast<size_t>(bulk > 4096 ? bulk : 4096); }

// parse_line_command for a command that reads bursts (read, watch, term):
// DEVICE alone, and reading options that fit together.
bool parse_reading_command(ArgParser& p, const LineOptions& lo, ReadingOptions* r, int argc,
                           char** argv, Parsed* out, SerialSettings* want, int* exit_code) {
  if (!parse_line_command(p, lo, argc, argv, out, want, exit_code)) return false;
  if (!out->rest.empty()) {
    *exit_code = usage_error(p, "unexpected argument '" + out->rest[0] + "'");
    return false;
  }
  std::string why;
  if (!check_reading_options(p, r, &why)) {
    *exit_code = usage_error(p, why);
    return false;
  }
  return true;
}

// Opens the log file (when asked) before the device: a file that cannot be
// written stops the command before anything is sent.
int open_log(SessionLog* log, const std::string& path) {
  if (path.empty()) return kOk;
  std::string why;
  if (!log->open(path, &why)) return fail(kFailed, "--log " + path + ": " + why);
  return kOk;
}

// The log's description of the line, with the rate it runs at.
void describe_line(SessionLog* log, const std::string& device) {
  if (!log->active()) return;
  SerialSettings s{};
  struct termios t;
  bool have_t = false;
  if (!read_back(&s, &t, &have_t)) s = SerialSettings{};  // rate 0: not known
  log->describe(device, s);
}

// The start of read and watch: the arguments, the log file, the device, the
// line and its backlog (its size in *stale), then the log's description of
// the line. False with the exit code in *exit_code when the command ends here.
bool start_reading(ArgParser& p, const LineOptions& lo, ReadingOptions* r, int argc, char** argv,
                   Parsed* a, SessionLog* log, int* stale, int* exit_code) {
  SerialSettings want;
  if (!parse_reading_command(p, lo, r, argc, argv, a, &want, exit_code)) return false;
  if ((*exit_code = open_log(log, r->log)) != kOk) return false;
  if ((*exit_code = open_device(a->device)) != kOk) return false;
  if ((*exit_code = prepare_reading(p, want, *r, stale)) != kOk) return false;
  describe_line(log, a->device);
  return true;
}

}  // namespace

// --- The session log -----------------------------------------------------------------------------

namespace {

// "8N1": codes as the driver reports them: data bits 0 seven, 1 eight;
// parity 0 none to 4 space; stop bits 0 one, else two.
std::string frame_text(const SerialSettings& line) {
  const char text[4] = {line.dataBits == 0 ? '7' : '8',
                        line.parity >= 0 && line.parity <= 4 ? "NOEMS"[line.parity] : '?',
                        line.stopBits == 0 ? '1' : '2', '\0'};
  return text;
}

}  // namespace

SessionLog::~SessionLog() {
  if (f_ != nullptr) fclose(f_);
}

bool SessionLog::open(const std::string& path, std::string* why) {
  f_ = fopen(path.c_str(), "we");
  if (f_ == nullptr) {
    *why = strerror(errno);
    return false;
  }
  t0_ = now_s();
  fprintf(f_, "# uartlink session log 1\n");
  fflush(f_);
  return true;
}

void SessionLog::describe(const std::string& device, const SerialSettings& line) {
  if (f_ == nullptr) return;
  fprintf(f_, "# device %s rate %lld frame %s\n", device.c_str(), static_cast<long long>(line.baudRates),
          frame_text(line).c_str());
  fflush(f_);
}

void SessionLog::columns(bool several) {
  if (f_ == nullptr || columns_written_) return;
  columns_written_ = true;
  fprintf(f_, several ? "# seconds since the start, the device, tx (to it) or rx (from it), count, bytes\n"
                      : "# seconds since the start, tx (to the device) or rx (from it), count, bytes\n");
  fflush(f_);
}

void SessionLog::write(double t, const char* dir, const uint8_t* data, size_t n, const char* port) {
  if (f_ == nullptr || n == 0) return;
  columns(port != nullptr);
  fprintf(f_, "%.6f%s%s %s %zu %s\n", t - t0_ < 0 ? 0.0 : t - t0_, port != nullptr ? " " : "",
          port != nullptr ? port : "", dir, n, uartlink_tools::format_hex(data, n).c_str());
  fflush(f_);
}

void SessionLog::comment(const std::string& text) {
  if (f_ == nullptr) return;
  fprintf(f_, "# %s\n", text.c_str());
  fflush(f_);
}

// --- Calls on the open port ----------------------------------------------------------------------

int flush_input_output(int queues) { return flush_port(queues); }

int bytes_waiting() { return bytes_available(); }

int break_for(int ms) { return send_break(ms); }

int drive_dtr(bool on) { return set_dtr(on ? 1 : 0); }

namespace {

// One send_data call, reported (and logged).
int send_frame(const std::vector<uint8_t>& frame, int32_t timeout_ms, SessionLog* log) {
  const int32_t len = static_cast<int32_t>(frame.size());
  const double t0 = now_s();
  const int32_t n = dev()->send_data(dev(), frame.data(), len, timeout_ms);
  const double took = now_s() - t0;
  if (log != nullptr && n > 0) log->write(t0, "tx", frame.data(), static_cast<size_t>(n));
  if (n == len) {
    printf("sent %s in %.3f s: %s\n", plural(n, "byte", "bytes").c_str(), took,
           uartlink_tools::format_hex(frame.data(), frame.size()).c_str());
    fflush(stdout);
    return kOk;
  }
  if (stopped()) return fail(kInterrupted, std::string("interrupted by ") + stop_signal_name());
  if (n > 0) {
    return fail(kWriteFailed, "short write: " + std::to_string(n) + " of " +
                                  plural(len, "byte", "bytes") + " taken");
  }
  if (n == 0) {
    return fail(kWriteFailed, "the line took nothing within " + std::to_string(timeout_ms) + " ms");
  }
  return fail(kWriteFailed,
              "the write failed (" + std::to_string(n) + "; see the library's log line above)");
}

void add_timeout(ArgParser& p, int64_t* timeout, const char* help) {
  p.integer("timeout", "MS", uartlink_tools::kTimeoutMin, uartlink_tools::kTimeoutMax, timeout,
            help);
}

int cmd_send(int argc, char** argv) {
  ArgParser p("uartlinkctl send", "DEVICE HEX...");
  LineOptions lo;
  int64_t timeout = 1000;
  int64_t gap = 0;
  bool then_read = false;
  add_timeout(p, &timeout,
              "wait for the line to take the frame, and for the answer (default 1000, -1 no limit)");
  p.flag("read", &then_read, "then read one burst and print it");
  p.integer("gap", "MS", uartlink_tools::kGapMin, uartlink_tools::kGapMax, &gap,
            "with --read: end the burst after MS ms without a byte (0, the default: the line's "
            "silence)");
  add_line_options(p, lo);
  Parsed a;
  SerialSettings want;
  int rc = kOk;
  if (!parse_line_command(p, lo, argc, argv, &a, &want, &rc)) return rc;
  if (a.rest.empty()) return usage_error(p, "no HEX frame given");
  std::string text;
  for (const std::string& s : a.rest) text += (text.empty() ? "" : " ") + s;
  std::vector<uint8_t> frame;
  std::string why;
  if (!uartlink_tools::parse_hex(text.c_str(), &frame, &why, uartlink_tools::kFrameMax)) {
    return usage_error(p, "bad HEX frame: " + why);
  }
  if (p.seen("gap") && !then_read) return usage_error(p, "--gap goes with --read");
  if ((rc = open_device(a.device)) != kOk) return rc;
  if ((rc = prepare_line(p, want, then_read)) != kOk) return rc;
  if (then_read && set_burst_gap(static_cast<int32_t>(gap)) != 0) {
    return fail(kSettings, "the driver refused the gap of " + std::to_string(gap) + " ms");
  }

  const double t0 = now_s();
  if ((rc = send_frame(frame, static_cast<int32_t>(timeout), nullptr)) != kOk) return rc;
  if (!then_read) return kOk;
  const Burst b = read_burst(read_capacity(0), static_cast<int32_t>(timeout));
  return report_one_burst(b, t0, static_cast<int32_t>(timeout), false);
}

// read --count N: the first byte's wait here (for its arrival time), then the
// driver's read_count for the rest of the time-out.
int read_counted(int32_t count, int32_t timeout_ms, double t0, SessionLog* log, bool stale) {
  Burst b;
  const double start = now_s();
  const int w = wait_first_byte(timeout_ms);
  b.arrived = now_s();
  b.result = w;
  if (w == 1) {
    int32_t left = timeout_ms;
    if (timeout_ms >= 0) {
      left = timeout_ms - static_cast<int32_t>((b.arrived - start) * 1000);
      if (left < 0) left = 0;
    }
    b.bytes.resize(static_cast<size_t>(count));
    int32_t len = 0;
    b.result = read_count(b.bytes.data(), count, &len, left);
    b.bytes.resize(b.result == 1 && len > 0 ? static_cast<size_t>(len) : 0);
  }
  b.returned = now_s();
  log->write(b.arrived, "rx", b.bytes.data(), b.bytes.size());
  const int rc = report_one_burst(b, t0, timeout_ms, stale);
  if (rc != kOk || b.bytes.size() == static_cast<size_t>(count)) return rc;
  return fail(kNoAnswer, "only " + std::to_string(b.bytes.size()) + " of " +
                             plural(count, "byte", "bytes") + " within " +
                             std::to_string(timeout_ms) + " ms");
}

int cmd_read(int argc, char** argv) {
  ArgParser p("uartlinkctl read", "DEVICE");
  LineOptions lo;
  ReadingOptions ro;
  int64_t timeout = 1000;
  int64_t count = 0;
  add_timeout(p, &timeout,
              "wait for the first byte (default 1000, -1 no limit); with --count, for all N");
  p.integer("count", "N", 1, uartlink_tools::kCountMax, &count,
            "return as soon as N bytes came (1..65536), not at the end of the burst");
  add_reading_options(p, &ro, true);
  add_line_options(p, lo);
  Parsed a;
  SessionLog log;
  int stale = 0;
  int rc = kOk;
  if (!start_reading(p, lo, &ro, argc, argv, &a, &log, &stale, &rc)) return rc;
  const double t0 = log.active() ? log.start() : now_s();
  if (p.seen("count")) {
    return read_counted(static_cast<int32_t>(count), static_cast<int32_t>(timeout), t0, &log,
                        stale > 0);
  }
  const Burst b = read_burst(read_capacity(ro.buf.bulk), static_cast<int32_t>(timeout));
  log.write(b.arrived, "rx", b.bytes.data(), b.bytes.size());
  return report_one_burst(b, t0, static_cast<int32_t>(timeout), stale > 0);
}

int cmd_watch(int argc, char** argv) {
  ArgParser p("uartlinkctl watch", "DEVICE...");
  LineOptions lo;
  ReadingOptions ro;
  int64_t timeout = -1;
  int64_t count = 0;
  bool no_dump = false;
  std::vector<uint8_t> frame;
  add_timeout(p, &timeout, "stop when no burst starts within MS (default -1: wait until stopped)");
  p.integer("count", "N", 1, INT32_MAX, &count,
            "stop after N bursts, of all the devices together (with --frames: after the burst that "
            "brings the N-th frame)");
  p.checked("send", "HEX", uartlink_tools::check_hex_value, &frame,
            "write this frame first (a command whose answers to watch)");
  p.flag("no-dump", &no_dump, "print only each burst's times and length");
  FramesOption frames;
  p.checked("frames", "FORMAT", check_frames_value, &frames, kFramesHelp);
  add_reading_options(p, &ro, true);
  add_line_options(p, lo);
  Parsed a;
  SessionLog log;
  SerialSettings want;
  int stale = 0;
  int rc = kOk;
  if (!parse_line_command(p, lo, argc, argv, &a, &want, &rc)) return rc;
  std::string why;
  if (!check_reading_options(p, &ro, &why)) return usage_error(p, why);
  if (!a.rest.empty() && p.seen("frames")) return usage_error(p, "--frames goes with one DEVICE");
  if ((rc = open_log(&log, ro.log)) != kOk) return rc;
  if (!a.rest.empty()) {
    std::vector<std::string> devices = {a.device};
    devices.insert(devices.end(), a.rest.begin(), a.rest.end());
    WatchOptions wo;
    wo.timeout_ms = static_cast<int32_t>(timeout);
    wo.count = count;
    wo.no_dump = no_dump;
    wo.frame = frame;
    return watch_several(p, want, ro, devices, wo, &log);
  }
  if ((rc = open_device(a.device)) != kOk) return rc;
  if ((rc = prepare_reading(p, want, ro, &stale)) != kOk) return rc;
  describe_line(&log, a.device);

  const double t0 = log.active() ? log.start() : now_s();
  int64_t bursts = 0;
  int64_t total = 0;
  int empty_in_a_row = 0;
  // With --frames, frames take the place of the bursts' lines (and of
  // --count's bursts); a partial frame's time-out shortens the waits.
  std::unique_ptr<FrameView> view;
  if (p.seen("frames")) {
    view.reset(new FrameView(frames, &log, [&](double t, const std::string& line) {
      printf("%s +%.6f %s\n", wall_clock().c_str(), t - t0, line.c_str());
    }));
    log.comment(view->describe());
  }
  double last_burst = now_s();
  auto summary = [&]() {
    if (view) {
      printf("%s, %s dropped; ", plural(static_cast<int64_t>(view->frames()), "frame", "frames").c_str(),
             plural(static_cast<int64_t>(view->dropped_bytes()), "byte", "bytes").c_str());
    }
    printf("%s, %s in %.3f s\n", plural(bursts, "burst", "bursts").c_str(),
           plural(total, "byte", "bytes").c_str(), now_s() - t0);
    fflush(stdout);
  };
  printf("watching %s; bursts end after %s; times are from the start; stop with Ctrl-C\n",
         a.device.c_str(), gap_text(ro.gap_ms).c_str());
  if (stale > 0) {
    printf("%s waiting before the watch began: the first burst is stale (--flush discards it)\n",
           plural(stale, "byte was", "bytes were").c_str());
  }
  fflush(stdout);
  if (!frame.empty() && (rc = send_frame(frame, static_cast<int32_t>(timeout), &log)) != kOk) {
    return rc;
  }
  for (;;) {
    int32_t wait = static_cast<int32_t>(timeout);
    if (view) {
      const double now = now_s();
      const int32_t left = timeout < 0 ? -1 : static_cast<int32_t>(std::max(0.0, timeout - (now - last_burst) * 1000));
      wait = view->wait_ms(left, now);
    }
    const Burst b = read_burst(read_capacity(ro.buf.bulk), wait);
    if (!b.bytes.empty()) {
      ++bursts;
      total += static_cast<int64_t>(b.bytes.size());
      empty_in_a_row = 0;
      last_burst = b.returned;
      log.write(b.arrived, "rx", b.bytes.data(), b.bytes.size());
      if (view) {
        view->feed(b.bytes.data(), b.bytes.size(), b.arrived);
      } else {
        printf("%s +%.6f burst %lld: %s, returned +%.6f%s\n", wall_clock().c_str(), b.arrived - t0,
               static_cast<long long>(bursts),
               plural(static_cast<int64_t>(b.bytes.size()), "byte", "bytes").c_str(),
               b.returned - t0, bursts == 1 && stale > 0 ? ", stale" : "");
        if (!no_dump) printf("%s", uartlink_tools::hex_dump(b.bytes.data(), b.bytes.size()).c_str());
      }
      fflush(stdout);
    }
    if (stopped()) {
      summary();
      fprintf(stderr, "%s: stopped by %s\n", kProgram, stop_signal_name());
      return kOk;
    }
    if (line_hung_up()) {
      summary();
      return fail(kHungUp, "the line hung up");
    }
    if (count > 0 && (view ? static_cast<int64_t>(view->frames()) : bursts) >= count) {
      summary();
      return kOk;
    }
    if (b.result == 0 && view) {
      view->expire(now_s());
      fflush(stdout);
      // The wait ended for the partial frame's sake, not the watch's.
      if (timeout < 0 || (now_s() - last_burst) * 1000 < timeout) continue;
    }
    if (b.result == 0) {
      // The line fell quiet for the whole time-out: the end of a watch that
      // saw bursts, a failure of one that saw none.
      summary();
      if (bursts > 0) return kOk;
      return fail(kNoAnswer, "no burst within " + std::to_string(timeout) + " ms");
    }
    if (b.result != 1) {
      summary();
      return fail(kReadFailed, "the read failed (" + std::to_string(b.result) +
                                   "; see the library's log line above)");
    }
    if (b.bytes.empty() && ++empty_in_a_row >= 3) {
      // Readable with nothing to read, again and again: do not spin.
      struct timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

// Keeps the port open until a stop signal (signal --hold, dtr --hold).
int hold(const char* what) {
  printf("holding %s; stop with Ctrl-C\n", what);
  fflush(stdout);
  struct pollfd p = {stop_fd(), POLLIN, 0};
  while (!stopped()) poll(&p, 1, 200);
  fprintf(stderr, "%s: stopped by %s\n", kProgram, stop_signal_name());
  return kOk;
}

struct ModemLine {
  const char* name;
  int32_t number;  // the driver's line number
};
constexpr ModemLine kModemLines[] = {{"rts", 0}, {"cts", 1}};

int cmd_signal(int argc, char** argv) {
  ArgParser p("uartlinkctl signal", "DEVICE rts|cts [on|off]");
  bool keep = false;
  p.flag("hold", &keep, "keep the port open (and the line as set) until SIGINT/SIGTERM");
  bool help = false;
  Parsed a;
  int rc = kOk;
  if (!parse_command(p, argc, argv, &help, &a, &rc)) return rc;
  if (a.rest.empty()) return usage_error(p, "no line given (rts or cts)");
  if (a.rest.size() > 2) return usage_error(p, "unexpected argument '" + a.rest[2] + "'");
  const ModemLine* line = nullptr;
  for (const ModemLine& m : kModemLines) {
    if (a.rest[0] == m.name || a.rest[0] == std::to_string(m.number)) line = &m;
  }
  if (line == nullptr) return usage_error(p, "'" + a.rest[0] + "' is not rts or cts");
  int want = -1;
  if (a.rest.size() == 2) {
    if (a.rest[1] == "on" || a.rest[1] == "1") {
      want = 1;
    } else if (a.rest[1] == "off" || a.rest[1] == "0") {
      want = 0;
    } else {
      return usage_error(p, "'" + a.rest[1] + "' is not on or off");
    }
  }
  if ((rc = open_device(a.device)) != kOk) return rc;
  // The driver reads a line it cannot see as off: ask the tty first.
  int e = 0;
  if (!has_modem_lines(&e)) {
    return fail(kModemLine, std::string(line->name) + ": this tty has no modem lines (TIOCMGET: " +
                                strerror(e) + ")");
  }
  if (want >= 0) {
    if (dev()->set_signal(dev(), line->number, want) != 0) {
      return fail(kModemLine, std::string(line->name) + " cannot be driven (no port open)");
    }
  }
  const int32_t is_on = dev()->get_signal(dev(), line->number);
  printf("%s %s\n", line->name, is_on == 1 ? "on" : "off");
  if (want >= 0 && is_on != want) {
    return fail(kModemLine, std::string(line->name) + " reads back " + (is_on == 1 ? "on" : "off") +
                                " after it was set " + (want == 1 ? "on" : "off") +
                                (line->number == 1 ? " (CTS is an input, driven by the far end)"
                                                   : ""));
  }
  fflush(stdout);
  if (keep) return hold(line->name);
  // With HUPCL the kernel drops RTS and DTR at the last close of the tty,
  // that is as soon as this program ends.
  struct termios t;
  if (want >= 0 && line->number == 0 && tcgetattr(port_fd(), &t) == 0 && (t.c_cflag & HUPCL) != 0) {
    fprintf(stderr,
            "%s: note: HUPCL is set, so RTS and DTR drop when the port closes; --hold keeps it "
            "open\n",
            kProgram);
  }
  return kOk;
}



// A command on an open port with fixed operands: DEVICE and `operands` more.
bool parse_simple(ArgParser& p, int argc, char** argv, size_t operands, Parsed* a, int* rc) {
  bool help = false;
  if (!parse_command(p, argc, argv, &help, a, rc)) return false;
  if (a->rest.size() < operands) {
    *rc = usage_error(p, "missing " + std::string(operands == 1 ? "an argument" : "arguments"));
    return false;
  }
  if (a->rest.size() > operands) {
    *rc = usage_error(p, "unexpected argument '" + a->rest[operands] + "'");
    return false;
  }
  return true;
}

int cmd_dtr(int argc, char** argv) {
  ArgParser p("uartlinkctl dtr", "DEVICE on|off");
  bool keep = false;
  p.flag("hold", &keep, "keep the port open (and DTR as set) until SIGINT/SIGTERM");
  Parsed a;
  int rc = kOk;
  if (!parse_simple(p, argc, argv, 1, &a, &rc)) return rc;
  if (a.rest[0] != "on" && a.rest[0] != "off") {
    return usage_error(p, "'" + a.rest[0] + "' is not on or off");
  }
  const bool on = a.rest[0] == "on";
  if ((rc = open_device(a.device)) != kOk) return rc;
  int e = 0;
  if (!has_modem_lines(&e)) {
    return fail(kModemLine, std::string("dtr: this tty has no modem lines (TIOCMGET: ") +
                                strerror(e) + ")");
  }
  if (drive_dtr(on) != 0) {
    return fail(kModemLine, std::string("dtr cannot be driven: ") + strerror(errno));
  }
  int word = 0;
  const bool reads_on = ioctl(port_fd(), TIOCMGET, &word) == 0 && (word & TIOCM_DTR) != 0;
  printf("dtr %s\n", reads_on ? "on" : "off");
  fflush(stdout);
  if (reads_on != on) {
    return fail(kModemLine, std::string("dtr reads back ") + (reads_on ? "on" : "off") +
                                " after it was set " + a.rest[0]);
  }
  return keep ? hold("dtr") : kOk;
}

int cmd_break(int argc, char** argv) {
  ArgParser p("uartlinkctl break", "DEVICE MS");
  Parsed a;
  int rc = kOk;
  if (!parse_simple(p, argc, argv, 1, &a, &rc)) return rc;
  int64_t ms = 0;
  std::string why;
  if (!uartlink_tools::parse_int(a.rest[0].c_str(), 1, 10000, &ms, &why)) {
    return usage_error(p, "MS: " + why);
  }
  if ((rc = open_device(a.device)) != kOk) return rc;
  const double t0 = now_s();
  if (break_for(static_cast<int>(ms)) != 0) {
    return fail(kFailed, std::string("the break failed: ") + strerror(errno));
  }
  printf("break held for %lld ms (took %.3f s)\n", static_cast<long long>(ms), now_s() - t0);
  return kOk;
}

struct Queue {
  const char* name;
  int code;
  const char* what;
};
constexpr Queue kQueues[] = {{"input", 0, "bytes received and not read"},
                             {"output", 1, "bytes written and not sent"},
                             {"both", 2, "bytes received and not read, and written and not sent"}};

int cmd_flush(int argc, char** argv) {
  ArgParser p("uartlinkctl flush", "DEVICE [input|output|both]");
  bool help = false;
  Parsed a;
  int rc = kOk;
  if (!parse_command(p, argc, argv, &help, &a, &rc)) return rc;
  if (a.rest.size() > 1) return usage_error(p, "unexpected argument '" + a.rest[1] + "'");
  const Queue* q = &kQueues[2];
  if (!a.rest.empty()) {
    q = nullptr;
    for (const Queue& k : kQueues) {
      if (a.rest[0] == k.name) q = &k;
    }
    if (q == nullptr) return usage_error(p, "'" + a.rest[0] + "' is not input, output or both");
  }
  if ((rc = open_device(a.device)) != kOk) return rc;
  const int before = bytes_waiting();
  if (flush_input_output(q->code) != 0) {
    return fail(kFailed, std::string("the flush failed: ") + strerror(errno));
  }
  printf("flushed %s: %s", q->name, q->what);
  if (q->code != 1 && before >= 0) printf(" (%s received were waiting)", plural(before, "byte", "bytes").c_str());
  printf("\n");
  return kOk;
}

int cmd_available(int argc, char** argv) {
  ArgParser p("uartlinkctl available", "DEVICE");
  Parsed a;
  int rc = kOk;
  if (!parse_simple(p, argc, argv, 0, &a, &rc)) return rc;
  if ((rc = open_device(a.device)) != kOk) return rc;
  const int n = bytes_waiting();
  if (n < 0) return fail(kFailed, std::string("FIONREAD failed: ") + strerror(errno));
  printf("%s received and not read\n", plural(n, "byte", "bytes").c_str());
  return kOk;
}

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};
constexpr Command kCommands[] = {
    {"list", cmd_list},          {"show", cmd_show},   {"set", cmd_set},
    {"send", cmd_send},           {"read", cmd_read},   {"watch", cmd_watch},
    {"term", cmd_term},           {"signal", cmd_signal}, {"dtr", cmd_dtr},
    {"break", cmd_break},         {"flush", cmd_flush}, {"available", cmd_available},
    {"lines", cmd_lines},
};

}  // namespace
}  // namespace uartlinkctl

int main(int argc, char** argv) {
  using namespace uartlinkctl;
  if (argc < 2) {
    fprintf(stderr, "%s: no command given\n%s%s", kProgram, kCommandsHelp, kExitHelp);
    return kUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printf("%s%s", kCommandsHelp, kExitHelp);
    return kOk;
  }
  const Command* cmd = nullptr;
  for (const Command& c : kCommands) {
    if (name == c.name) cmd = &c;
  }
  if (cmd == nullptr) {
    fprintf(stderr, "%s: unknown command '%s'\n%s%s", kProgram, name.c_str(), kCommandsHelp,
            kExitHelp);
    return kUsage;
  }
  library_log_to_stderr();
  // Fills the device record before the signal thread may use its close
  // operation.
  uartlink_device_open(dev());
  take_stop_signals();
  const int rc = cmd->run(argc, argv);
  fflush(stdout);
  dev()->common.close(dev());
  return rc;
}
