/*
 * The ceiling of this machine for one new connection per request: a single
 * thread, one epoll set, no files, no parsing beyond finding the end of the
 * request head, and one write of a fixed response whose body is the 142-byte
 * start page. A connection whose request has come with it is answered
 * without joining the epoll set, and the response leaves with the FIN in
 * one segment. Nothing a real server does can be cheaper per connection.
 *
 *   ceiling PORT          listens on 127.0.0.1:PORT until SIGINT or SIGTERM
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define BODY                                                                  \
  "<html>\r\n<head>\r\n</head>\r\n<body>\r\n\r\n"                             \
  "<img src=\"enlogo.gif\"><img src=\"entail.gif\"><p>\r\n\r\n"               \
  "<h1>TORVA Web Interface 0.0.1</h1>\r\n\r\n</body>\r\n</html>\r\n"

static const char kResponse[] =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 142\r\n"
    "Connection: close\r\n"
    "\r\n" BODY;

_Static_assert(sizeof(BODY) - 1 == 142, "the body is the start page");

/* A request head is complete at its empty line; it may arrive in pieces. */
struct client {
  int fd;
  size_t matched; /* how much of "\r\n\r\n" the bytes so far end with */
};

static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 ||
      listen(fd, 4096) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void drop(struct client *c) {
  close(c->fd);
  free(c);
}

/* Returns 1 once the whole head has been read. */
static int head_complete(struct client *c, const char *data, size_t n) {
  static const char end[] = "\r\n\r\n";
  for (size_t i = 0; i < n; i++) {
    if (data[i] == end[c->matched])
      c->matched++;
    else
      c->matched = data[i] == '\r' ? 1 : 0;
    if (c->matched == 4) return 1;
  }
  return 0;
}

/* Answers and closes: held by MSG_MORE, the response goes out with the FIN
 * of the close, one packet instead of two. */
static void answer(int fd) {
  ssize_t w = send(fd, kResponse, sizeof kResponse - 1, MSG_MORE | MSG_NOSIGNAL);
  (void)w; /* the socket buffer takes the whole response at once */
  close(fd);
}

/* The bytes that have come on `fd`: 1 once the head is complete, 0 when
 * more must come (EAGAIN), -1 when the client closed or failed first. */
static int read_head(int fd, size_t *matched) {
  char buf[2048];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      struct client probe = {fd, *matched};
      int done = head_complete(&probe, buf, (size_t)n);
      *matched = probe.matched;
      if (done) return 1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    return -1;
  }
}

static void serve(struct client *c) {
  int state = read_head(c->fd, &c->matched);
  if (state == 0) return;
  if (state > 0) {
    answer(c->fd);
    free(c);
    return;
  }
  drop(c); /* closed or failed before the head was complete */
}

static void accept_all(int epfd, int lfd) {
  for (;;) {
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    /* The request usually arrives with the connection: try it at once, and
     * only a connection that must wait joins the epoll set. */
    size_t matched = 0;
    int state = read_head(fd, &matched);
    if (state > 0) {
      answer(fd);
      continue;
    }
    struct client *c = state == 0 ? calloc(1, sizeof *c) : NULL;
    if (!c) {
      close(fd);
      continue;
    }
    c->fd = fd;
    c->matched = matched;
    struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) drop(c);
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int lfd = listen_on(atoi(argv[1]));
  if (lfd < 0) {
    perror("listen");
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  int epfd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
  if (epfd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev) < 0) {
    perror("epoll");
    return 1;
  }
  struct epoll_event events[256];
  while (!stopping) {
    int n = epoll_wait(epfd, events, 256, 500);
    for (int i = 0; i < n; i++) {
      if (events[i].data.ptr == NULL)
        accept_all(epfd, lfd);
      else
        serve(events[i].data.ptr);
    }
  }
  close(epfd);
  close(lfd);
  return 0;
}
