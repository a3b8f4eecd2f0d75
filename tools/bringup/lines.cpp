// uartlinkctl lines: every modem line at once and the receiver's counts;
// with --watch, each change of the inputs (CTS, DSR, CD, RI) and each break
// received, one line each with its time, until stopped or the time-out.
//
// The watch is the driver's wait_line_change: it looks at the line every
// 10 ms, and a stop signal closes the port, which ends the wait at once.

#include "ctl.h"

#include "exit_codes.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace uartlinkctl {

using namespace uartlink_tools::exit_codes;

namespace {

struct LineName {
  const char* name;
  int32_t bit;
};
constexpr LineName kLines[] = {
    {"rts", UARTLINK_MODEM_RTS}, {"dtr", UARTLINK_MODEM_DTR}, {"cts", UARTLINK_MODEM_CTS},
    {"dsr", UARTLINK_MODEM_DSR}, {"cd", UARTLINK_MODEM_CD},   {"ri", UARTLINK_MODEM_RI},
};

// "rts on  dtr off  cts on ...", an input that changed marked with '*'.
std::string lines_text(int32_t lines, int32_t changed) {
  std::string out;
  for (const LineName& l : kLines) {
    if (!out.empty()) out += "  ";
    out += std::string(l.name) + ((lines & l.bit) != 0 ? " on" : " off") + ((changed & l.bit) != 0 ? "*" : "");
  }
  return out;
}

// The inputs that changed between two pictures: their state, or a count.
int32_t inputs_changed(const uartlink_line_watch_t& was, const uartlink_line_watch_t& now) {
  int32_t changed = was.lines >= 0 && now.lines >= 0 ? (was.lines ^ now.lines) & UARTLINK_MODEM_WATCHED : 0;
  if (was.counted == 1 && now.counted == 1) {
    if (was.counts.cts != now.counts.cts) changed |= UARTLINK_MODEM_CTS;
    if (was.counts.dsr != now.counts.dsr) changed |= UARTLINK_MODEM_DSR;
    if (was.counts.cd != now.counts.cd) changed |= UARTLINK_MODEM_CD;
    if (was.counts.ri != now.counts.ri) changed |= UARTLINK_MODEM_RI;
  }
  return changed;
}

int watch(int64_t timeout_ms) {
  uartlink_line_watch_t seen{};
  if (wait_line_change(&seen, 0) != 1) {
    return fail(kModemLine, std::string("the line cannot be watched: this tty has neither modem lines nor counts (") +
                                strerror(uartlink_last_errno()) + ")");
  }
  printf("watching CTS, DSR, CD, RI and breaks%s; stop with Ctrl-C\n",
         seen.counted == 1 ? "" : " (by their states: this tty keeps no counts)");
  fflush(stdout);
  const double t0 = now_s();
  for (;;) {
    int32_t left = -1;
    if (timeout_ms >= 0) {
      const double ms = static_cast<double>(timeout_ms) - (now_s() - t0) * 1000.0;
      left = ms <= 0 ? 0 : static_cast<int32_t>(ms);
    }
    const uartlink_line_watch_t was = seen;
    const int32_t r = wait_line_change(&seen, left);
    if (r == 0) return kOk;
    if (r == -2 || stopped()) {
      fprintf(stderr, "%s: stopped by %s\n", kProgram, stop_signal_name());
      return kOk;
    }
    if (r < 0) return fail(kModemLine, std::string("the watch failed: ") + strerror(uartlink_last_errno()));
    const int32_t lines = seen.lines < 0 ? 0 : seen.lines;
    printf("%10.6f  %s", now_s() - t0, lines_text(lines, inputs_changed(was, seen)).c_str());
    if (was.counted == 1 && seen.counted == 1 && seen.counts.brk != was.counts.brk) {
      printf("  %s", plural(seen.counts.brk - was.counts.brk, "break", "breaks").c_str());
    }
    printf("\n");
    fflush(stdout);
  }
}

}  // namespace

int cmd_lines(int argc, char** argv) {
  ArgParser p("uartlinkctl lines", "DEVICE");
  bool watching = false;
  int64_t timeout_ms = -1;
  p.flag("watch", &watching, "then print each change of CTS, DSR, CD and RI and each break, until stopped");
  p.integer("timeout", "MS", -1, INT32_MAX, &timeout_ms, "with --watch: stop after MS ms (default -1: no limit)");
  Parsed a;
  int rc = kOk;
  if (!parse_and_open(p, argc, argv, &a, &rc)) return rc;
  const int32_t lines = get_modem_lines();
  const int lines_errno = uartlink_last_errno();
  if (lines >= 0) {
    printf("%s\n", lines_text(lines, 0).c_str());
  } else {
    printf("modem lines none on this tty (TIOCMGET: %s)\n", strerror(lines_errno));
  }
  fputs(counts_text().c_str(), stdout);
  fflush(stdout);
  if (watching) return watch(timeout_ms);
  if (lines < 0) return fail(kModemLine, std::string("this tty has no modem lines (") + strerror(lines_errno) + ")");
  return kOk;
}

}  // namespace uartlinkctl
