// uartlink_demo_args: checks the demo's command line with the rules the
// bring-up tool uses (tools/common/args.h), before tools/demo.sh starts
// anything: a bad --rate starts no simulator and no JVM.
//
// On success prints one line per setting, NAME=VALUE, with every value in the
// form the demo's Java program takes (the frame as "a0 04 01 89 d2"):
//   rate=N  frame=HEX  timeout=MS  listen=MS  buf=PER,BULK (when given)
//   gap=MS  flush=1 (when given)  scenario=FILE  modules=N  device=PATH and
//   device2=PATH (when given)
// and exits 0. On a bad argument prints the reason and the usage line on
// stderr and exits 2 (the exit code of bad arguments in exit_codes.h).
// --help prints the options and exits 0 with nothing on stdout but them.

#include "args.h"
#include "exit_codes.h"
#include "hex.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

using uartlink_tools::ArgParser;

int usage_error(const ArgParser& p, const std::string& why) {
  fprintf(stderr, "demo: %s\n%s\n", why.c_str(), p.usage().c_str());
  return uartlink_tools::exit_codes::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rate = uartlink_tools::kDefaultRate;
  std::vector<uint8_t> frame = {0xa0, 0x04, 0x01, 0x89, 0xd2};
  int64_t timeout = 2000;
  int64_t listen = 1500;
  uartlink_tools::BufferSizes buf;
  int64_t gap = 0;
  bool flush = false;
  bool help = false;
  std::string scenario = "simulator/scenarios/demo.rules";
  int64_t modules = 1;
  ArgParser p("bash tools/demo.sh", "[DEVICE [DEVICE2]]");
  p.checked("rate", "N", uartlink_tools::check_rate_value, &rate,
            "line rate in bits/s, 8N1, one the driver knows: 300 1200 ... 115200 ... 921600 "
            "(default 115200)");
  p.checked("frame", "HEX", uartlink_tools::check_hex_value, &frame,
            "the frame to send (default a0 04 01 89 d2; spaces, colons, commas or none between "
            "bytes, 0x allowed)");
  p.integer("timeout", "MS", uartlink_tools::kTimeoutMin, uartlink_tools::kTimeoutMax, &timeout,
            "wait this long for the first byte of the answer, and for the line to take the "
            "frame (default 2000, -1 no limit)");
  p.integer("listen", "MS", 0, uartlink_tools::kTimeoutMax, &listen,
            "after the answer, read further bursts while each starts within MS (default 1500; "
            "0: the answer only)");
  p.checked("buf", "PER,BULK", uartlink_tools::check_buffers_value, &buf,
            "read buffers (default 512,4096: 512 per read, 4096 per burst)");
  p.integer("gap", "MS", uartlink_tools::kGapMin, uartlink_tools::kGapMax, &gap,
            "end each burst after MS ms without a byte (1..10000) instead of the line's "
            "silence, and show the exchange at both side by side (default 0: the silence only)");
  p.flag("flush", &flush, "discard what the line holds before the frame is written");
  p.value("scenario", "FILE", &scenario,
          "with no DEVICE: the simulator's rules (default simulator/scenarios/demo.rules)");
  p.integer("modules", "N", 1, 2, &modules,
            "2: two modules at once, each on a UartLinkPort of its own (DEVICE and DEVICE2, or the "
            "simulator with the scenario and simulator/scenarios/second-module.rules); default 1");
  p.flag("help", &help, "this text");
  std::vector<std::string> operands;
  if (!p.parse(argc, argv, 1, &operands)) return usage_error(p, p.error());
  if (help) {
    fputs(p.help().c_str(), stdout);
    return 0;
  }
  if (modules == 1 && operands.size() > 1) {
    return usage_error(p, "more than one DEVICE: " + operands[0] + " and " + operands[1]);
  }
  if (modules == 2 && operands.size() != 0 && operands.size() != 2) {
    return usage_error(p, "--modules 2 takes two DEVICEs, or none for the simulator");
  }
  std::vector<std::string> checked = operands;
  checked.push_back(scenario);
  for (const std::string& v : checked) {
    if (v.find('\n') != std::string::npos) return usage_error(p, "a path with a newline in it");
  }
  for (const std::string& v : operands) {
    if (v.empty()) return usage_error(p, "an empty DEVICE");
  }
  if (operands.size() == 2 && operands[0] == operands[1]) {
    return usage_error(p, "the same DEVICE twice: " + operands[0]);
  }
  printf("rate=%lld\n", static_cast<long long>(rate));
  printf("frame=%s\n", uartlink_tools::format_hex(frame.data(), frame.size()).c_str());
  printf("timeout=%lld\nlisten=%lld\n", static_cast<long long>(timeout),
         static_cast<long long>(listen));
  if (p.seen("buf")) {
    printf("buf=%lld,%lld\n", static_cast<long long>(buf.per_read), static_cast<long long>(buf.bulk));
  }
  printf("gap=%lld\n", static_cast<long long>(gap));
  if (flush) printf("flush=1\n");
  printf("scenario=%s\n", scenario.c_str());
  printf("modules=%lld\n", static_cast<long long>(modules));
  if (!operands.empty()) printf("device=%s\n", operands[0].c_str());
  if (operands.size() > 1) printf("device2=%s\n", operands[1].c_str());
  return 0;
}
