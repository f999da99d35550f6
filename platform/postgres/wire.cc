#include "platform/postgres/wire.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace postgres {
namespace {

std::uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

std::uint16_t Be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

base::Error Malformed(char type, std::string_view what) {
  std::string text = "sql: malformed message from the server (type '";
  text.push_back(type);
  text += "'): ";
  text += what;
  return base::Error(std::move(text));
}

}  // namespace

bool KnownType(char type) {
  static constexpr std::string_view kTypes = "RSKZTDCENI123nstAvGHWdcV";
  return type != 0 && kTypes.find(type) != std::string_view::npos;
}

std::span<char> Decoder::Space(std::size_t n) {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0 && (start_ >= capacity_ / 2 || end_ + n > capacity_)) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (capacity_ < end_ + n) {
    // start_ is 0 here. Only the bytes taken in move; the new room is left
    // as it is, for the socket to write over.
    const std::size_t grown = std::max(end_ + n, capacity_ * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  return {buffer_.get() + end_, n};
}

void Decoder::Commit(std::size_t n) { end_ += n; }

void Decoder::Feed(std::string_view bytes) {
  std::span<char> space = Space(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

base::Result<std::optional<Message>> Decoder::Next(std::uint32_t limit) {
  if (Buffered() < 1) return {std::nullopt, {}};
  const char type = buffer_[start_];
  if (!KnownType(type)) {
    const auto byte = static_cast<unsigned char>(type);
    return {std::nullopt,
            base::Error("sql: unknown message type " + std::to_string(byte) + " from the server")};
  }
  if (Buffered() < 5) return {std::nullopt, {}};
  const std::uint32_t length = Be32(buffer_.get() + start_ + 1);
  if (length < 4) return {std::nullopt, Malformed(type, "length below 4")};
  if (length > limit) {
    return {std::nullopt, Malformed(type, "declared length " + std::to_string(length) +
                                              " is beyond the limit of " + std::to_string(limit))};
  }
  if (Buffered() < std::size_t{length} + 1) return {std::nullopt, {}};
  Message m{type, std::string_view(buffer_.get() + start_ + 5, length - 4)};
  start_ += std::size_t{length} + 1;
  return {m, {}};
}

std::optional<std::int16_t> Fields::Int16() {
  const auto bytes = Bytes(2);
  if (!bytes) return std::nullopt;
  return static_cast<std::int16_t>(Be16(bytes->data()));
}

std::optional<std::int32_t> Fields::Int32() {
  const auto bytes = Bytes(4);
  if (!bytes) return std::nullopt;
  return static_cast<std::int32_t>(Be32(bytes->data()));
}

std::optional<std::string_view> Fields::CString() {
  const std::size_t nul = rest_.find('\0');
  if (nul == std::string_view::npos) {
    rest_ = {};
    return std::nullopt;
  }
  const std::string_view s = rest_.substr(0, nul);
  rest_.remove_prefix(nul + 1);
  return s;
}

std::optional<std::string_view> Fields::Bytes(std::size_t n) {
  if (rest_.size() < n) {
    rest_ = {};
    return std::nullopt;
  }
  const std::string_view s = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return s;
}

base::Result<ServerError> ParseServerError(std::string_view body) {
  ServerError e;
  Fields f(body);
  while (true) {
    const auto code = f.Bytes(1);
    if (!code) return {{}, Malformed('E', "error fields not ended")};
    if ((*code)[0] == '\0') break;
    const auto value = f.CString();
    if (!value) return {{}, Malformed('E', "error field runs past the message")};
    switch ((*code)[0]) {
      case 'S':
        e.severity = *value;
        break;
      case 'V':
        e.severityV = *value;
        break;
      case 'C':
        e.code = *value;
        break;
      case 'M':
        e.message = *value;
        break;
      case 'D':
        e.detail = *value;
        break;
      case 'H':
        e.hint = *value;
        break;
      case 'P':
      case 'p':
        e.position = *value;
        break;
      default:
        break;
    }
  }
  if (!f.AtEnd()) return {{}, Malformed('E', "bytes after the error fields")};
  if (e.severity.empty()) e.severity = "ERROR";
  return {std::move(e), {}};
}

bool EndsSession(const ServerError& e) {
  const std::string& severity = e.severityV.empty() ? e.severity : e.severityV;
  return severity == "FATAL" || severity == "PANIC";
}

std::string TerseText(const ServerError& e) {
  std::string text = e.severity + ":  " + e.message;
  if (!e.position.empty()) text += " at character " + e.position;
  return text;
}

std::string DefaultText(const ServerError& e) {
  std::string text = TerseText(e);
  if (!e.detail.empty()) text += "\nDETAIL:  " + e.detail;
  if (!e.hint.empty()) text += "\nHINT:  " + e.hint;
  return text;
}

base::Result<std::vector<Column>> ParseRowDescription(std::string_view body) {
  Fields f(body);
  const auto count = f.Int16();
  if (!count || *count < 0) return {{}, Malformed('T', "bad column count")};
  std::vector<Column> columns;
  // Each column takes at least 19 bytes, so a count the body cannot hold
  // allocates nothing.
  if (static_cast<std::size_t>(*count) > body.size() / 19) {
    return {{}, Malformed('T', "more columns than the message holds")};
  }
  columns.reserve(static_cast<std::size_t>(*count));
  for (int i = 0; i < *count; ++i) {
    const auto name = f.CString();
    const auto rest = f.Bytes(16);  // table oid, column number, type oid, size, modifier
    const auto format = f.Int16();
    if (!name || !rest || !format) return {{}, Malformed('T', "column runs past the message")};
    if (*format != 0) return {{}, Malformed('T', "a column is not in text format")};
    columns.push_back({std::string(*name)});
  }
  if (!f.AtEnd()) return {{}, Malformed('T', "bytes after the columns")};
  return {std::move(columns), {}};
}

base::Error ParseDataRow(std::string_view body, std::size_t columns, std::size_t base,
                         std::vector<Cell>& cells) {
  const std::size_t size = body.size();
  const char* p = body.data();
  const auto count = size < 2 ? -1 : static_cast<std::int16_t>(Be16(p));
  if (count < 0 || static_cast<std::size_t>(count) != columns) {
    return Malformed('D', "column count differs from the row description");
  }
  if (base + size > std::numeric_limits<std::uint32_t>::max()) {
    return base::Error("sql: result too large");
  }
  std::size_t pos = 2;
  for (std::size_t i = 0; i < columns; ++i) {
    if (size - pos < 4) return Malformed('D', "value runs past the message");
    const auto length = static_cast<std::int32_t>(Be32(p + pos));
    pos += 4;
    Cell cell;
    if (length >= 0) {
      if (size - pos < static_cast<std::size_t>(length)) {
        return Malformed('D', "value runs past the message");
      }
      cell = Cell{static_cast<std::uint32_t>(base + pos), length};
      pos += static_cast<std::size_t>(length);
    } else if (length != -1) {
      return Malformed('D', "negative value length");
    }
    cells.push_back(cell);
  }
  if (pos != size) return Malformed('D', "bytes after the values");
  return {};
}

base::Result<std::pair<std::string_view, std::string_view>> ParseParameterStatus(
    std::string_view body) {
  Fields f(body);
  const auto name = f.CString();
  const auto value = f.CString();
  if (!name || !value || !f.AtEnd()) return {{}, Malformed('S', "bad parameter status")};
  return {{*name, *value}, {}};
}

std::size_t Writer::Begin(char type) {
  if (type != 0) out_.push_back(type);
  const std::size_t at = out_.size();
  out_.append(4, '\0');
  return at;
}

void Writer::End(std::size_t at) {
  const auto length = static_cast<std::uint32_t>(out_.size() - at);
  out_[at] = static_cast<char>(length >> 24);
  out_[at + 1] = static_cast<char>(length >> 16);
  out_[at + 2] = static_cast<char>(length >> 8);
  out_[at + 3] = static_cast<char>(length);
}

void Writer::Int16(std::int16_t v) {
  out_.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
  out_.push_back(static_cast<char>(v));
}

void Writer::Int32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(u >> shift));
}

void Writer::CString(std::string_view s) {
  out_.append(s);
  out_.push_back('\0');
}

void Writer::Startup(std::span<const std::pair<std::string_view, std::string_view>> params) {
  const std::size_t at = Begin(0);
  Int32(196608);  // 3.0
  for (const auto& [name, value] : params) {
    CString(name);
    CString(value);
  }
  out_.push_back('\0');
  End(at);
}

void Writer::Password(std::string_view password) {
  const std::size_t at = Begin('p');
  CString(password);
  End(at);
}

void Writer::SaslInitial(std::string_view mechanism, std::string_view data) {
  const std::size_t at = Begin('p');
  CString(mechanism);
  Int32(static_cast<std::int32_t>(data.size()));
  out_.append(data);
  End(at);
}

void Writer::SaslResponse(std::string_view data) {
  const std::size_t at = Begin('p');
  out_.append(data);
  End(at);
}

void Writer::Parse(std::string_view query) {
  const std::size_t at = Begin('P');
  CString("");
  CString(query);
  Int16(0);
  End(at);
}

void Writer::Bind(std::span<const std::string_view> args) {
  const std::size_t at = Begin('B');
  CString("");
  CString("");
  Int16(0);  // every parameter in text
  Int16(static_cast<std::int16_t>(args.size()));
  for (const std::string_view arg : args) {
    Int32(static_cast<std::int32_t>(arg.size()));
    out_.append(arg);
  }
  Int16(0);  // every result in text
  End(at);
}

void Writer::DescribePortal() {
  const std::size_t at = Begin('D');
  out_.push_back('P');
  CString("");
  End(at);
}

void Writer::Execute() {
  const std::size_t at = Begin('E');
  CString("");
  Int32(0);
  End(at);
}

void Writer::Sync() { End(Begin('S')); }

void Writer::Query(std::string_view sql) {
  const std::size_t at = Begin('Q');
  CString(sql);
  End(at);
}

void Writer::Terminate() { End(Begin('X')); }

}  // namespace postgres
