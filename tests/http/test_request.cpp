#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/auth.h"
#include "http/cgi.h"
#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "fs/uromfs.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"
#include "tests/http/helper_memfs.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

// What a CGI saw of the request when the dispatcher called it.
struct Seen {
  int method = 0;
  int version = 0;
  int content_length = 0;
  std::string url;
  std::optional<std::string> content_type, cookie, auth, user_agent;
  std::vector<std::pair<std::string, std::optional<std::string>>> params;
  std::size_t heap_in_use = 0;
};
std::optional<Seen> seen;

std::optional<std::string> Text(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// Reads a form body as a CGI does (nothing for a GET or when the target
// has a query).
int Probe(FILE* stream, HttpRequest* req) {
  SysHttpProcessPostQuery(stream, req);
  Seen s;
  s.method = req->method;
  s.version = req->version;
  s.content_length = req->content_length;
  s.url = req->url;
  s.content_type = Text(req->content_type);
  s.cookie = Text(req->cookie);
  s.auth = Text(req->auth);
  s.user_agent = Text(req->user_agent);
  for (int i = 0; i < SysHttpGetParameterCount(req); ++i) {
    s.params.emplace_back(SysHttpGetParameterName(req, i),
                          Text(SysHttpGetParameterValue(req, i)));
  }
  s.heap_in_use = SysHeapInUse();
  seen = std::move(s);
  SysHttpSendHeaderTop(stream, req, 200, "Ok");
  SysHttpSendHeaderBot(stream, "text/html", -1);
  std::fputs("probe", stream);
  return 0;
}

constexpr char kProbeResponse[] =
    "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\n"
    "Connection: close\r\n\r\nprobe";

class RequestTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    // The registries of an earlier test went with its heap.
    cgiFunctionList = nullptr;
    authList = nullptr;
    http_root = nullptr;
    ASSERT_EQ(SysRegisterCgi("probe.cgi", &Probe), 0);
    ASSERT_EQ(SysRegisterCgi("cgi-bin/probe.cgi", &Probe), 0);
    ASSERT_EQ(SysRegisterCgi("q?.cgi", &Probe), 0);
    ASSERT_EQ(SysRegisterAuth("cgi-bin", "user:pass"), 0);
    baseline_ = SysHeapInUse();
    seen.reset();
  }

  std::string Serve(const std::string& request, std::size_t max_piece = 0, unsigned seed = 1) {
    MemStream stream(request, max_piece, seed);
    SysHttpProcessRequest(stream.file());
    consumed_ = stream.consumed();
    return stream.output();
  }

  static std::string StatusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
  }

  std::size_t consumed_ = 0;
};

