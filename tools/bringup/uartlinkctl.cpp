// uartlinkctl: a bring-up tool for the module's serial line, for a shell on the
// device. It drives the tty through the driver's exported operations, the same
// path the Java class takes, without a JVM: show and apply the line settings,
// send a frame, read one burst, watch bursts as they come, and drive or test a
// modem line.
//
// Output: the tool's own results go to stdout; the library's log lines and
// the tool's failure reasons go to stderr. Each failure has an exit code of
// its own (exit_codes.h, shared with the demo; see kExitHelp), so a script can
// tell a missing device from a module that did not answer.
//
// The driver serves one port per process, through the global device record
// suartlinkDevice. SIGINT and SIGTERM are taken by a thread of their own that
// calls the close operation: the driver wakes a read that waits for its first
// byte (it returns -2) and ends a burst in progress after the current chunk,
// so a watch stops at once and cleanly.
//
// The driver's interface cannot tell every failure apart: a modem line that
// the tty lacks reads back as off, and a tty that was never put into raw mode
// makes a read wait for a whole line. Where that matters the tool looks at the
// driver's descriptor itself (TIOCMGET, tcgetattr, poll) to say what is wrong.

#include "uartlink.h"

#include "args.h"
#include "exit_codes.h"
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using uartlink_tools::ArgParser;

constexpr const char kProgram[] = "uartlinkctl";

// The exit codes: keep kExitHelp in step with those the tool uses.
using namespace uartlink_tools::exit_codes;

constexpr const char kExitHelp[] =
    "exit codes:\n"
    "  0 done    2 usage    3 no such device    4 permission denied    5 not a tty\n"
    "  6 the open failed otherwise    7 settings refused or not kept, or the line not raw\n"
    "  8 write failed    9 no data in time    10 read failed    11 the line hung up\n"
    "  12 modem line not available    13 interrupted (SIGINT/SIGTERM)\n";

constexpr const char kCommandsHelp[] =
    "usage: uartlinkctl COMMAND DEVICE [OPTIONS]\n"
    "commands:\n"
    "  show DEVICE                      the line's settings and modem lines\n"
    "  set DEVICE [LINE OPTIONS]        apply the line settings (defaults 115200 8N1, no flow)\n"
    "  send DEVICE HEX... [--timeout MS] [--read] [LINE OPTIONS]\n"
    "                                   write one frame; with --read, then read one burst\n"
    "  read DEVICE [--timeout MS] [--buffer N] [--per-read N] [LINE OPTIONS]\n"
    "                                   read one burst and print it as a hex dump\n"
    "  watch DEVICE [--send HEX] [--timeout MS] [--count N] [--buffer N] [--per-read N]\n"
    "        [LINE OPTIONS]             print bursts with time and length until SIGINT/SIGTERM\n"
    "  signal DEVICE rts|cts [on|off] [--hold]\n"
    "                                   drive a modem line, or test it\n"
    "line options (send, read and watch apply them only when one is given):\n"
    "  --rate N  --data 7|8  --parity none|odd|even|mark|space  --stop 1|2\n"
    "  --flow none|rtscts|xonxoff|both  --xon BYTE  --xoff BYTE  --dtr on|off\n"
    "'uartlinkctl COMMAND --help' lists a command's options.\n";

// --- Stop on SIGINT / SIGTERM ---------------------------------------------------

std::atomic<int> g_stop_signal{0};

void* signal_waiter(void* arg) {
  const sigset_t* set = static_cast<const sigset_t*>(arg);
  int sig = 0;
  while (sigwait(set, &sig) != 0) {
  }
  g_stop_signal.store(sig);
  // Wakes a read or write that is waiting and makes every later one fail.
  suartlinkDevice.common.close(&suartlinkDevice);
  return nullptr;
}

// Blocks SIGINT and SIGTERM in every thread and hands them to a waiter thread.
// Must run before any other thread exists.
void take_stop_signals() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t t;
  if (pthread_create(&t, nullptr, signal_waiter, &set) == 0) pthread_detach(t);
}

bool stopped() { return g_stop_signal.load() != 0; }

