// A process that forks while a port is open (the default port, or one of a
// handle): the child's calls (a close, a re-open, writes with their pauses)
// never reach the parent's waits, and the child's own close returns. Each child ends with _exit, its result in
// its exit status; a child that is still running after its limit is killed
// and counts as stuck.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "handle_port.h"
#include "sys_events.h"

namespace {

using uartlink_test::BackgroundRead;
using uartlink_test::Clock;
using uartlink_test::milliseconds;
using uartlink_test::SysEvents;

constexpr int kStuck = -1;

// The child's exit status within `limit`, or kStuck (the child is killed).
int wait_child(pid_t pid, milliseconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || Clock::now() >= end) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return kStuck;
}

// Runs `fn` in a forked child, which exits with its result.
template <typename Fn>
pid_t fork_child(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

long long thread_cpu_ms() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

class Fork : public DriverTest {};

// The parent's read waits without limit while the child closes the port: the
// child's close returns at once (no reader of its own holds the gate), and
// the parent's read neither sees that close nor any later wait a close.
TEST_F(Fork, ChildCloseReturnsAndLeavesTheParentsWaitAlone) {
  open_pty();
  SysEvents events;
  BackgroundRead reader(-1);
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited";

  const pid_t child = fork_child([] { return uartlink_device_close(&suartlinkDevice) == 0 ? 0 : 1; });
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, wait_child(child, milliseconds(10000))) << "the child's close did not return";

  const std::vector<uint8_t> burst = {1, 2, 3, 4, 5};
  ASSERT_TRUE(pty.send(burst));
  reader.join();
  EXPECT_EQ(1, reader.rc()) << "the child's close reached the parent's read\n" << log.dump();
  EXPECT_EQ(burst, reader.bytes());
  EXPECT_EQ(0, wait_for_data(0, 0)) << "a later wait of the parent took the port for closed";
  EXPECT_GT(uartlink.fd, 0);
  EXPECT_EQ(0, uartlink.block_open);
}

// The same for a port of the handle API: the child's close of the handle
// returns although the parent's read on it holds the port's gate, and the
// parent's read goes on and gets its burst.
TEST_F(Fork, ChildCloseOfAHandleReturnsAndLeavesTheParentsWaitAlone) {
  uartlink_test::HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok()) << log.dump();
  const uartlink_handle_t h = port.get();
  SysEvents events;
  std::vector<uint8_t> got(16);
  int32_t n = 0;
  uartlink_test::Bounded reader([&] { n = uartlink_port_read(h, got.data(), 16, -1); });
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited";

  const pid_t child = fork_child([h] { return uartlink_port_close(h) == 0 ? 0 : 1; });
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, wait_child(child, milliseconds(10000))) << "the child's close of the handle did not return";

  const std::vector<uint8_t> burst = {6, 5, 4};
  ASSERT_TRUE(pty.send(burst));
  reader.join();
  ASSERT_EQ(3, n) << "the child's close reached the parent's read\n" << log.dump();
  EXPECT_EQ(burst, std::vector<uint8_t>(got.begin(), got.begin() + 3));
  EXPECT_GT(uartlink_port_fd(h), 0);
}

// The child opens the port again while the parent's read waits: nothing of
// that re-open reaches the parent, whose next wait sleeps (not spins) for
// its time-out, and whose read still gets the burst.
TEST_F(Fork, ChildReopenLeavesTheParentsWaitsQuiet) {
  open_pty();
  SysEvents events;
  BackgroundRead reader(-1);
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited";

  const std::string path = pty.slave_path();
  const pid_t child = fork_child([&path] {
    if (uartlink_device_open(&suartlinkDevice) != 0) return 1;
    open_port(&suartlinkDevice, path.c_str());
    return uartlink.fd > 0 ? 0 : 2;
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(0, wait_child(child, milliseconds(10000)));

  const long long cpu0 = thread_cpu_ms();
  EXPECT_EQ(0, wait_for_data(0, 300));
  // A wait that spins on a token meant for nobody burns its whole 300 ms.
  EXPECT_LT(thread_cpu_ms() - cpu0, 150) << "the wait spun instead of sleeping";

  const std::vector<uint8_t> burst = {9, 8, 7};
  ASSERT_TRUE(pty.send(burst));
  reader.join();
  EXPECT_EQ(1, reader.rc()) << log.dump();
  EXPECT_EQ(burst, reader.bytes());
}

// Two workers forked from one parent write at the same moment: each pauses
// on a timer of its own, so neither is left asleep on the other's.
TEST_F(Fork, TwoForkedWritersEachFinishTheirPauses) {
  open_pty();
  int start[2];
  ASSERT_EQ(0, pipe(start));
  auto worker = [&start](uint8_t tag) {
    return [&start, tag] {
      ::close(start[1]);
      char c;
      if (::read(start[0], &c, 1) != 0) return 3;  // the parent's end closed: go
      const std::vector<uint8_t> frame(20, tag);
      for (int i = 0; i < 5; ++i) {
        if (send_data(&suartlinkDevice, frame.data(), 20, 1000) != 20) return 1;
      }
      return 0;
    };
  };
  const pid_t a = fork_child(worker(0x11));
  const pid_t b = fork_child(worker(0x22));
  ::close(start[0]);
  ::close(start[1]);  // both start at once
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(0, wait_child(a, milliseconds(10000))) << "a worker never came back from its pause";
  EXPECT_EQ(0, wait_child(b, milliseconds(10000))) << "a worker never came back from its pause";
  EXPECT_EQ(200u, pty.receive(200, 200).size());
}

}  // namespace