TEST_F(RequestTest, RequestLineDecidesMethodVersionAndStatusLine) {
  const struct {
    const char* line;
    const char* status;
    int method;  // seen by the CGI; 0 when it did not run
    int version;
  } kCases[] = {
      {"GET /probe.cgi HTTP/1.0", "HTTP/1.0 200 Ok", kMethodGet, 10},
      {"get /probe.cgi http/1.1", "HTTP/1.0 200 Ok", kMethodGet, 10},
      {"pOsT /probe.cgi HTTP/1.0", "HTTP/1.0 200 Ok", kMethodPost, 10},
      {"GET /probe.cgi HTTP/0.9", "HTTP/0.9 200 Ok", kMethodGet, 9},
      {"GET /probe.cgi http/0.9", "HTTP/0.9 200 Ok", kMethodGet, 9},
      {"GET /probe.cgi HTTP/2.0", "HTTP/1.0 200 Ok", kMethodGet, 10},
      {"GET /probe.cgi x", "HTTP/1.0 200 Ok", kMethodGet, 10},
      {"GET \t /probe.cgi \t HTTP/0.9 trailing words", "HTTP/0.9 200 Ok", kMethodGet, 9},
      {"HEAD /probe.cgi HTTP/1.0", "HTTP/1.0 501 Not Implemented", 0, 0},
      {"PUT /probe.cgi HTTP/1.0", "HTTP/1.0 501 Not Implemented", 0, 0},
      {"GETS /probe.cgi HTTP/1.0", "HTTP/1.0 501 Not Implemented", 0, 0},
      {" GET /probe.cgi HTTP/1.0", "HTTP/1.0 501 Not Implemented", 0, 0},
      {"", "HTTP/1.0 501 Not Implemented", 0, 0},
      {"GET", "HTTP/1.0 400 Bad Request", 0, 0},
      {"GET /probe.cgi", "HTTP/1.0 400 Bad Request", 0, 0},
      {"GET /index.html", "HTTP/1.0 400 Bad Request", 0, 0},
      {"GET index.html HTTP/1.0", "HTTP/1.0 400 Bad Request", 0, 0},
      {"GET ?a=1 HTTP/1.0", "HTTP/1.0 400 Bad Request", 0, 0},
      {"GET probe.cgi HTTP/0.9", "HTTP/0.9 400 Bad Request", 0, 0},
  };
  for (const auto& c : kCases) {
    seen.reset();
    const std::string response = Serve(std::string(c.line) + "\r\n\r\n");
    EXPECT_EQ(StatusLine(response), c.status) << c.line;
    EXPECT_EQ(seen ? seen->method : 0, c.method) << c.line;
    EXPECT_EQ(seen ? seen->version : 0, c.version) << c.line;
  }
}

TEST_F(RequestTest, ConnectionClosedWithoutAnyByteGetsNotImplemented) {
  EXPECT_EQ(Serve(""),
            "HTTP/1.0 501 Not Implemented\r\nServer: TORVA 4.2.1\r\nContent-Type: "
            "text/html\r\nConnection: close\r\n\r\n<HTML><HEAD><TITLE>501 Not "
            "Implemented</TITLE></HEAD><BODY>501 Not Implemented</BODY></HTML>");
}

TEST_F(RequestTest, CgiTestIsCaseSensitiveOnTheTextAfterTheLastDot) {
  enum class Route { kCgi, kUnregisteredCgi, kFileStep };
  const struct {
    const char* target;
    Route route;
    const char* url;  // as the CGI sees it
  } kCases[] = {
      {"/probe.cgi", Route::kCgi, "probe.cgi"},
      {"/Probe.cgi", Route::kCgi, "Probe.cgi"},  // registry names ignore case
      {"/pro%62e.cgi", Route::kCgi, "probe.cgi"},
      {"/q%3F.cgi?a=1", Route::kCgi, "q?.cgi"},  // an encoded '?' does not split
      {"/./x/../probe.cgi", Route::kUnregisteredCgi, nullptr},  // x/probe.cgi
      {"/PROBE.CGI", Route::kFileStep, nullptr},
      {"/probe.cgi/x", Route::kFileStep, nullptr},
      {"/probe.cgi.txt", Route::kFileStep, nullptr},
      {"/probe.cgix", Route::kFileStep, nullptr},
  };
  for (const auto& c : kCases) {
    seen.reset();
    const std::string response = Serve(std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n");
    switch (c.route) {
      case Route::kCgi:
        EXPECT_EQ(response, kProbeResponse) << c.target;
        ASSERT_TRUE(seen) << c.target;
        EXPECT_EQ(seen->url, c.url) << c.target;
        break;
      case Route::kUnregisteredCgi:
        EXPECT_EQ(StatusLine(response), "HTTP/1.0 404 Not Found") << c.target;
        EXPECT_FALSE(seen) << c.target;
        break;
      case Route::kFileStep:
        EXPECT_FALSE(seen) << c.target << " goes to the file step";
        EXPECT_EQ(response.rfind("HTTP/1.0 ", 0), 0u) << c.target;
        break;
    }
  }
}

TEST_F(RequestTest, ProtectedDirectoryNeedsCredentialsBeforeDispatch) {
  const std::string refused = Serve("GET /cgi-bin/probe.cgi HTTP/1.0\r\n\r\n");
  EXPECT_EQ(refused,
            "HTTP/1.0 401 Unauthorized\r\nServer: TORVA 4.2.1\r\n"
            "WWW-Authenticate: Basic realm=\"cgi-bin\"\r\nContent-Type: text/html\r\n"
            "Connection: close\r\n\r\n<HTML><HEAD><TITLE>401 Unauthorized</TITLE></HEAD>"
            "<BODY>401 Unauthorized</BODY></HTML>");
  EXPECT_FALSE(seen);

  EXPECT_EQ(StatusLine(Serve("GET /cgi-bin/x.html HTTP/1.0\r\n"
                             "Authorization: Basic dXNlcjpwYXNzd29yZA==\r\n\r\n")),
            "HTTP/1.0 401 Unauthorized")
      << "files are checked too";

  EXPECT_EQ(Serve("GET /cgi-bin/probe.cgi HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n"),
            kProbeResponse);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->auth, "Basic user:pass");
}

