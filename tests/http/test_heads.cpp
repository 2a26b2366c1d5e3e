/*
 * Checks the exact bytes of response heads and error pages, and the decimal writer for unsigned
 * numbers. Each case writes to a memory stream and compares the complete text, so a changed header
 * order or line end shows up at once. Error responses are built from the request's version, method
 * and url, which is why the tests set these fields one by one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "http/httpd.h"
#include "support/mem_stream.h"

namespace {

// The status text appears twice, as title and as body.
std::string Page(const std::string& code_and_reason) {
  return "<HTML><HEAD><TITLE>" + code_and_reason + "</TITLE></HEAD><BODY>" + code_and_reason +
         "</BODY></HTML>";
}

// The method stays 0, so the page follows the head; HEAD is tested with a request of its own. The
// url is a writable pointer because the 401 case needs one.
std::string ErrorResponse(int version, char* url, int code) {
  MemStream stream;
  HttpRequest req{};
  req.version = version;
  req.url = url;
  SysHttpSendError(stream.file(), &req, code);
  return stream.output();
}

// The version is stored as tens and units: 11 reads as 1.1 and 9 as 0.9. Only 0 is replaced, by
// 1.0.
TEST(HeaderTop, StatusLineFromVersionAndServerLine) {
  const struct {
    int version;
    const char* expected;
  } kCases[] = {
      {10, "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\n"},
      {9, "HTTP/0.9 200 Ok\r\nServer: TORVA 4.2.1\r\n"},
      // 0: the request line was not understood; no client reads HTTP/0.0.
      {0, "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\n"},
      // Versions the reader never sets still read as tens and units.
      {11, "HTTP/1.1 200 Ok\r\nServer: TORVA 4.2.1\r\n"},
      {20, "HTTP/2.0 200 Ok\r\nServer: TORVA 4.2.1\r\n"},
  };
  for (const auto& c : kCases) {
    MemStream stream;
    HttpRequest req{};
    req.version = c.version;
    SysHttpSendHeaderTop(stream.file(), &req, 200, "Ok");
    EXPECT_EQ(stream.output(), c.expected);
  }
}

// A null type and a length of -1 each drop their line. Zero is a real length and is written.
TEST(HeaderBot, OptionalTypeAndLengthThenConnectionClose) {
  const struct {
    const char* type;
    long length;
    const char* expected;
  } kCases[] = {
      {nullptr, -1, "Connection: close\r\n\r\n"},
      {"text/html", -1, "Content-Type: text/html\r\nConnection: close\r\n\r\n"},
      {nullptr, 0, "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"image/gif", 1490,
       "Content-Type: image/gif\r\nContent-Length: 1490\r\nConnection: close\r\n\r\n"},
      {"text/plain", 2147483647,
       "Content-Type: text/plain\r\nContent-Length: 2147483647\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    MemStream stream;
    SysHttpSendHeaderBot(stream.file(), c.type, c.length);
    EXPECT_EQ(stream.output(), c.expected);
  }
}

// A suffix of '\0' means no suffix: the output is "0" alone, without a zero byte behind it. The
// prefix is an optional last argument.
TEST(WriteDecimal, EveryWidthOfUnsignedLongAndTheSuffix) {
  const struct {
    unsigned long value;
    char suffix;
    std::string expected;
  } kCases[] = {
      {0, '\0', "0"},
      {9, '.', "9."},
      {10, ' ', "10 "},
      {4294967295UL, ']', "4294967295]"},
      // The buffer is sized by the type: 20 digits where long has 64 bits.
      {std::numeric_limits<unsigned long>::max(), ']',
       std::to_string(std::numeric_limits<unsigned long>::max()) + "]"},
  };
  for (const auto& c : kCases) {
    MemStream stream;
    WriteDecimal(stream.file(), c.value, c.suffix);
    EXPECT_EQ(stream.output(), c.expected);
    MemStream tagged;
    WriteDecimal(tagged.file(), c.value, c.suffix, '[');
    EXPECT_EQ(tagged.output(), "[" + c.expected) << "with a prefix";
  }
}

TEST(WriteDecimal, AgreesWithTheLibraryAcrossTheRange) {
  // Every value up to 2^17, then steps across 32 bits (both sides of every
  // power of ten among them) and past them.
  std::vector<unsigned long> values;
  for (unsigned long v = 0; v <= (1UL << 17); ++v) values.push_back(v);
  // The bound stays one step below the 32-bit maximum, so adding the step cannot wrap where
  // unsigned long has 32 bits; a wrap would keep the loop running.
  for (unsigned long v = 1UL << 17; v < 0xFFFFFFFFUL - 99991UL; v += 99991UL) values.push_back(v);
  // The digit count changes at each power of ten, as from 999 to 1000. With 32 bits the last
  // multiplication wraps to 1410065408, which is still above the bound, so the loop ends there as
  // well.
  for (unsigned long p = 10; p <= 1000000000UL; p *= 10)
    for (unsigned long v : {p - 1, p, p + 1}) values.push_back(v);
  for (unsigned long below = 0; below <= 100; ++below) values.push_back(0xFFFFFFFFUL - below);
  // With a 64-bit long this is a number of 19 digits, far past the 32-bit values above.
  values.push_back(std::numeric_limits<unsigned long>::max() / 3);
  MemStream stream;
  std::string expected;
  for (unsigned long v : values) {
    // The comma keeps neighbouring numbers apart; without it a digit lost from one and added to
    // the next could go unnoticed.
    WriteDecimal(stream.file(), v, ',');
    expected += std::to_string(v) + ",";
  }
  EXPECT_EQ(stream.output(), expected);
}

TEST(SendError, CompleteResponseWithoutTrailingLineEnd) {
  char url[] = "missing.html";
  EXPECT_EQ(ErrorResponse(10, url, 404),
            "HTTP/1.0 404 Not Found\r\n"
            "Server: TORVA 4.2.1\r\n"
            "Content-Type: text/html\r\n"
            "Connection: close\r\n"
            "\r\n" +
                Page("404 Not Found"));
}

// A code without a reason of its own is still sent, with the word "Error", as 403 and 200 show.
TEST(SendError, ReasonTable) {
  const struct {
    int code;
    const char* reason;
  } kCases[] = {
      {400, "Bad Request"}, {404, "Not Found"}, {500, "Internal Error"},
      {501, "Not Implemented"}, {403, "Error"}, {200, "Error"},
  };
  for (const auto& c : kCases) {
    // A fresh writable array for each row, since the function takes a non-const path.
    char url[] = "x";
    const std::string status = std::to_string(c.code) + " " + c.reason;
    EXPECT_EQ(ErrorResponse(10, url, c.code),
              "HTTP/1.0 " + status +
                  "\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\nConnection: "
                  "close\r\n\r\n" +
                  Page(status));
  }
}

TEST(SendError, BeforeTheVersionIsKnownTheStatusLineSaysHttp10) {
  // The url is null here, as it may be when the request line could not be read, so an error other
  // than 401 must do without it.
  EXPECT_EQ(ErrorResponse(0, nullptr, 501),
            "HTTP/1.0 501 Not Implemented\r\nServer: TORVA 4.2.1\r\nContent-Type: "
            "text/html\r\nConnection: close\r\n\r\n" +
                Page("501 Not Implemented"));
}

// Each expected text stops at the blank line. The 401 keeps its WWW-Authenticate line, so a client
// learns the realm from a HEAD request too.
TEST(SendError, HeadGetsTheHeadAlone) {
  const struct {
    int code;
    const char* head;
  } kCases[] = {
      {401,
       "HTTP/1.0 401 Unauthorized\r\nServer: TORVA 4.2.1\r\nWWW-Authenticate: Basic "
       "realm=\"cgi-bin\"\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"},
      {404,
       "HTTP/1.0 404 Not Found\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\n"
       "Connection: close\r\n\r\n"},
      {501,
       "HTTP/1.0 501 Not Implemented\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    MemStream stream;
    HttpRequest req{};
    req.method = kMethodHead;
    req.version = 10;
    char url[] = "cgi-bin/wheel.cgi";
    req.url = url;
    SysHttpSendError(stream.file(), &req, c.code);
    EXPECT_EQ(stream.output(), c.head) << c.code;
  }
}

// The realm is the text before the last slash: "a/b/c.html" gives "a/b" and "dir/" gives "dir". A
// path without a slash, or an empty one, gives ".", the same name under which top level files are
// registered for protection.
TEST(SendError, UnauthorizedNamesTheDirectoryAsRealm) {
  const struct {
    const char* url;
    const char* realm;
  } kCases[] = {
      {"cgi-bin/wheel.cgi", "cgi-bin"}, {"a/b/c.html", "a/b"}, {"dir/", "dir"},
      {"index.html", "."},              {"", "."},
  };
  for (const auto& c : kCases) {
    // A writable copy, so the url after the call can be compared with the untouched literal.
    std::string url = c.url;
    EXPECT_EQ(ErrorResponse(10, url.data(), 401),
              std::string("HTTP/1.0 401 Unauthorized\r\n"
                          "Server: TORVA 4.2.1\r\n"
                          "WWW-Authenticate: Basic realm=\"") +
                  c.realm +
                  "\"\r\n"
                  "Content-Type: text/html\r\n"
                  "Connection: close\r\n"
                  "\r\n" +
                  Page("401 Unauthorized"))
        << c.url;
    EXPECT_EQ(url, c.url) << "the path is restored";
  }
}

}  // namespace
