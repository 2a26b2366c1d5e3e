// The firmware's built-in files (content/) and the answers they are served
// with, for every test that fetches them.
#pragma once

#include <string>

struct BuiltInEntry {
  const char* target;  // what a client asks for
  const char* file;    // under content/
  const char* type;
};
inline constexpr BuiltInEntry kBuiltInFiles[] = {
    {"/", "index.html", "text/html"},
    {"/index.html", "index.html", "text/html"},
    {"/enlogo.gif", "enlogo.gif", "image/gif"},
    {"/entail.gif", "entail.gif", "image/gif"},
};

// The bytes of content/NAME ("" when there is none).
std::string BuiltInFile(const std::string& name);
// The whole answer to a GET of `entry`'s target.
std::string BuiltInAnswer(const BuiltInEntry& entry);
// The whole answer to "GET /".
std::string StartPageAnswer();