TEST_F(RequestTest, HeaderRules) {
  const std::string response = Serve(
      "GET /probe.cgi?a=1&b HTTP/1.0\r\n"
      "Cookie: first\r\n"
      "cookie: second\r\n"
      "Content-Length: 12\r\n"
      "content-length:  -7 \r\n"
      "User-Agent : ignored\r\n"         // a blank before the colon
      " Content-Type: ignored\r\n"       // a line starting with a blank
      "CONTENT-TYPE:\t text/plain  \r\n"  // trailing blanks stay
      "Authorization:Basic abc\r\n"
      "X-Other: x\r\n"
      "Content-Type: later\r\n"
      "\r\n"
      "User-Agent: in the body\r\n\r\n");
  EXPECT_EQ(response, kProbeResponse);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cookie, "first");
  EXPECT_EQ(seen->content_length, -7);
  EXPECT_EQ(seen->content_type, "text/plain  ");
  EXPECT_EQ(seen->auth, "Basic abc");
  EXPECT_EQ(seen->user_agent, std::nullopt);
  EXPECT_EQ(seen->params, (decltype(seen->params){{"a", "1"}, {"b", std::nullopt}}));
}

TEST_F(RequestTest, EmptyHeaderValueIsStored) {
  Serve("GET /probe.cgi HTTP/1.0\r\nCookie:\r\nUser-Agent: \t\r\nContent-Length: x\r\n\r\n");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cookie, "");
  EXPECT_EQ(seen->user_agent, "");
  EXPECT_EQ(seen->content_length, 0);
}

TEST_F(RequestTest, ContentLengthReadsLikeAtoiAndStopsAtTheFieldRange) {
  const struct {
    const char* value;
    int content_length;
  } kCases[] = {
      {"12", 12},
      {" +5abc", 5},
      {"-3", -3},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"4294967301", 2147483647},  // must not wrap round to 5
      {"99999999999999999999", 2147483647},
      {"-2147483649", -2147483647 - 1},
  };
  for (const auto& c : kCases) {
    seen.reset();
    Serve(std::string("GET /probe.cgi HTTP/1.0\r\nContent-Length: ") + c.value + "\r\n\r\n");
    ASSERT_TRUE(seen) << c.value;
    EXPECT_EQ(seen->content_length, c.content_length) << c.value;
  }
}

