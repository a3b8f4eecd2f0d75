// What the parts of uartlinkctl share: the device record, stopping on a
// signal, the line and reading options, opening the device, the session log.
// uartlinkctl.cpp holds the commands that run one step at a time, term.cpp
// the interactive terminal, ports.cpp the list of serial devices, watch.cpp
// the watch of several ports and lines.cpp the modem lines and counts.
#ifndef UARTLINK_TOOLS_BRINGUP_CTL_H
#define UARTLINK_TOOLS_BRINGUP_CTL_H

#include "uartlink.h"

#include "args.h"

#include <stdint.h>
#include <stdio.h>
#include <termios.h>

#include <string>
#include <vector>

namespace uartlinkctl {

using uartlink_tools::ArgParser;

constexpr const char kProgram[] = "uartlinkctl";

// The exit codes: keep them in step with those the tool uses.
constexpr const char kExitHelp[] =
    "exit codes:\n"
    "  0 done    2 usage    3 no such device    4 permission denied    5 not a tty\n"
    "  6 the open failed otherwise    7 settings refused or not kept, or the line not raw\n"
    "  8 write failed    9 no data in time    10 read failed    11 the line hung up\n"
    "  12 modem line not available    13 interrupted (SIGINT/SIGTERM/SIGHUP)\n"
    "  14 another call failed (flush, available, break, dtr)\n";

// --- Time and messages -----------------------------------------------------------
double now_s();  // CLOCK_MONOTONIC, seconds
int fail(int code, const std::string& why);
int usage_error(const ArgParser& p, const std::string& why);
// "1 byte", "2 bytes"
std::string plural(int64_t n, const char* one, const char* many);

// --- The device ------------------------------------------------------------------
uartlink_device_t* dev();
int port_fd();

// --- Stopping ----------------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, which closes
// the port (waking the driver's waits) and makes stop_fd() readable.
bool stopped();
const char* stop_signal_name();
int stop_fd();

// --- Line options --------------------------------------------------------------------
struct LineOptions {
  int64_t rate = uartlink_tools::kDefaultRate;
  int64_t data = 8;
  std::string parity = "none";
  int64_t stop = 1;
  std::string flow = "none";
  int64_t xon = 0x11;
  int64_t xoff = 0x13;
  std::string dtr = "off";
};
void add_line_options(ArgParser& p, LineOptions& o);

struct Parsed {
  std::string device;
  std::vector<std::string> rest;
};
// The start of a command: DEVICE, then the command's own operands. False with
// *exit_code set when the command ends here (a usage error, or --help).
bool parse_command(ArgParser& p, int argc, char** argv, bool* help, Parsed* out, int* exit_code);
// parse_command, then the line options made into the record.
bool parse_line_command(ArgParser& p, const LineOptions& lo, int argc, char** argv, Parsed* out,
                        SerialSettings* want, int* exit_code);

int open_device(const std::string& path);
// parse_command for a command whose only operand is DEVICE, then the device
// opened. False with *exit_code set when the command ends here.
bool parse_and_open(ArgParser& p, int argc, char** argv, Parsed* out, int* exit_code);
// Says why an open of path failed, with the exit code for it.
int open_failure(const std::string& path);
// Whether any line option was given.
bool any_line_option(const ArgParser& p);
// The fields that did not read back as asked, as "rate 9600 asked, 300 read
// back; ..."; empty when all did. t: the line's termios, or null.
std::string settings_not_kept(const SerialSettings& want, const SerialSettings& got,
                              const struct termios* t);
// "10:21:03.120044", the wall clock now.
std::string wall_clock();
// Applies the line options when any was given, else (for reading) checks that
// the line is raw.
int prepare_line(const ArgParser& p, const SerialSettings& want, bool for_reading);
bool read_back(SerialSettings* s, struct termios* t, bool* have_termios);
void print_settings(const SerialSettings& s, const struct termios* t);
// The same lines as text ("\n" after each).
std::string settings_text(const SerialSettings& s, const struct termios* t);
void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool has_modem_lines(int* errno_out);
// The receiver's counts, as lines of show ("errors      framing 0, ..."), or
// the line that says the tty keeps none.
std::string counts_text();
// "+2.56 %", "-7.84 %": how far `took` is from `asked`.
std::string percent_off(int64_t asked, int64_t took);
bool line_hung_up();

// --- Reading options (read, watch, term) -------------------------------------------------
struct ReadingOptions {
  uartlink_tools::BufferSizes buf;  // --buf PER,BULK, or --per-read and --buffer
  int64_t per_read = uartlink_tools::kDefaultPerRead;
  int64_t bulk = uartlink_tools::kDefaultBulk;
  int64_t gap_ms = 0;
  bool flush = false;
  std::string log;
};
void add_reading_options(ArgParser& p, ReadingOptions* r, bool with_log);
// Checks what the parser cannot: --buffer and --per-read against each other.
bool check_reading_options(const ArgParser& p, ReadingOptions* r, std::string* why);
// After the open: the line prepared, the buffers and the gap set, the input
// flushed when asked; *stale gets the bytes already waiting (after a flush: 0).
int prepare_reading(const ArgParser& p, const SerialSettings& want, const ReadingOptions& r,
                    int* stale);
// Milliseconds a burst ends after, as a phrase: "the line's silence (500 ms)",
// "a gap of 20 ms".
std::string gap_text(int64_t gap_ms);
// The same for the line of descriptor fd.
std::string gap_text(int64_t gap_ms, int fd);

// --- The session log (--log FILE) ---------------------------------------------------------
// One burst a line: "SECONDS DIR COUNT HEX...", SECONDS since the session's
// start with six decimals (for rx the time its first byte arrived), DIR tx
// (sent to the device) or rx (received from it); with --frames also "frame"
// and "drop:REASON" lines for what the decoder made of the rx bytes. '#'
// lines are comments.
class SessionLog {
 public:
  SessionLog() = default;
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;
  // Creates the file (replacing one there) and writes its first line; false
  // with a reason when it cannot. The session's clock starts here.
  bool open(const std::string& path, std::string* why);
  // The line's description, once the line is set, from its settings as read
  // back: "# device PATH rate N frame 8N1" (data bits, parity, stop bits).
  void describe(const std::string& device, const SerialSettings& line);
  bool active() const { return f_ != nullptr; }
  // t: now_s() at the event; written at once. In a log of several ports,
  // port names the one the burst went to or came from, after the time.
  void write(double t, const char* dir, const uint8_t* data, size_t n, const char* port = nullptr);
  // "# TEXT".
  void comment(const std::string& text);
  double start() const { return t0_; }
  void set_start(double t0) { t0_ = t0; }

