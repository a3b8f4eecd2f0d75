/* inventory PORT...: asks the RFID module on each port for the tags it sees,
 * all ports at once, one thread a port, through libuartlink's handle API.
 *
 * Each thread opens its port, sets 115200 bits/s 8N1 raw, writes the
 * inventory command and reads the module's answer as one frame of the line:
 * a0 LEN ... CK, where LEN counts the bytes from itself to the end and all
 * the bytes of the frame add up to 0 modulo 256. It prints the frame in hex, or why
 * there was none.
 *
 *   cc -std=c99 -Wall -Werror inventory.c $(pkg-config --cflags --libs uartlink) -pthread
 *   ./a.out /dev/ttyS1 /dev/ttyS2
 *
 * Exit status: 0 when every port answered, 1 on bad usage, 2 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uartlink_port.h"

enum { kMaxPorts = 16, kMaxFrame = 258 };

struct job {
  const char* path;
  char report[3 * kMaxFrame + 128]; /* the line this port's thread prints */
  int answered;
};

/* Why the calling thread's last call returned what it did, in words. */
static const char* why(void) {
  switch (uartlink_port_last_status()) {
    case UARTLINK_STATUS_TIMEOUT: return "no answer in time";
    case UARTLINK_STATUS_CLOSED: return "the port was closed";
    case UARTLINK_STATUS_HANGUP: return "the line hung up";
    case UARTLINK_STATUS_FAILED: return strerror(uartlink_port_last_errno());
    case UARTLINK_STATUS_INVALID: return "an argument was refused";
    default: return "unknown";
  }
}

static void* ask(void* arg) {
  static const uint8_t inventory[] = {0xa0, 0x04, 0x01, 0x89, 0xd2};
  struct job* job = arg;
  uint8_t frame[kMaxFrame];
  uartlink_handle_t port = uartlink_port_open(job->path, 0);
  if (port < 0) {
    snprintf(job->report, sizeof job->report, "%s: cannot open: %s", job->path, why());
    return NULL;
  }

  SerialSettings line;
  memset(&line, 0, sizeof line);
  line.baudRates = 115200;
  line.dataBits = 1; /* eight */
  line.swXOnChar = 0x11;
  line.swXOffChar = 0x13;
  const char* problem = NULL;
  int32_t n = uartlink_port_set_settings(port, &line);
  if (n == 0) n = uartlink_port_write(port, inventory, (int32_t)sizeof inventory, 1000);
  /* The head first (a0 LEN), then exactly the LEN - 1 bytes after it: each
   * read returns as soon as its count is in. */
  if (n >= 0) n = uartlink_port_read_count(port, frame, 2, 2000);
  if (n == 2 && (frame[0] != 0xa0 || frame[1] < 2)) problem = "not a frame";
  if (n == 2 && problem == NULL) {
    const int32_t rest = frame[1] - 1;
    n = uartlink_port_read_count(port, frame + 2, rest, 1000);
    n = n == rest ? n + 2 : 0;
  }
  if (problem == NULL && n <= 2) problem = why();

  if (problem != NULL) {
    snprintf(job->report, sizeof job->report, "%s: %s", job->path, problem);
  } else {
    uint8_t sum = 0;
    int at = snprintf(job->report, sizeof job->report, "%s: %d bytes:", job->path, (int)n);
    for (int32_t i = 0; i < n; ++i) {
      sum = (uint8_t)(sum + frame[i]);
      at += snprintf(job->report + at, sizeof job->report - (size_t)at, " %02x", frame[i]);
    }
    job->answered = sum == 0;
    if (sum != 0) snprintf(job->report + at, sizeof job->report - (size_t)at, " (bad checksum)");
  }
  uartlink_port_close(port);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc - 1 > kMaxPorts) {
    fprintf(stderr, "usage: %s PORT... (at most %d)\n", argv[0], kMaxPorts);
    return 1;
  }
  struct job jobs[kMaxPorts];
  pthread_t threads[kMaxPorts];
  const int ports = argc - 1;
  for (int i = 0; i < ports; ++i) {
    memset(&jobs[i], 0, sizeof jobs[i]);
    jobs[i].path = argv[i + 1];
    if (pthread_create(&threads[i], NULL, ask, &jobs[i]) != 0) {
      fprintf(stderr, "%s: no thread\n", argv[i + 1]);
      return 2;
    }
  }
  int all = 1;
  for (int i = 0; i < ports; ++i) {
    pthread_join(threads[i], NULL);
    printf("%s\n", jobs[i].report);
    all = all && jobs[i].answered;
  }
  return all ? 0 : 2;
}
