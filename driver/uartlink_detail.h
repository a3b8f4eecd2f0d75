// Inside the library and its tests only (hidden from the shared library):
// the system-call table that tests override, the log helper, the default
// port's gate and status, and the pure line-settings mapping.
#ifndef UARTLINK_DRIVER_UARTLINK_DETAIL_H
#define UARTLINK_DRIVER_UARTLINK_DETAIL_H

#include "uartlink.h"

// --- Inside the library and its tests only (hidden from the shared library) --
namespace uartlink_detail {

// Every system call the driver makes goes through this table, so tests can
// inject failures (a refused malloc, a failing ioctl, a short write) without
// touching the device. The shipped library never changes it.
struct SysCalls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeout_ms);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*dup_above)(int fd, int lowest);  // fcntl F_DUPFD_CLOEXEC
  int (*fcntl)(int fd, int cmd, int arg);  // F_GETFL, F_SETFL
  int (*tcgetattr)(int fd, struct termios* t);
  int (*tcsetattr)(int fd, int action, const struct termios* t);
  int (*tcflush)(int fd, int queue);
  void* (*malloc)(size_t n);
  void (*sleep_us)(uint64_t us);  // sleeps the whole time from the call, signals or not
};
extern SysCalls sys;
extern const SysCalls real_sys;

// Logs under the driver's tag. The format is always a literal of the driver.
void drv_log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Holds the close gate shared for the life of the object: the descriptor it
// reads from uartlink.fd cannot be closed meanwhile.
class PortUse {
 public:
  PortUse() noexcept;
  ~PortUse();
  PortUse(const PortUse&) = delete;
  PortUse& operator=(const PortUse&) = delete;
};

// The port's descriptor as it is now, read atomically.
int32_t current_fd() noexcept;

// True while a close is pending or running (its wake-up token is posted).
bool close_pending() noexcept;

// Records the outcome of the calling thread's current call (see
// uartlink_last_status); err is kept only with UARTLINK_STATUS_FAILED.
void set_last(int32_t status, int32_t err = 0) noexcept;

// Records a failed system call on the port: EIO, which a hung-up tty gives
// for every call (a far end gone, an adapter unplugged), as
// UARTLINK_STATUS_HANGUP; any other errno as UARTLINK_STATUS_FAILED.
void set_failure(int32_t err) noexcept;

// set_serial_settings made the line raw (VMIN 0, VTIME 5) on descriptor fd:
// a read() there returns within the line's silence time by itself. Holds
// until the port's descriptor changes.
void note_raw_line(int32_t fd) noexcept;

// How far `took` is from `asked`, in hundredths of a per cent (signed).
int64_t rate_error_centipercent(int64_t asked, int64_t took) noexcept;
// The most a rate may be off and still be taken: 3 %, as UARTs are built.
constexpr int64_t kRateToleranceCentipercent = 300;

// Line-settings mapping, kept pure so it can be tested without a device.
speed_t baud_to_speed(int64_t rate) noexcept;
int32_t speed_to_baud(speed_t code) noexcept;
void settings_to_termios(const SerialSettings& s, struct termios& t) noexcept;
void termios_to_settings(const struct termios& t, SerialSettings& s) noexcept;
uint32_t settings_to_modem_word(const SerialSettings& s, uint32_t word) noexcept;
void modem_word_to_settings(uint32_t word, SerialSettings& s) noexcept;

}  // namespace uartlink_detail

#endif  // UARTLINK_DRIVER_UARTLINK_DETAIL_H