 private:
  // The comment that names the columns, before the first burst: with the
  // device after the time in a log of several ports.
  void columns(bool several);

  FILE* f_ = nullptr;
  double t0_ = 0;
  bool columns_written_ = false;
};

// --- Calls on the open port --------------------------------------------------------------
int flush_input_output(int queues);  // 0 input, 1 output, 2 both; 0 or -1
int bytes_waiting();                 // FIONREAD, or -1
int break_for(int ms);               // 0 or -1
int drive_dtr(bool on);              // 0 or -1

// --- The commands in their own files --------------------------------------------------------
int cmd_term(int argc, char** argv);
int cmd_list(int argc, char** argv);
int cmd_lines(int argc, char** argv);

// watch with several devices (watch.cpp): each on a handle and a thread of
// its own, every burst labelled with its port, one session log.
struct WatchOptions {
  int32_t timeout_ms = -1;
  int64_t count = 0;
  bool no_dump = false;
  std::vector<uint8_t> frame;  // --send, or empty
};
int watch_several(const ArgParser& p, const SerialSettings& want, const ReadingOptions& r,
                  const std::vector<std::string>& devices, const WatchOptions& o, SessionLog* log);
// Closes the handles of a watch of several ports (from the stop signal's thread).
void close_stop_handles();

}  // namespace uartlinkctl

#endif  // UARTLINK_TOOLS_BRINGUP_CTL_H