// A line longer than the line buffer keeps what fits; its rest is read to
// the LF and dropped, so it can neither end the head nor pass for a header.
TEST_F(RequestTest, LongHeaderLinesAroundTheBufferLength) {
  for (std::size_t length : {253u, 254u, 255u, 256u, 300u, 509u, 510u, 511u, 1000u}) {
    std::string pad = "X-Pad: ";
    pad.resize(length, 'p');
    for (const char* end : {"\r\n", "\n"}) {
      seen.reset();
      Serve("GET /probe.cgi HTTP/1.0\r\n" + pad + end + "Cookie: late\r\n\r\n");
      ASSERT_TRUE(seen) << length;
      EXPECT_EQ(seen->cookie, "late") << length;
    }
  }
  // A kept header whose line runs over: its value is what fits.
  std::string cookie = "Cookie: ";
  cookie.resize(400, 'c');
  seen.reset();
  Serve("GET /probe.cgi HTTP/1.0\r\n" + cookie + "\r\nUser-Agent: ua\r\n\r\n");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cookie, cookie.substr(8, 255 - 8));
  EXPECT_EQ(seen->user_agent, "ua");
}

TEST_F(RequestTest, TailOfALongLineIsNoHeader) {
  // Base64 of "user:pass", the directory's credentials.
  const std::string smuggled = "Authorization: Basic dXNlcjpwYXNz";
  for (std::size_t at : {254u, 255u, 256u, 300u, 510u}) {
    std::string agent = "User-Agent: ";
    agent.resize(at, 'a');
    // A NUL byte inside the line must not hide that the buffer filled.
    if (at == 300) agent[20] = '\0';
    seen.reset();
    EXPECT_EQ(StatusLine(Serve("GET /cgi-bin/probe.cgi HTTP/1.0\r\n" + agent + smuggled +
                               "\r\n\r\n")),
              "HTTP/1.0 401 Unauthorized")
        << at;
    EXPECT_FALSE(seen);
  }
  // The same credentials on a line of their own after a long one open it.
  std::string cookie = "Cookie: ";
  cookie.resize(254, 'c');
  EXPECT_EQ(StatusLine(Serve("GET /cgi-bin/probe.cgi HTTP/1.0\r\n" + cookie + "\r\n" +
                             smuggled + "\r\n\r\n")),
            "HTTP/1.0 200 Ok");
}

TEST_F(RequestTest, OverlongRequestLineKeepsWhatFits) {
  std::string line = "GET /probe.cgi HTTP/1.0";
  for (std::size_t length : {254u, 255u, 256u, 600u}) {
    line.resize(length, ' ');
    seen.reset();
    EXPECT_EQ(Serve(line + "Cookie: spilled\r\n\r\nCookie: late\r\n\r\n"), kProbeResponse)
        << length;
    ASSERT_TRUE(seen) << length;
    EXPECT_EQ(seen->cookie, std::nullopt) << length;
    seen.reset();
    EXPECT_EQ(Serve(line + "\r\nCookie: late\r\n\r\n"), kProbeResponse) << length;
    ASSERT_TRUE(seen) << length;
    EXPECT_EQ(seen->cookie, "late") << length;
  }
}

TEST_F(RequestTest, LongLineCutShortByTheEndOfTheStreamIsDropped) {
  std::string cookie = "Cookie: ";
  cookie.resize(300, 'c');
  Serve("GET /probe.cgi HTTP/1.0\r\n" + cookie);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cookie, std::nullopt);
}

TEST_F(RequestTest, HeadCutShortByTheEndOfTheStream) {
  // The last header line has no line end: it is dropped.
  Serve("GET /probe.cgi HTTP/1.0\r\nCookie: c\r\nUser-Agent: cut");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cookie, "c");
  EXPECT_EQ(seen->user_agent, std::nullopt);

  seen.reset();
  EXPECT_EQ(StatusLine(Serve("GET /probe.cgi HTTP/1.0")), "HTTP/1.0 200 Ok");
}

