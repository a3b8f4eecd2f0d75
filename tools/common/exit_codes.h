// The exit codes of the command-line programs: the bring-up tool uartlinkctl
// and the demo (tools/demo.sh, tools/demo/Demo.java, whose constants carry the
// same numbers under the same names in upper case, e.g. kNoDevice and
// NO_DEVICE). One list, so a script tells a missing device from a module that
// did not answer the same way for both. The table of docs/bringup-tool.md
// follows this list; a program uses only the codes that can happen in it
// (using namespace uartlink_tools::exit_codes;).
#ifndef UARTLINK_TOOLS_COMMON_EXIT_CODES_H
#define UARTLINK_TOOLS_COMMON_EXIT_CODES_H

namespace uartlink_tools {
namespace exit_codes {

constexpr int kOk = 0;            // done
constexpr int kNotStarted = 1;    // the program could not start (the demo not built, the simulator not started)
constexpr int kUsage = 2;         // bad arguments; a usage line follows the reason
constexpr int kNoDevice = 3;      // no such device
constexpr int kPermission = 4;    // permission denied on the device
constexpr int kNotATty = 5;       // the path is not a tty (a regular file, /dev/null, a directory)
constexpr int kOpenFailed = 6;    // the device exists but the open failed otherwise (busy, I/O error)
constexpr int kSettings = 7;      // settings or read buffers refused, settings not kept, or the line not raw
constexpr int kWriteFailed = 8;   // the write failed, was short, or the line took nothing in time
constexpr int kNoAnswer = 9;      // no answer within the time-out (the demo: a tag report the module sent on its own is none)
constexpr int kReadFailed = 10;   // the read failed
constexpr int kHungUp = 11;       // the line hung up (the far end closed); what came before is shown
constexpr int kModemLine = 12;    // the modem line cannot be driven or read (a pty has none)
constexpr int kInterrupted = 13;  // SIGINT, SIGTERM or SIGHUP before the command was done
constexpr int kFailed = 14;       // another failure (the demo's descriptor hand-off); the reason names the call

}  // namespace exit_codes
}  // namespace uartlink_tools

#endif  // UARTLINK_TOOLS_COMMON_EXIT_CODES_H
