#include "access_hint.h"

namespace uartlink_tools {

std::string access_hint(const char* group) {
  const std::string usual = "Serial ports belong to group dialout (Debian, Ubuntu) or uucp (Arch, Fedora)";
  if (group == nullptr) return usual;
  const std::string g = group;
  if (g == "root" || g == "tty") return usual + "; this one's group is " + g + ": a udev rule can give it to dialout";
  return "Join its group " + g + " (sudo usermod -aG " + g + " $USER, then log in again)";
}

}  // namespace uartlink_tools
