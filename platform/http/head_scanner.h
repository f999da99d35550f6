// Checks the raw bytes of a request head against the strict HTTP/1.1 grammar
// (RFC 9112) while they arrive, and finds where the head ends. It rejects what
// a lenient parser would let through and a proxy might read differently: bare
// CR or LF, folded lines, white space before a field's colon, control
// characters, non-ASCII bytes in the target.
#ifndef PLATFORM_HTTP_HEAD_SCANNER_H_
#define PLATFORM_HTTP_HEAD_SCANNER_H_

#include <cstddef>
#include <string_view>

namespace http {

// What the bytes seen so far amount to.
struct HeadScan {
  enum class Result { kNeedMore, kComplete, kInvalid };
  Result result = Result::kNeedMore;
  std::size_t length = 0;  // kComplete: bytes of the head, its final empty line included
  int status = 0;          // kInvalid: 400, 431 (too large) or 505 (unsupported version)
};

// The number of bytes of empty lines (CRLF pairs) at the start of `data`,
// which a server ignores before a request line.
std::size_t LeadingEmptyLines(std::string_view data);

// Scans one head at a time; each call looks only at the lines it has not seen.
class HeadScanner {
 public:
  // A head longer than max_bytes, or with more than max_fields field lines,
  // is refused with 431.
  HeadScanner(std::size_t max_bytes, std::size_t max_fields)
      : max_bytes_(max_bytes), max_fields_(max_fields) {}

  // Looks at the head that starts at data[0]; `data` keeps what earlier calls
  // saw and may have grown since.
  HeadScan Scan(std::string_view data);

  // Forgets the current head, for the next request.
  void Reset() {
    next_line_ = 0;
    fields_ = 0;
  }

 private:
  std::size_t max_bytes_;
  std::size_t max_fields_;
  std::size_t next_line_ = 0;  // offset of the first line not yet checked
  std::size_t fields_ = 0;     // field lines checked so far
};

}  // namespace http

#endif  // PLATFORM_HTTP_HEAD_SCANNER_H_
