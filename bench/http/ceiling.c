/*
 * The ceiling of this machine for one new connection per request: a single
 * thread, one epoll set, no file access while serving, no parsing beyond
 * finding the end of the request head and comparing its path with the
 * files it holds, and one write of a response made at start-up. A
 * connection whose request has come with it is answered without joining the
 * epoll set, and the response leaves with the FIN in one segment. Nothing a
 * real server does can be cheaper per connection.
 *
 *   ceiling PORT [FILE...]   listens on 127.0.0.1:PORT until SIGINT or SIGTERM
 *
 * Each FILE is served, read once at start-up, as /its-name; without files
 * every request gets the 142-byte start page. A path it does not hold gets
 * a 404, so a wrong benchmark shows as errors.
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
#include <sys/stat.h>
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

static const char kNotFound[] =
    "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

#define MAX_FILES 8
#define START_BYTES 80 /* enough of the request line for "GET /name " */

struct response {
  char path[64]; /* "/name", or "" for any path */
  char *bytes;
  size_t size;
};

static struct response responses[MAX_FILES] = {{"", (char *)kResponse, sizeof kResponse - 1}};
static int response_count = 1;

/* A request head is complete at its empty line; it may arrive in pieces. */
struct client {
  int fd;
  size_t matched; /* how much of "\r\n\r\n" the bytes so far end with */
  char start[START_BYTES]; /* the head's first bytes: its request line */
  size_t start_len;
};

static const char *type_of(const char *name) {
  const char *dot = strrchr(name, '.');
  if (dot && strcmp(dot, ".html") == 0) return "text/html";
  if (dot && strcmp(dot, ".gif") == 0) return "image/gif";
  return "application/octet-stream";
}

/* Reads FILE into a whole response served as /its-name. */
static int add_file(const char *file) {
  const char *slash = strrchr(file, '/');
  const char *name = slash ? slash + 1 : file;
  FILE *f = fopen(file, "rb");
  struct stat st;
  if (!f || fstat(fileno(f), &st) < 0 || strlen(name) + 2 > sizeof responses[0].path) {
    if (f) fclose(f);
    return -1;
  }
  char head[256];
  int head_len = snprintf(head, sizeof head,
                          "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                          "Connection: close\r\n\r\n",
                          type_of(name), (long long)st.st_size);
  char *bytes = malloc((size_t)head_len + (size_t)st.st_size);
  if (!bytes || fread(bytes + head_len, 1, (size_t)st.st_size, f) != (size_t)st.st_size) {
    free(bytes);
    fclose(f);
    return -1;
  }
  fclose(f);
  memcpy(bytes, head, (size_t)head_len);
  struct response *r = &responses[response_count++];
  snprintf(r->path, sizeof r->path, "/%s", name);
  r->bytes = bytes;
  r->size = (size_t)head_len + (size_t)st.st_size;
  return 0;
}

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

/* The response for the request line "GET /name ...": files given on the
 * command line by their names, or the start page for every path. */
static const struct response *response_for(const struct client *c) {
  if (response_count == 1) return &responses[0];
  const char *space = memchr(c->start, ' ', c->start_len);
  if (space) {
    const char *path = space + 1;
    size_t left = c->start_len - (size_t)(path - c->start);
    for (int i = 1; i < response_count; i++) {
      size_t len = strlen(responses[i].path);
      if (left > len && memcmp(path, responses[i].path, len) == 0 && path[len] == ' ')
        return &responses[i];
    }
  }
  return NULL;
}

/* Answers and closes: held by MSG_MORE, the response goes out with the FIN
 * of the close, one packet instead of two. */
static void answer(const struct client *c) {
  const struct response *r = response_for(c);
  const char *bytes = r ? r->bytes : kNotFound;
  size_t size = r ? r->size : sizeof kNotFound - 1;
  ssize_t w = send(c->fd, bytes, size, MSG_MORE | MSG_NOSIGNAL);
  (void)w; /* the socket buffer takes the whole response at once */
  close(c->fd);
}

/* The bytes that have come on the client's socket: 1 once the head is
 * complete, 0 when more must come (EAGAIN), -1 when the client closed or
 * failed first. */
static int read_head(struct client *c) {
  char buf[2048];
  for (;;) {
    ssize_t n = read(c->fd, buf, sizeof buf);
    if (n > 0) {
      size_t keep = sizeof c->start - c->start_len;
      if (keep > (size_t)n) keep = (size_t)n;
      memcpy(c->start + c->start_len, buf, keep);
      c->start_len += keep;
      if (head_complete(c, buf, (size_t)n)) return 1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    return -1;
  }
}

static void serve(struct client *c) {
  int state = read_head(c);
  if (state == 0) return;
  if (state > 0) {
    answer(c);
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
    struct client probe = {.fd = fd};
    int state = read_head(&probe);
    if (state > 0) {
      answer(&probe);
      continue;
    }
    struct client *c = state == 0 ? malloc(sizeof *c) : NULL;
    if (!c) {
      close(fd);
      continue;
    }
    *c = probe;
    struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) drop(c);
  }
}

int main(int argc, char **argv) {
  if (argc < 2 || argc - 2 > MAX_FILES - 1) {
    fprintf(stderr, "usage: %s PORT [FILE...]\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; i++) {
    if (add_file(argv[i]) < 0) {
      perror(argv[i]);
      return 1;
    }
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