const char* stop_signal_name() {
  return g_stop_signal.load() == SIGTERM ? "SIGTERM" : "SIGINT";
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

uartlink_device_t* dev() { return &suartlinkDevice; }

int port_fd() { return dev()->get_FD(dev()); }

// --- Line options -------------------------------------------------------------------

struct LineOptions {
  int64_t rate = 115200;
  int64_t data = 8;
  std::string parity = "none";
  int64_t stop = 1;
  std::string flow = "none";
  int64_t xon = 0x11;
  int64_t xoff = 0x13;
  std::string dtr = "off";
};

constexpr const char* kLineOptionNames[] = {"rate", "flow", "data", "parity",
                                            "stop", "xon",  "xoff", "dtr"};

// The rates the driver knows; it would run any other rate at 9600.
constexpr int64_t kRates[] = {300,   1200,  2400,   4800,   9600,   19200,
                              38400, 57600, 115200, 230400, 460800, 921600};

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

void add_line_options(ArgParser& p, LineOptions& o) {
  p.integer("rate", "N", 1, 4000000, &o.rate, "bits per second: 300 1200 ... 115200 ... 921600");
  p.integer("data", "7|8", 7, 8, &o.data, "data bits");
  p.value("parity", "P", &o.parity, "none, odd, even, mark or space (mark, space need 8 bits)");
  p.integer("stop", "1|2", 1, 2, &o.stop, "stop bits");
  p.value("flow", "F", &o.flow, "none, rtscts, xonxoff or both (rtscts raises RTS)");
  p.integer("xon", "BYTE", 0, 255, &o.xon, "XON character (default 0x11)");
  p.integer("xoff", "BYTE", 0, 255, &o.xoff, "XOFF character (default 0x13)");
  p.value("dtr", "on|off", &o.dtr, "DTR line (default off)");
}

bool any_line_option(const ArgParser& p) {
  for (const char* n : kLineOptionNames) {
    if (p.seen(n)) return true;
  }
  return false;
}

// Checks the options and builds the record; false with a reason otherwise.
bool line_record(const LineOptions& o, SerialSettings* s, std::string* why) {
  bool rate_known = false;
  for (int64_t r : kRates) rate_known = rate_known || r == o.rate;
  if (!rate_known) {
    *why = "--rate: " + std::to_string(o.rate) +
           " is not a rate the driver knows (300 1200 2400 4800 9600 19200 38400 57600 115200 "
           "230400 460800 921600)";
    return false;
  }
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
    const char* hint = "; add the user to the tty's group (dialout or uucp)";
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

void close_device() { dev()->common.close(dev()); }

// --- Reading the line back --------------------------------------------------------------

// Whether the tty has modem lines at all; errno_out gets the reason when not.
bool has_modem_lines(int* errno_out) {
  int word = 0;
  if (ioctl(port_fd(), TIOCMGET, &word) == 0) return true;
  *errno_out = errno;
  return false;
}

void print_settings(const SerialSettings& s, const struct termios* t) {
  printf("rate        %lld\n", static_cast<long long>(s.baudRates));
  if (s.dataBits == 0 || s.dataBits == 1) {
    printf("data bits   %d\n", s.dataBits == 1 ? 8 : 7);
  } else {
    printf("data bits   5 or 6\n");
  }
  printf("parity      %s\n", parity_name(s.parity));
  printf("stop bits   %d\n", s.stopBits == 2 ? 2 : 1);
  if (t != nullptr) {
    printf("rts/cts     %s\n", (t->c_cflag & CRTSCTS) != 0 ? "on" : "off");
  }
  printf("xon/xoff    %s (XON 0x%02x, XOFF 0x%02x)\n", s.swOutX == 1 ? "on" : "off",
         static_cast<unsigned>(s.swXOnChar) & 0xff, static_cast<unsigned>(s.swXOffChar) & 0xff);
  if (t != nullptr) {
    if ((t->c_lflag & ICANON) != 0) {
      printf("input       canonical: a read waits for a whole line (apply settings first)\n");
    } else if (t->c_cc[VMIN] > 0) {
      printf("input       raw, but a read waits for %d bytes (VMIN; apply settings first)\n",
             t->c_cc[VMIN]);
    } else {
      printf("input       raw, a burst ends after %d ms of silence (VMIN %d)\n",
             t->c_cc[VTIME] * 100, t->c_cc[VMIN]);
    }
  }
  int e = 0;
  if (has_modem_lines(&e)) {
    printf("rts         %s\ncts         %s\ndtr         %s\ndsr         %s\n",
           s.hwRtsControls == 1 ? "on" : "off", s.hwOutXCtsFlow == 1 ? "on" : "off",
           s.hwDtrControls == 1 ? "on" : "off", s.hwOutXDsrFlow == 1 ? "on" : "off");
  } else {
    printf("modem lines none on this tty (TIOCMGET: %s)\n", strerror(e));
  }
}

// Reads the settings back; false (with a reason printed) when refused.
bool read_back(SerialSettings* s, struct termios* t, bool* have_termios) {
  *s = SerialSettings{};
  s->dataBits = 2;  // not written by the driver for 5 or 6 data bits
  if (dev()->get_serial_settings(dev(), s) != 0) {
    fail(kSettings, "the line's settings cannot be read (see the library's log line above)");
    return false;
  }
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
  if (dev()->set_serial_settings(dev(), want) != 0) {
    if (stopped()) return fail(kInterrupted, std::string("interrupted by ") + stop_signal_name());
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

// A read relies on the raw mode that the settings set: in canonical mode, or
// with VMIN above 0, read() would wait in the kernel for more bytes.
int check_line_is_raw() {
  struct termios t;
  if (tcgetattr(port_fd(), &t) != 0) {
    return fail(kSettings, std::string("the line's attributes cannot be read: ") + strerror(errno));
  }
  if ((t.c_lflag & ICANON) != 0 || t.c_cc[VMIN] > 0) {
    return fail(kSettings,
                "the line is not raw (a read would wait for a whole line or a byte count): apply "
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
struct Parsed {
  std::string device;
  std::vector<std::string> rest;
};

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

int cmd_show(int argc, char** argv) {
  ArgParser p("uartlinkctl show", "DEVICE");
  bool help = false;
  Parsed a;
  int rc = kOk;
  if (!parse_command(p, argc, argv, &help, &a, &rc)) return rc;
  if (!a.rest.empty()) return usage_error(p, "unexpected argument '" + a.rest[0] + "'");
  if ((rc = open_device(a.device)) != kOk) return rc;
  SerialSettings s;
  struct termios t;
  bool have_t = false;
  if (!read_back(&s, &t, &have_t)) return kSettings;
  printf("device      %s (driver %d)\n", a.device.c_str(), dev()->get_ver(dev()));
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

// Applies the line options when any was given, else checks the line is raw.
int prepare_line(const ArgParser& p, const SerialSettings& want, bool for_reading) {
  if (any_line_option(p)) return apply_settings(want, false);
  return for_reading ? check_line_is_raw() : kOk;
}

int set_buffers(int64_t bulk, int64_t per_read) {
  if (dev()->set_buf_size(dev(), static_cast<int32_t>(per_read), static_cast<int32_t>(bulk)) != 1) {
    return fail(kSettings, "the receive buffers cannot be had (" + std::to_string(bulk) + " and " +
                               std::to_string(per_read) + " bytes)");
  }
  return kOk;
}

// What one read_data call gave: its result and the bytes it stored.
struct Burst {
  int32_t result = 0;
  std::vector<uint8_t> bytes;
};

Burst read_burst(size_t capacity, int32_t timeout_ms) {
  Burst b;
  b.bytes.resize(capacity);
  int32_t len = static_cast<int32_t>(capacity);
  b.result = dev()->read_data(dev(), b.bytes.data(), &len, timeout_ms);
  b.bytes.resize(b.result == 1 && len > 0 ? static_cast<size_t>(len) : 0);
  return b;
}

// The result of a one-burst read (read, send --read), printed.
int report_one_burst(const Burst& b, double started, int32_t timeout_ms) {
  const double took = now_s() - started;
  if (!b.bytes.empty()) {
    printf("read %zu bytes in %.3f s\n%s", b.bytes.size(), took,
           uartlink_tools::hex_dump(b.bytes.data(), b.bytes.size()).c_str());
    fflush(stdout);
  }
  if (line_hung_up()) {
    return fail(kHungUp, "the line hung up" +
                             (b.bytes.empty() ? std::string()
                                              : " after " + std::to_string(b.bytes.size()) +
                                                    " bytes"));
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

void add_buffer_options(ArgParser& p, int64_t* bulk, int64_t* per_read) {
  p.integer("buffer", "N", 2, 16 << 20, bulk, "bytes one read gathers at most (default 4096)");
  p.integer("per-read", "N", 1, 16 << 20, per_read, "bytes asked of one system read (default 512)");
}

// parse_line_command for a command that reads bursts (read, watch): DEVICE
// alone, and buffer sizes that fit together (bulk and per_read are the places
// the parse fills, so they are read after it).
bool parse_reading_command(ArgParser& p, const LineOptions& lo, const int64_t& bulk,
                           const int64_t& per_read,
                           int argc, char** argv, Parsed* out, SerialSettings* want,
                           int* exit_code) {
  if (!parse_line_command(p, lo, argc, argv, out, want, exit_code)) return false;
  if (!out->rest.empty()) {
    *exit_code = usage_error(p, "unexpected argument '" + out->rest[0] + "'");
    return false;
  }
  if (per_read > bulk) {
    *exit_code = usage_error(p, "--per-read must not exceed --buffer");
    return false;
  }
  return true;
}

// Opens the device for reading bursts: the line options applied (or the line
// checked to be raw), then the buffer sizes when they were given.
int open_for_reading(const ArgParser& p, const std::string& device, const SerialSettings& want,
                     int64_t bulk, int64_t per_read) {
  int rc = open_device(device);
  if (rc == kOk) rc = prepare_line(p, want, true);
  if (rc == kOk && (p.seen("buffer") || p.seen("per-read"))) rc = set_buffers(bulk, per_read);
  return rc;
}

// One send_data call, reported.
int send_frame(const std::vector<uint8_t>& frame, int32_t timeout_ms) {
  const int32_t len = static_cast<int32_t>(frame.size());
  const double t0 = now_s();
  const int32_t n = dev()->send_data(dev(), frame.data(), len, timeout_ms);
  const double took = now_s() - t0;
  if (n == len) {
    printf("sent %d bytes in %.3f s: %s\n", n, took,
           uartlink_tools::format_hex(frame.data(), frame.size()).c_str());
    fflush(stdout);
    return kOk;
  }
  if (stopped()) return fail(kInterrupted, std::string("interrupted by ") + stop_signal_name());
  if (n > 0) {
    return fail(kWriteFailed, "short write: " + std::to_string(n) + " of " + std::to_string(len) +
                                  " bytes taken");
  }
  if (n == 0) {
    return fail(kWriteFailed, "the line took nothing within " + std::to_string(timeout_ms) + " ms");
  }
  return fail(kWriteFailed,
              "the write failed (" + std::to_string(n) + "; see the library's log line above)");
}

int cmd_send(int argc, char** argv) {
  ArgParser p("uartlinkctl send", "DEVICE HEX...");
  LineOptions lo;
  int64_t timeout = 1000;
  bool then_read = false;
  p.integer("timeout", "MS", -1, INT32_MAX, &timeout,
            "wait for the line to take the frame, and for the answer (default 1000, -1 no limit)");
  p.flag("read", &then_read, "then read one burst and print it");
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
  if (!uartlink_tools::parse_hex(text.c_str(), &frame, &why, 1u << 16)) {
    return usage_error(p, "bad HEX frame: " + why);
  }
  if ((rc = open_device(a.device)) != kOk) return rc;
  if ((rc = prepare_line(p, want, then_read)) != kOk) return rc;

  if ((rc = send_frame(frame, static_cast<int32_t>(timeout))) != kOk) return rc;
  if (!then_read) return kOk;
  const double r0 = now_s();
  const Burst b = read_burst(read_capacity(0), static_cast<int32_t>(timeout));
  return report_one_burst(b, r0, static_cast<int32_t>(timeout));
}

int cmd_read(int argc, char** argv) {
  ArgParser p("uartlinkctl read", "DEVICE");
  LineOptions lo;
  int64_t timeout = 1000;
  int64_t bulk = 4096;
  int64_t per_read = 512;
  p.integer("timeout", "MS", -1, INT32_MAX, &timeout,
            "wait for the first byte (default 1000, -1 no limit)");
  add_buffer_options(p, &bulk, &per_read);
  add_line_options(p, lo);
  Parsed a;
  SerialSettings want;
  int rc = kOk;
  if (!parse_reading_command(p, lo, bulk, per_read, argc, argv, &a, &want, &rc)) return rc;
  if ((rc = open_for_reading(p, a.device, want, bulk, per_read)) != kOk) return rc;
  const double t0 = now_s();
  const Burst b = read_burst(read_capacity(bulk), static_cast<int32_t>(timeout));
  return report_one_burst(b, t0, static_cast<int32_t>(timeout));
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

int cmd_watch(int argc, char** argv) {
  ArgParser p("uartlinkctl watch", "DEVICE");
  LineOptions lo;
  int64_t timeout = -1;
  int64_t count = 0;
  int64_t bulk = 4096;
  int64_t per_read = 512;
  bool no_dump = false;
  std::string send_text;
  p.integer("timeout", "MS", -1, INT32_MAX, &timeout,
            "stop when no burst starts within MS (default -1: wait until stopped)");
  p.integer("count", "N", 1, INT32_MAX, &count, "stop after N bursts");
  p.value("send", "HEX", &send_text, "write this frame first (a command whose answers to watch)");
  p.flag("no-dump", &no_dump, "print only each burst's time and length");
  add_buffer_options(p, &bulk, &per_read);
  add_line_options(p, lo);
  Parsed a;
  SerialSettings want;
  int rc = kOk;
  if (!parse_reading_command(p, lo, bulk, per_read, argc, argv, &a, &want, &rc)) return rc;
  std::vector<uint8_t> frame;
  std::string why;
  if (p.seen("send") && !uartlink_tools::parse_hex(send_text.c_str(), &frame, &why, 1u << 16)) {
    return usage_error(p, "--send: " + why);
  }
  if ((rc = open_for_reading(p, a.device, want, bulk, per_read)) != kOk) return rc;

  const double t0 = now_s();
  int64_t bursts = 0;
  int64_t total = 0;
  int empty_in_a_row = 0;
  auto summary = [&]() {
    printf("%lld bursts, %lld bytes in %.3f s\n", static_cast<long long>(bursts),
           static_cast<long long>(total), now_s() - t0);
    fflush(stdout);
  };
  printf("watching %s; stop with Ctrl-C\n", a.device.c_str());
  fflush(stdout);
  if (!frame.empty() && (rc = send_frame(frame, static_cast<int32_t>(timeout))) != kOk) return rc;
  for (;;) {
    const Burst b = read_burst(read_capacity(bulk), static_cast<int32_t>(timeout));
    if (!b.bytes.empty()) {
      ++bursts;
      total += static_cast<int64_t>(b.bytes.size());
      empty_in_a_row = 0;
      printf("%s +%.6f burst %lld: %zu bytes\n", wall_clock().c_str(), now_s() - t0,
             static_cast<long long>(bursts), b.bytes.size());
      if (!no_dump) printf("%s", uartlink_tools::hex_dump(b.bytes.data(), b.bytes.size()).c_str());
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
    if (count > 0 && bursts >= count) {
      summary();
      return kOk;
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

struct ModemLine {
  const char* name;
  int32_t number;  // the driver's line number
};
constexpr ModemLine kModemLines[] = {{"rts", 0}, {"cts", 1}};

int cmd_signal(int argc, char** argv) {
  ArgParser p("uartlinkctl signal", "DEVICE rts|cts [on|off]");
  bool hold = false;
  p.flag("hold", &hold, "keep the port open (and the line as set) until SIGINT/SIGTERM");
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
  if (hold) {
    printf("holding %s; stop with Ctrl-C\n", line->name);
    fflush(stdout);
    while (!stopped()) {
      struct timespec pause = {0, 50 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    fprintf(stderr, "%s: stopped by %s\n", kProgram, stop_signal_name());
    return kOk;
  }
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

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};
constexpr Command kCommands[] = {
    {"show", cmd_show}, {"set", cmd_set},       {"send", cmd_send},
    {"read", cmd_read}, {"watch", cmd_watch}, {"signal", cmd_signal},
};

}  // namespace

int main(int argc, char** argv) {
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
  close_device();
  return rc;
}
