/*
 * Checks the list of directory and credential pairs, and the decision whether a request may pass
 * it. Tests register pairs, then either search the list directly or send a url and an
 * authorization text through Check, where 0 lets the request pass and -1 refuses it. The list is a
 * global whose entries live on the test heap, so the fixture has to empty it before that heap goes
 * away.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/auth.h"
#include "support/heap_guard.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

// Each test starts from an empty list on a fresh heap and clears the list
// again, so the leak check also covers SysClearAuth.
class AuthTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    authList = nullptr;  // entries of an earlier test went with its heap
  }
  void TearDown() override {
    SysClearAuth();
    EXPECT_EQ(authList, nullptr);
    HeapTest::TearDown();
  }

  // Runs the check on a request built from heap copies, as the reader makes
  // them; returns the result, the url and auth texts afterwards.
  struct Checked {
    int result;
    std::string url;
    std::string auth;
  };
  // A null auth stands for a request without credentials; url must not be null, because Copy
  // measures it.
  Checked Check(const char* url, const char* auth) {
    HttpRequest req{};
    req.url = Copy(url);
    req.auth = auth != nullptr ? Copy(auth) : nullptr;
    // Braced initializers run from left to right, so the validation has finished before the url
    // and auth texts are read. With another order the caller could see the texts as they were
    // before the check.
    Checked checked{SysHttpAuthValidate(&req), req.url, req.auth != nullptr ? req.auth : ""};
    SysHeapFree(req.url);
    if (req.auth != nullptr) SysHeapFree(req.auth);
    return checked;
  }

  static char* Copy(const char* text) {
    auto* copy = static_cast<char*>(SysHeapAlloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
  }
};

TEST_F(AuthTest, RegistersNewestFirstAndLooksUpExactly) {
  ASSERT_EQ(SysRegisterAuth("cgi-bin", "user:pass"), 0);
  ASSERT_EQ(SysRegisterAuth("private", "boss:secret"), 0);
  ASSERT_NE(authList, nullptr);
  EXPECT_STREQ(authList->directory, "private");
  EXPECT_STREQ(authList->next->directory, "cgi-bin");

  // A null argument matches any entry, so two nulls give the head of the list. With only
  // "user:pass" given, the newer "private" entry is passed over.
  EXPECT_EQ(SysHttpAuthLookup(nullptr, nullptr), authList);
  EXPECT_EQ(SysHttpAuthLookup("cgi-bin", nullptr), authList->next);
  EXPECT_EQ(SysHttpAuthLookup(nullptr, "user:pass"), authList->next);
  EXPECT_EQ(SysHttpAuthLookup("cgi-bin", "user:pass"), authList->next);
  // Both texts exist in the list, but on different entries; one entry has to match both.
  EXPECT_EQ(SysHttpAuthLookup("cgi-bin", "boss:secret"), nullptr);
  EXPECT_EQ(SysHttpAuthLookup("CGI-BIN", nullptr), nullptr);
  EXPECT_EQ(SysHttpAuthLookup("cgi", nullptr), nullptr);
  EXPECT_EQ(SysHttpAuthLookup(nullptr, "user:pas"), nullptr);
}

TEST_F(AuthTest, RegistrationCopiesBothTexts) {
  char directory[] = "cgi-bin";
  char credentials[] = "user:pass";
  ASSERT_EQ(SysRegisterAuth(directory, credentials), 0);
  // If the entry pointed at the caller's arrays, this change would make the lookup below fail.
  directory[0] = credentials[0] = 'X';
  EXPECT_NE(SysHttpAuthLookup("cgi-bin", "user:pass"), nullptr);
}

TEST_F(AuthTest, RegistrationOutOfMemoryLeavesNothingBehind) {
  ASSERT_EQ(SysRegisterAuth("old", "a:b"), 0);
  AuthEntry* const head = authList;
  // Taken after "old" is registered, so its blocks count as in use and only remains of the failed
  // calls would show.
  const std::size_t in_use = SysHeapInUse();
  for (long successes : {0, 1, 2}) {  // entry, directory copy, credentials copy
    SysHeapFailAfter(successes);
    EXPECT_EQ(SysRegisterAuth("cgi-bin", "user:pass"), -1) << successes;
    // A limit of -1 lets allocations succeed again.
    SysHeapFailAfter(-1);
    EXPECT_EQ(authList, head) << successes;
    EXPECT_EQ(SysHeapInUse(), in_use) << successes;
  }
}

// The directory of a path is the text before its last slash, and it must equal the entry exactly.
// "cgi-bin/x" gives "cgi-bin" and is refused, "cgi-bin/sub/x" gives "cgi-bin/sub" and passes, and
// "cgi-bin" alone has no slash, so it counts as a top level name.
TEST_F(AuthTest, ProtectsOnlyPathsDirectlyInsideTheDirectory) {
  ASSERT_EQ(SysRegisterAuth("cgi-bin", "user:pass"), 0);
  const struct {
    const char* url;
    int result;
  } kCases[] = {
      {"index.html", 0}, {"wheel.cgi", 0},    {"", 0},
      {"cgi-bin", 0},    {"cgi-bin/sub/x", 0}, {"CGI-BIN/x", 0},
      {"cgi-bin/x", -1}, {"cgi-bin/", -1},    {"cgi-bin/wheel.cgi", -1},
  };
  for (const auto& c : kCases) {
    const Checked checked = Check(c.url, nullptr);
    EXPECT_EQ(checked.result, c.result) << c.url;
    EXPECT_EQ(checked.url, c.url) << "the path is restored";
  }
}

// The entry "." stands for paths without a slash, the empty path included.
TEST_F(AuthTest, TopLevelEntryProtectsTopLevelOnly) {
  ASSERT_EQ(SysRegisterAuth(".", "user:pass"), 0);
  EXPECT_EQ(Check("index.html", nullptr).result, -1);
  EXPECT_EQ(Check("", nullptr).result, -1);
  EXPECT_EQ(Check("dir/index.html", nullptr).result, 0);
}

TEST_F(AuthTest, AcceptsOnlyBasicWithMatchingCredentials) {
  ASSERT_EQ(SysRegisterAuth("cgi-bin", "user:pass"), 0);
  const struct {
    const char* auth;
    int result;
  } kCases[] = {
      {"Basic dXNlcjpwYXNz", 0},                // user:pass
      {"Basic    dXNlcjpwYXNz", 0},             // more blanks before the text
      {"Basic dXNl\r\ncjpw YXNz==", 0},         // line breaks, blanks, pads
      {"basic dXNlcjpwYXNz", -1},               // the scheme word is exact
      {"BASIC dXNlcjpwYXNz", -1},
      {"Basic\tdXNlcjpwYXNz", -1},
      {"Digest dXNlcjpwYXNz", -1},
      {"Basic", -1},
      {"Basic ", -1},
      {"Basic dXNlcjpwYXNzd29yZA==", -1},       // user:password
      {"Basic dXNlcjpwYXN", -1},                // user:pas
      {"Basic VVNFUjpQQVNT", -1},               // USER:PASS
      {"Basic dXNlcjpwYXNzAHg=", 0},            // user:pass, NUL, x: compared up to the NUL
      {"dXNlcjpwYXNz", -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Check("cgi-bin/x.cgi", c.auth).result, c.result) << c.auth;
  }
  // Four encoded characters give at most three bytes, so the decoded text fits where it stood:
  // here 12 characters shrink to 9, behind the untouched scheme word.
  EXPECT_EQ(Check("cgi-bin/x.cgi", "Basic dXNlcjpwYXNz").auth, "Basic user:pass")
      << "the credentials are decoded in place";
}

// The newest "cgi-bin" entry holds "other:secret". The first check passes only if the search goes
// on to the older entry, so directory and credentials must be looked up as a pair.
TEST_F(AuthTest, EachCredentialRegisteredForADirectoryOpensIt) {
  ASSERT_EQ(SysRegisterAuth("cgi-bin", "user:pass"), 0);
  ASSERT_EQ(SysRegisterAuth("cgi-bin", "other:secret"), 0);
  ASSERT_EQ(SysRegisterAuth("private", "user:password"), 0);
  EXPECT_EQ(Check("cgi-bin/x", "Basic dXNlcjpwYXNz").result, 0);
  EXPECT_EQ(Check("cgi-bin/x", "Basic b3RoZXI6c2VjcmV0").result, 0);
  EXPECT_EQ(Check("cgi-bin/x", "Basic dXNlcjpwYXNzd29yZA==").result, -1)
      << "credentials of another directory do not open this one";
}

}  // namespace