TEST_F(RequestTest, BodyOfAPostIsLeftUnread) {
  const std::string head = "POST /probe.cgi?x=1 HTTP/1.0\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ(Serve(head + "a=1&b"), kProbeResponse);
  EXPECT_EQ(consumed_, head.size());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->params, (decltype(seen->params){{"x", "1"}}));

  const std::string file_head = "POST /index.html HTTP/1.0\r\nContent-Length: 5\r\n\r\n";
  const std::string response = Serve(file_head + "a=1&b");
  EXPECT_EQ(consumed_, file_head.size());
  EXPECT_EQ(response.rfind("HTTP/1.0 ", 0), 0u);
  EXPECT_EQ(StatusLine(Serve("GET /index.html HTTP/1.0\r\n\r\n")), StatusLine(response))
      << "a POST for a file is served like GET";
}

TEST_F(RequestTest, LineBuffersAreReleasedBeforeDispatch) {
  Serve("GET /probe.cgi?a=1 HTTP/1.0\r\nCookie: c\r\n\r\n");
  ASSERT_TRUE(seen);
  // Only the record and its short texts remain: less than one line buffer.
  EXPECT_LT(seen->heap_in_use - baseline_, 256u);
}

TEST_F(RequestTest, RequestArrivingInRandomPiecesIsReadTheSame) {
  const std::string body = "name=a+b&v=%21&long=" + std::string(600, 'x');
  const std::string request = "POST /probe.cgi HTTP/1.0\r\n"
                              "User-Agent: test agent/1.0\r\n"
                              "Cookie: k=v\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  Serve(request);
  ASSERT_TRUE(seen);
  const Seen whole = *seen;
  ASSERT_EQ(whole.params.size(), 3u);
  EXPECT_EQ(whole.params[2].second, std::string(600, 'x'));
  for (unsigned seed = 1; seed <= 20; ++seed) {
    seen.reset();
    EXPECT_EQ(Serve(request, 7, seed), kProbeResponse) << seed;
    EXPECT_EQ(consumed_, request.size()) << seed;
    ASSERT_TRUE(seen) << seed;
    EXPECT_EQ(seen->cookie, whole.cookie) << seed;
    EXPECT_EQ(seen->user_agent, whole.user_agent) << seed;
    EXPECT_EQ(seen->params, whole.params) << seed;
  }
}

TEST_F(RequestTest, AllocationFailuresSendNothingOrStopTheHead) {
  const std::string request =
      "GET /probe.cgi?a=1 HTTP/1.0\r\nCookie: c\r\nUser-Agent: u\r\nX-Last: 1\r\n\r\n";
  // The record, the request-line buffer and the header-line buffer.
  for (long successes : {0, 1, 2}) {
    SysHeapFailAfter(successes);
    EXPECT_EQ(Serve(request), "") << successes;
    SysHeapFailAfter(-1);
    EXPECT_EQ(SysHeapInUse(), baseline_) << successes;
  }
  // A header value that cannot be copied ends the head there.
  SysHeapFailAfter(3);
  EXPECT_EQ(Serve(request), "");
  EXPECT_EQ(consumed_, request.find("User-Agent"));
  SysHeapFailAfter(-1);

  // Every later failure point, up to the first that no longer fails: never a
  // partial response, never a leak.
  for (long successes = 3;; ++successes) {
    seen.reset();
    SysHeapFailAfter(successes);
    const std::string response = Serve(request);
    SysHeapFailAfter(-1);
    EXPECT_EQ(SysHeapInUse(), baseline_) << successes;
    if (response == kProbeResponse && seen && seen->cookie && seen->user_agent &&
        seen->params.size() == 1) {
      break;
    }
    EXPECT_EQ(response, "") << successes;
    ASSERT_LT(successes, 20);
  }
}

// File requests go to the file step, here over the built-in file store.
class FileRequestTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    if (SysDeviceLookup("UROM") == nullptr) {
      ASSERT_EQ(SysRegisterDevice(&devUrom, 0, 0), 0);
    }
  }
};

