// What to tell a user who may not open a device node, by the node's group.
// The Java layer gives the same hints (Messages.java); tests/access_hints.txt
// is the table both are checked against.
#ifndef UARTLINK_TOOLS_COMMON_ACCESS_HINT_H
#define UARTLINK_TOOLS_COMMON_ACCESS_HINT_H

#include <string>

namespace uartlink_tools {

// The hint for a node of this group (nullptr: the group cannot be told). A
// node of root or tty is given to no group a user joins: a udev rule has to
// give it to dialout; of any other group, the user joins that group.
std::string access_hint(const char* group);

}  // namespace uartlink_tools

#endif  // UARTLINK_TOOLS_COMMON_ACCESS_HINT_H
