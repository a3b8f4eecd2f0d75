// uartlinkctl list: the serial devices of the machine, as sysfs knows them.
//
// A serial device is a tty in /sys/class/tty with a device behind it (the
// link "device"): ttyS*, ttyAMA*, ttyHS*, ttyMSM*, ttyUSB*, ttyACM* and the
// rest. Virtual terminals, ptys and the console have no device and are left
// out. For each: its driver (the name of device/driver) and bus (the name of
// device/subsystem; past the serial core's own "serial-base" devices), its name under /dev/serial/by-id where udev made one,
// and whether this user can open /dev/NAME for reading and writing.
//
// The 8250 driver registers a fixed number of ports (often 32) whether or
// not a UART answers at each; such a port has the serial core's attribute
// "type" at 0 (PORT_UNKNOWN) and cannot be opened. They are left out unless
// --all is given, and shown as "no UART at this port" then.

#include "ctl.h"

#include "exit_codes.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace uartlinkctl {

using namespace uartlink_tools::exit_codes;

namespace {

struct Port {
  std::string name;    // ttyS1
  std::string driver;  // serial8250, ftdi_sio, cdc_acm, msm_serial ...
  std::string bus;     // platform, pnp, usb-serial, usb, amba ...
  std::string by_id;   // /dev/serial/by-id/..., or empty
  bool no_uart = false;
  std::string access;  // "can open" or why not
};

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of the file a link points to, or empty when it is no link.
std::string link_name(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return base_name(buf);
}

bool read_number(const std::string& path, long* out) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  const bool ok = fscanf(f, "%ld", out) == 1;
  fclose(f);
  return ok;
}

// ttyS2 before ttyS10: names compared with their trailing numbers as numbers.
bool natural_less(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s, std::string* stem, long* n) {
    size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    *stem = s.substr(0, i);
    *n = i < s.size() ? strtol(s.c_str() + i, nullptr, 10) : -1;
  };
  std::string sa, sb;
  long na = 0, nb = 0;
  split(a, &sa, &na);
  split(b, &sb, &nb);
  return sa != sb ? sa < sb : na < nb;
}

std::string access_text(const std::string& dev_path) {
  struct stat st;
  if (stat(dev_path.c_str(), &st) != 0) return std::string("no ") + dev_path;
  if (access(dev_path.c_str(), R_OK | W_OK) == 0) return "can open";
  const int e = errno;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const struct passwd* pw = getpwuid(st.st_uid);
  const struct group* gr = getgrgid(st.st_gid);
  return std::string("cannot open (") + strerror(e) + "; " +
         (pw != nullptr ? pw->pw_name : std::to_string(st.st_uid)) + ":" +
         (gr != nullptr ? gr->gr_name : std::to_string(st.st_gid)) + " " + mode + ")";
}

}  // namespace

int cmd_list(int argc, char** argv) {
  ArgParser p("uartlinkctl list", "");
  bool all = false;
  bool help = false;
  std::string root;
  p.flag("all", &all, "also the ports where no UART answers (the 8250's spare ports)");
  p.value("root", "DIR", &root, "look in DIR/sys and DIR/dev instead of /sys and /dev (tests)");
  p.flag("help", &help, "this text");
  if (!p.parse(argc, argv, 2, nullptr)) return usage_error(p, p.error());
  if (help) {
    printf("%s%s", p.help().c_str(), kExitHelp);
    return kOk;
  }
  const std::string class_dir = root + "/sys/class/tty";
  const std::string by_id_dir = root + "/dev/serial/by-id";

  // by-id links: the tty each one names.
  std::vector<std::pair<std::string, std::string>> by_id;  // tty name, link path
  if (DIR* d = opendir(by_id_dir.c_str())) {
    while (const struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string link = by_id_dir + "/" + e->d_name;
      const std::string target = link_name(link);
      if (!target.empty()) by_id.emplace_back(target, "/dev/serial/by-id/" + std::string(e->d_name));
    }
    closedir(d);
  }
  std::sort(by_id.begin(), by_id.end());

  DIR* d = opendir(class_dir.c_str());
  if (d == nullptr) {
    return fail(kFailed, "cannot read " + class_dir + ": " + strerror(errno));
  }
  std::vector<Port> ports;
  int hidden = 0;
  while (const struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = class_dir + "/" + e->d_name;
    struct stat st;
    if (lstat((dir + "/device").c_str(), &st) != 0) continue;  // no device behind it
    Port port;
    port.name = e->d_name;
    // Since Linux 6.5 a serial core port sits on the bus "serial-base"
    // (driver "port") below the device whose driver is the UART's.
    std::string device = dir + "/device";
    char real[PATH_MAX];
    if (realpath(device.c_str(), real) != nullptr) device = real;
    for (int up = 0; up < 3 && link_name(device + "/subsystem") == "serial-base"; ++up) {
      device = device.substr(0, device.find_last_of('/'));
    }
    port.driver = link_name(device + "/driver");
    port.bus = link_name(device + "/subsystem");
    long type = -1;
    port.no_uart = read_number(dir + "/type", &type) && type == 0;
    if (port.no_uart && !all) {
      ++hidden;
      continue;
    }
    for (const auto& b : by_id) {
      if (b.first == port.name) {
        port.by_id = b.second;
        break;
      }
    }
    port.access = port.no_uart ? "no UART at this port" : access_text(root + "/dev/" + port.name);
    ports.push_back(port);
  }
  closedir(d);
  std::sort(ports.begin(), ports.end(),
            [](const Port& a, const Port& b) { return natural_less(a.name, b.name); });

  size_t w_dev = 6, w_drv = 6, w_bus = 3, w_id = 5;
  for (const Port& q : ports) {
    w_dev = std::max(w_dev, q.name.size() + 5);
    w_drv = std::max(w_drv, q.driver.empty() ? 1 : q.driver.size());
    w_bus = std::max(w_bus, q.bus.empty() ? 1 : q.bus.size());
    w_id = std::max(w_id, q.by_id.empty() ? 1 : q.by_id.size());
  }
  if (!ports.empty()) {
    printf("%-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(w_dev), "device",
           static_cast<int>(w_drv), "driver", static_cast<int>(w_bus), "bus",
           static_cast<int>(w_id), "by-id", "this user");
  }
  for (const Port& q : ports) {
    printf("%-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(w_dev), ("/dev/" + q.name).c_str(),
           static_cast<int>(w_drv), q.driver.empty() ? "-" : q.driver.c_str(),
           static_cast<int>(w_bus), q.bus.empty() ? "-" : q.bus.c_str(), static_cast<int>(w_id),
           q.by_id.empty() ? "-" : q.by_id.c_str(), q.access.c_str());
  }
  printf("%s", plural(static_cast<int64_t>(ports.size()), "serial device", "serial devices").c_str());
  if (hidden > 0) {
    printf(" (%s where no UART answers not shown: --all)",
           plural(hidden, "port", "ports").c_str());
  }
  printf("\n");
  return kOk;
}

}  // namespace uartlinkctl
