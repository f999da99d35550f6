// The PostgreSQL frontend/backend protocol, version 3, as far as this client
// speaks it: cutting the server's byte stream into messages, reading the
// fields of each kind of message, and writing the client's messages.
//
// Everything the server sends is checked: a declared length beyond the cap,
// a message cut short, an unknown type, or a field that runs past the end
// of its message is an error, never a read out of bounds, and storage grows
// only with the bytes that really arrived.
#ifndef PLATFORM_POSTGRES_WIRE_H_
#define PLATFORM_POSTGRES_WIRE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace postgres {

// The largest message this client accepts from the server.
inline constexpr std::uint32_t kMaxMessage = 64u << 20;

// One message from the server: its type byte and its body (the bytes after
// the length). The body refers to the decoder's buffer.
struct Message {
  char type = 0;
  std::string_view body;
};

// Cuts the server's byte stream into messages.
class Decoder {
 public:
  // Where up to `n` more bytes from the server are to be written; Commit
  // says how many were.
  std::span<char> Space(std::size_t n);

  // Takes in the first `n` bytes written into the last Space.
  void Commit(std::size_t n);

  // Feeds bytes (Space, copy and Commit in one).
  void Feed(std::string_view bytes);

  // The next whole message, nothing when more bytes are needed, or an error
  // for a type the protocol does not allow or a declared length beyond
  // `limit` (which is checked before the body is waited for). A message
  // returned stays valid until the next Space or Feed.
  base::Result<std::optional<Message>> Next(std::uint32_t limit = kMaxMessage);

  // The number of bytes taken in but not yet returned in a message.
  std::size_t Buffered() const { return end_ - start_; }

 private:
  std::unique_ptr<char[]> buffer_;  // not zeroed when it grows
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // first byte not yet returned
  std::size_t end_ = 0;    // end of the bytes taken in
};

// Reads the fields of a message body in order; any read past the end
// marks the reader failed, and every later read fails too.
class Fields {
 public:
  explicit Fields(std::string_view body) : rest_(body) {}

  std::optional<std::int16_t> Int16();
  std::optional<std::int32_t> Int32();
  // A NUL-ended string, without its NUL.
  std::optional<std::string_view> CString();
  // `n` bytes.
  std::optional<std::string_view> Bytes(std::size_t n);
  // What is left.
  std::string_view Rest() const { return rest_; }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The fields of an ErrorResponse or NoticeResponse that the messages show.
struct ServerError {
  std::string severity;   // localised (S), e.g. "ERROR", "FATAL" or "SCHWERWIEGEND"
  std::string severityV;  // never localised (V), as servers since 9.6 send it; may be empty
  std::string code;       // SQLSTATE (C), e.g. "28P01"
  std::string message;    // primary message (M)
  std::string detail;     // D
  std::string hint;       // H
  std::string position;   // P, or the internal position p
};

// The fields of an ErrorResponse or NoticeResponse body.
base::Result<ServerError> ParseServerError(std::string_view body);

// True when the error ends the session (FATAL or PANIC): told by V, which no
// lc_messages setting translates, and by S only from a server that sends no V.
bool EndsSession(const ServerError& e);

// The error in libpq's terse form, as query errors are shown:
// "ERROR:  relation "x" does not exist at character 15".
std::string TerseText(const ServerError& e);

// The error in libpq's default form, as login errors are shown: the terse
// line, then "DETAIL:  ..." and "HINT:  ..." lines.
std::string DefaultText(const ServerError& e);

// One column of a RowDescription.
struct Column {
  std::string name;
};

// The columns of a RowDescription body; only text results are accepted.
base::Result<std::vector<Column>> ParseRowDescription(std::string_view body);

// One value of a DataRow: where it lies in the body, or a NULL.
struct Cell {
  std::uint32_t offset = 0;
  std::int32_t length = -1;  // -1: NULL
};

// Appends the `columns` cells of a DataRow body to `cells`, their offsets
// counted from `base`, the place of the body in the rows' storage.
base::Error ParseDataRow(std::string_view body, std::size_t columns, std::size_t base,
                         std::vector<Cell>& cells);

// A ParameterStatus body: the setting's name and value.
base::Result<std::pair<std::string_view, std::string_view>> ParseParameterStatus(
    std::string_view body);

// Writes the client's messages into one buffer, to be sent in one write.
class Writer {
 public:
  // A StartupMessage for protocol 3.0 with the given name/value pairs.
  void Startup(std::span<const std::pair<std::string_view, std::string_view>> params);
  // A PasswordMessage holding `password` (cleartext or the MD5 form).
  void Password(std::string_view password);
  // A SASLInitialResponse.
  void SaslInitial(std::string_view mechanism, std::string_view data);
  // A SASLResponse.
  void SaslResponse(std::string_view data);
  // Parse of the unnamed statement, with no declared parameter types.
  void Parse(std::string_view query);
  // Bind of the unnamed portal to the unnamed statement: text parameters, text results.
  void Bind(std::span<const std::string_view> args);
  // Describe of the unnamed portal.
  void DescribePortal();
  // Execute of the unnamed portal, all rows.
  void Execute();
  // Sync.
  void Sync();
  // A simple Query.
  void Query(std::string_view sql);
  // Terminate.
  void Terminate();

  const std::string& bytes() const { return out_; }
  void Clear() { out_.clear(); }

 private:
  // Starts a message of `type` (0: none, as for the startup message) and
  // returns where its length goes.
  std::size_t Begin(char type);
  // Fills in the length of the message begun at `at`.
  void End(std::size_t at);
  void Int16(std::int16_t v);
  void Int32(std::int32_t v);
  void CString(std::string_view s);

  std::string out_;
};

// True for the message types a server may send.
bool KnownType(char type);

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_WIRE_H_