TEST_F(FileRequestTest, OtherPathsAreServedFromTheFileStore) {
  const struct {
    std::string request;
    const char* head_start;
  } kCases[] = {
      {"GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\nContent-Length: "},
      {"GET / HTTP/0.9\r\n\r\n", "HTTP/0.9 200 Ok\r\n"},
      {"get //index.html?a=1 HTTP/1.1\r\n\r\n", "HTTP/1.0 200 Ok\r\n"},
      {"POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1", "HTTP/1.0 200 Ok\r\n"},
      {"GET /missing.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
      {"GET /INDEX.CGI HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
  };
  for (const auto& c : kCases) {
    const std::string response = Serve(c.request);
    EXPECT_EQ(response.rfind(c.head_start, 0), 0u) << c.request << response;
    if (c.request.find("POST") == 0) {
      EXPECT_EQ(consumed_, c.request.size() - 3) << "the body stays unread";
    }
  }
  EXPECT_FALSE(seen);

  const std::string head = Serve("HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u);
  EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << "no body for HEAD";
}

TEST_F(FileRequestTest, EveryHeadAnswerIsTheHeadAlone) {
  const struct {
    const char* line;
    const char* status;
  } kCases[] = {
      {"HEAD /probe.cgi HTTP/1.0", "HTTP/1.0 501 Not Implemented"},
      {"HEAD /missing.html HTTP/1.0", "HTTP/1.0 404 Not Found"},
      {"HEAD /missing.html HTTP/0.9", "HTTP/0.9 404 Not Found"},
      {"HEAD /cgi-bin/probe.cgi HTTP/1.0", "HTTP/1.0 401 Unauthorized"},
      {"HEAD index.html HTTP/1.0", "HTTP/1.0 400 Bad Request"},
      {"HEAD /", "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& c : kCases) {
    const std::string response = Serve(std::string(c.line) + "\r\n\r\n");
    EXPECT_EQ(StatusLine(response), c.status) << c.line;
    EXPECT_EQ(response.find("\r\n\r\n"), response.size() - 4) << c.line << response;
  }
  EXPECT_FALSE(seen);
}

TEST(NextWord, SplitsAtBlanksInPlace) {
  const struct {
    const char* text;
    const char* word;
    const char* rest;
  } kCases[] = {
      {"GET / HTTP/1.0", "GET", "/ HTTP/1.0"},
      {"GET \t  /", "GET", "/"},
      {"GET", "GET", ""},
      {"GET ", "GET", ""},
      {" GET", "", "GET"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    std::string text = c.text;
    char* rest = NextWord(text.data());
    EXPECT_STREQ(text.c_str(), c.word) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
  }
}

// Whatever answers, a file or a directory's index, is checked against the
// directory it lives in, however the path is spelt; a subdirectory is a
// directory of its own. A missing file is refused as a present one is.
TEST_F(RequestTest, ProtectedDirectoryIndexNeedsCredentialsForEverySpelling) {
  memfs::Reset();
  memfs::Add("cgi-bin/index.html", "secret page");
  memfs::Add("cgi-bin/sub/index.html", "deeper page");
  memfs::Add("open/index.shtml", "open page");
  ASSERT_EQ(SysRegisterAuth("cgi-bin/sub", "deep:er"), 0);
  baseline_ = SysHeapInUse();  // registrations live on, as after start-up
  SysRegisterHttpRoot(memfs::kPrefix);
  // Base64 of "user:pass" (cgi-bin) and of "deep:er" (cgi-bin/sub).
  const std::string user = "Authorization: Basic dXNlcjpwYXNz\r\n";
  const std::string deep = "Authorization: Basic ZGVlcDplcg==\r\n";
  const struct {
    const char* target;
    const char* realm;  // of the challenge without credentials
  } kProtected[] = {
      {"/cgi-bin", "cgi-bin"},       {"/cgi-bin/", "cgi-bin"},   {"/cgi-bin?x", "cgi-bin"},
      {"/%63gi-bin", "cgi-bin"},     {"/./cgi-bin", "cgi-bin"},  {"//cgi-bin", "cgi-bin"},
      {"/cgi-bin/.", "cgi-bin"},     {"/cgi-bin%00x", "cgi-bin"}, {"/x/../cgi-bin", ""},
      {"/cgi-bin/index.html", "cgi-bin"}, {"/cgi-bin\\", "cgi-bin"}, {"/cgi-bin%2f", "cgi-bin"},
      {"/cgi-bin/sub", "cgi-bin/sub"}, {"/cgi-bin/sub/", "cgi-bin/sub"},
      {"/cgi-bin/missing.html", "cgi-bin"},
  };
  for (const auto& c : kProtected) {
    if (c.realm[0] == '\0') continue;  // spells another path: see below
    for (const char* method : {"GET", "HEAD", "POST"}) {
      const std::string line = std::string(method) + " " + c.target + " HTTP/1.0\r\n";
      const std::string refused = Serve(line + "\r\n");
      EXPECT_EQ(StatusLine(refused), "HTTP/1.0 401 Unauthorized") << line;
      EXPECT_NE(refused.find(std::string("realm=\"") + c.realm + "\"\r\n"), std::string::npos)
          << line << refused;
      EXPECT_EQ(refused.find("page"), std::string::npos) << line;
    }
  }
  // Each directory opens with its own credentials only.
  const struct {
    const char* target;
    const std::string& credentials;
    const char* status;
  } kCases[] = {
      {"/cgi-bin", user, "HTTP/1.0 200 Ok"},     {"/%63gi-bin?x", user, "HTTP/1.0 200 Ok"},
      {"/cgi-bin", deep, "HTTP/1.0 401 Unauthorized"},
      {"/cgi-bin/sub", user, "HTTP/1.0 401 Unauthorized"},
      {"/cgi-bin/sub", deep, "HTTP/1.0 200 Ok"},
      {"/cgi-bin/sub/", deep, "HTTP/1.0 200 Ok"},
      {"/cgi-bin/missing.html", user, "HTTP/1.0 404 Not Found"},
      {"/x/../cgi-bin", user, "HTTP/1.0 404 Not Found"},
      {"/open", user, "HTTP/1.0 200 Ok"},
  };
  for (const auto& c : kCases) {
    const std::string answer = Serve(std::string("GET ") + c.target + " HTTP/1.0\r\n" +
                                     c.credentials + "\r\n");
    EXPECT_EQ(StatusLine(answer), c.status) << c.target << " " << c.credentials;
  }
  EXPECT_EQ(StatusLine(Serve("GET /open HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 Ok");
  SysRegisterHttpRoot(nullptr);
  EXPECT_EQ(memfs::OpenFiles(), 0);
}

using RootTest = HeapTest;

TEST_F(RootTest, RegisteringTheRootCopiesReplacesAndClears) {
  http_root = nullptr;
  EXPECT_STREQ(HttpRootPrefix(http_root), "UROM:");
  char root[] = "TEST:www/";
  EXPECT_EQ(SysRegisterHttpRoot(root), 0);
  root[0] = 'X';
  EXPECT_STREQ(http_root, "TEST:www/");
  EXPECT_STREQ(HttpRootPrefix(http_root), "TEST:www/");
  EXPECT_EQ(SysRegisterHttpRoot("OTHER:"), 0);
  EXPECT_STREQ(http_root, "OTHER:");
  EXPECT_EQ(SysRegisterHttpRoot(""), 0);
  EXPECT_EQ(http_root, nullptr);
  EXPECT_EQ(SysRegisterHttpRoot("A:"), 0);
  EXPECT_EQ(SysRegisterHttpRoot(nullptr), 0);
  EXPECT_EQ(http_root, nullptr);

  SysHeapFailAfter(0);
  EXPECT_EQ(SysRegisterHttpRoot("A:"), 0);
  EXPECT_EQ(http_root, nullptr);
}

}  // namespace
