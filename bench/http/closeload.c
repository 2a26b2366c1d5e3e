/*
 * A closed-loop load of one new connection per request, for responses that
 * end at the close of the connection (no Content-Length). wrk handles those
 * badly: after such a response it reconnects twice, counts a read error and
 * so halves the figure; ab handles them but saturates first, being
 * single-threaded. Here each of C threads connects, sends one request, reads
 * until the server closes, and starts again, until the time is up.
 *
 *   closeload ADDRESS PORT PATH CONNECTIONS SECONDS
 *
 * ADDRESS must be a loopback address (127.0.0.0/8). Latency is measured from
 * the start of connect() to the end of the response, handshake included.
 * Prints "key value" lines: requests, rps, p50_us, p99_us, refused, reset,
 * non200, p90_us, p999_us, max_us.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_REQUESTS_PER_THREAD 20000000u /* bounds the loop besides time */

struct worker {
  pthread_t thread;
  struct sockaddr_in addr;
  const char *request;
  size_t request_len;
  double deadline;
  uint32_t *samples; /* latency in microseconds, one per good response */
  size_t count, capacity;
  unsigned long refused, reset, non200;
};

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int record(struct worker *w, double seconds) {
  if (w->count == w->capacity) {
    size_t cap = w->capacity ? w->capacity * 2 : 65536;
    uint32_t *grown = realloc(w->samples, cap * sizeof *grown);
    if (!grown) return -1;
    w->samples = grown;
    w->capacity = cap;
  }
  w->samples[w->count++] = (uint32_t)(seconds * 1e6);
  return 0;
}

/* One request on a new connection: 0 done, -1 failed (counted). */
static int one_request(struct worker *w) {
  double start = now_s();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr *)&w->addr, sizeof w->addr) < 0) {
    if (errno == ECONNREFUSED) w->refused++;
    else w->reset++;
    close(fd);
    return -1;
  }
  if (write(fd, w->request, w->request_len) != (ssize_t)w->request_len) {
    w->reset++;
    close(fd);
    return -1;
  }
  char buf[16384], status[13] = {0};
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      w->reset++;
      close(fd);
      return -1;
    }
    for (ssize_t i = 0; i < n && got < 12; i++) status[got++] = buf[i];
  }
  close(fd);
  /* "HTTP/1.x 200" */
  if (got < 12 || memcmp(status, "HTTP/1.", 7) != 0 || memcmp(status + 9, "200", 3) != 0) {
    w->non200++;
    return -1;
  }
  return record(w, now_s() - start);
}

static void *run(void *arg) {
  struct worker *w = arg;
  for (unsigned i = 0; i < MAX_REQUESTS_PER_THREAD && now_s() < w->deadline; i++)
    one_request(w);
  return NULL;
}

static int by_value(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s ADDRESS PORT PATH CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    fprintf(stderr, "%s: only loopback addresses are loaded\n", argv[1]);
    return 2;
  }
  int connections = atoi(argv[4]);
  double seconds = atof(argv[5]);
  if (connections < 1 || connections > 256 || seconds <= 0 || seconds > 600) {
    fprintf(stderr, "connections 1..256, seconds up to 600\n");
    return 2;
  }
  char request[1024];
  int len = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n",
                     argv[3], argv[1], argv[2]);
  if (len < 0 || (size_t)len >= sizeof request) return 2;

  struct worker *workers = calloc((size_t)connections, sizeof *workers);
  if (!workers) return 1;
  double start = now_s();
  for (int i = 0; i < connections; i++) {
    workers[i].addr = addr;
    workers[i].request = request;
    workers[i].request_len = (size_t)len;
    workers[i].deadline = start + seconds;
    if (pthread_create(&workers[i].thread, NULL, run, &workers[i]) != 0) return 1;
  }
  size_t total = 0;
  unsigned long refused = 0, reset = 0, non200 = 0;
  for (int i = 0; i < connections; i++) {
    pthread_join(workers[i].thread, NULL);
    total += workers[i].count;
    refused += workers[i].refused;
    reset += workers[i].reset;
    non200 += workers[i].non200;
  }
  double elapsed = now_s() - start;
  uint32_t *all = malloc((total ? total : 1) * sizeof *all);
  if (!all) return 1;
  size_t k = 0;
  for (int i = 0; i < connections; i++) {
    memcpy(all + k, workers[i].samples, workers[i].count * sizeof *all);
    k += workers[i].count;
    free(workers[i].samples);
  }
  qsort(all, total, sizeof *all, by_value);
  printf("requests %zu\nrps %.1f\n", total, (double)total / elapsed);
  printf("p50_us %u\np99_us %u\n", total ? all[total / 2] : 0,
         total ? all[(size_t)((double)total * 0.99)] : 0);
  /* The shape of the tail, to compare servers whose p99 differ. */
  printf("p90_us %u\np999_us %u\nmax_us %u\n", total ? all[(size_t)((double)total * 0.9)] : 0,
         total ? all[(size_t)((double)total * 0.999)] : 0, total ? all[total - 1] : 0);
  printf("refused %lu\nreset %lu\nnon200 %lu\n", refused, reset, non200);
  free(all);
  free(workers);
  return 0;
}
