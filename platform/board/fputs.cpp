// fputs for the board's C library, in place of its own, which puts every
// byte through the stream's character macro. Into a fully buffered stream
// set up for writing (a socket's, standard output) the string is copied in
// one pass that looks for its end as it goes, as far as the buffer's room;
// a full buffer's flush, line and unbuffered streams take the character
// macro, as before. Before the first byte a stream is set up as the
// library does it (its __sinit and __swsetup_r).
#include <cstdio>

extern "C" {

int __swsetup_r(_reent*, FILE*);

int _fputs_r(_reent* reent, const char* text, FILE* stream) {
  _REENT_SMALL_CHECK_INIT(reent);
  // A stream not set up for writing: the standard streams' stand-ins
  // before their start-up (never set up themselves) and streams not yet
  // written to.
  if ((stream->_flags & __SWR) == 0 || stream->_bf._base == nullptr) {
    if (stream == reinterpret_cast<FILE*>(const_cast<__sFILE_fake*>(&__sf_fake_stdin))) {
      stream = reent->_stdin;
    } else if (stream == reinterpret_cast<FILE*>(const_cast<__sFILE_fake*>(&__sf_fake_stdout))) {
      stream = reent->_stdout;
    } else if (stream == reinterpret_cast<FILE*>(const_cast<__sFILE_fake*>(&__sf_fake_stderr))) {
      stream = reent->_stderr;
    }
    if (((stream->_flags & __SWR) == 0 || stream->_bf._base == nullptr) &&
        __swsetup_r(reent, stream) != 0) {
      return EOF;
    }
  }
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (;;) {
    if ((stream->_flags & (__SWR | __SLBF | __SNBF)) == __SWR && stream->_w > 0) {
      unsigned char* to = stream->_p;
      unsigned char* const end = to + stream->_w;
      unsigned c;
      do {
        c = *s++;
        if (c == 0) break;
        *to++ = static_cast<unsigned char>(c);
      } while (to != end);
      stream->_w -= static_cast<int>(to - stream->_p);
      stream->_p = to;
      if (c == 0) return 0;
    }
    const int next = *s;
    if (next == 0) return 0;
    ++s;
    if (__sputc_r(reent, next, stream) == EOF) return EOF;
  }
}

int fputs(const char* text, FILE* stream) { return _fputs_r(_REENT, text, stream); }

}  // extern "C"
