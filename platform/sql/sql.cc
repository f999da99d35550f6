#include "platform/sql/sql.h"

#include <charconv>
#include <mutex>

#include "platform/sql/driver.h"
#include "platform/sql/parse.h"

namespace sql {
namespace {

base::Error ErrDatabaseClosed() { return base::Error("sql: database is closed"); }
base::Error ErrStatementClosed() { return base::Error("sql: statement is closed"); }

// The value as it may appear inside an error message: at most 64 bytes, with
// quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view value) {
  constexpr std::size_t kMaxShown = 64;
  std::string out = "\"";
  for (const char c : value.substr(0, kMaxShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  if (value.size() > kMaxShown) out += "...";
  out.push_back('"');
  return out;
}

// The kind of value a destination holds, as scan errors name it.
const char* KindOf(const Dest& dest) {
  if (std::holds_alternative<std::int64_t*>(dest)) return "int64";
  if (std::holds_alternative<base::Time*>(dest)) return "time";
  return "string";
}

// The value of the common form if `common` reads it, else of the general
// reader `any`; false when neither does.
template <typename T>
bool StoreParsed(std::optional<T> common, base::Result<T> (*any)(std::string_view),
                 std::string_view value, T& target) {
  if (common) {
    target = *common;
    return true;
  }
  auto [parsed, err] = any(value);
  if (err) return false;
  target = parsed;
  return true;
}

// Stores the text of one column into one destination; false when the text
// does not convert (WhyNot then tells why). The common forms are read
// without making an Error.
bool Store(std::string_view value, std::int64_t& target) {
  return StoreParsed(ParseShortInt64(value), ParseInt64, value, target);
}

bool Store(std::string_view value, std::string& target) {
  target.assign(value);
  return true;
}

bool Store(std::string_view value, base::HTML& target) {
  target.text.assign(value);
  return true;
}

bool Store(std::string_view value, base::Time& target) {
  return StoreParsed(ParseCommonTimestamp(value), ParseTimestampInAnyForm, value, target);
}

// Why `value` does not convert to what `dest` holds.
base::Error WhyNot(std::string_view value, const Dest& dest) {
  if (std::holds_alternative<std::int64_t*>(dest)) return ParseInt64(value).err;
  if (std::holds_alternative<base::Time*>(dest)) return ParseTimestamp(value).err;
  return {};
}

// The error of column `column`, which failed for the reason `what`.
[[gnu::noinline, gnu::cold]] base::Error ScanError(const driver::Rows& rows, int column,
                                                   const std::string& what) {
  return base::Error("sql: Scan error on column index " + std::to_string(column) + ", name " +
                     Quote(rows.ColumnName(column)) + ": " + what);
}

// The error of a NULL in column `column`.
[[gnu::noinline, gnu::cold]] base::Error NullError(const driver::Rows& rows, int column,
                                                   const Dest& dest) {
  return ScanError(rows, column,
                   "converting NULL to " + std::string(KindOf(dest)) + " is unsupported");
}

// The error of `value` in column `column`, which did not convert.
[[gnu::noinline, gnu::cold]] base::Error ConversionError(const driver::Rows& rows, int column,
                                                         std::string_view value, const Dest& dest) {
  return ScanError(
      rows, column,
      "converting " + Quote(value) + " to " + KindOf(dest) + ": " + WhyNot(value, dest).message());
}

// Reads column `column` of the current row into `dest`.
base::Error ScanColumn(const driver::Rows& rows, int column, const Dest& dest) {
  const std::optional<std::string_view> value = rows.Value(column);
  if (!value) return NullError(rows, column, dest);
  if (std::visit([&](auto* target) { return Store(*value, *target); }, dest)) return {};
  return ConversionError(rows, column, *value, dest);
}

}  // namespace

base::Error ErrNoRows() { return base::Error(base::ErrorKind::kNotFound, std::string(kNoRows)); }

// Arg

Arg::Arg(const base::Date& date) {
  const std::string iso = date.ISO();
  if (iso.size() <= sizeof digits_) {
    iso.copy(digits_, iso.size());
    size_ = static_cast<unsigned char>(iso.size());
    inline_ = true;
  }
}

void Arg::SetInteger(std::int64_t value) {
  const auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, value);
  size_ = static_cast<unsigned char>(end - digits_);
  inline_ = ec == std::errc();
}

void Arg::SetUnsigned(std::uint64_t value) {
  const auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, value);
  size_ = static_cast<unsigned char>(end - digits_);
  inline_ = ec == std::errc();
}

// Rows

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<driver::Rows> rows) : rows_(std::move(rows)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  on_row_ = rows_ != nullptr && rows_->Next();
  return on_row_;
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  if (rows_ == nullptr) return names;
  for (int i = 0; i < rows_->Columns(); ++i) names.emplace_back(rows_->ColumnName(i));
  return names;
}

std::int64_t Rows::Remaining() const { return rows_ == nullptr ? 0 : rows_->Remaining(); }

base::Error Rows::Close() {
  rows_.reset();
  on_row_ = false;
  return {};
}

base::Error Rows::ScanInto(std::span<const Dest> dests) {
  if (rows_ == nullptr) return base::Error("sql: Rows are closed");
  if (!on_row_) return base::Error("sql: Scan called without calling Next");
  if (dests.size() != static_cast<std::size_t>(rows_->Columns())) {
    return base::Error("sql: expected " + std::to_string(rows_->Columns()) +
                       " destination arguments in Scan, not " + std::to_string(dests.size()));
  }
  for (std::size_t i = 0; i < dests.size(); ++i) {
    if (auto err = ScanColumn(*rows_, static_cast<int>(i), dests[i])) return err;
  }
  return {};
}

// Row

base::Error Row::ScanInto(std::span<const Dest> dests) {
  if (err_) return err_;
  if (!rows_.Next()) {
    rows_.Close();
    return ErrNoRows();
  }
  base::Error err = rows_.ScanInto(dests);
  rows_.Close();
  return err;
}

// Stmt

Stmt::Stmt() = default;
Stmt::Stmt(std::shared_ptr<driver::Conn> conn, std::unique_ptr<driver::Stmt> stmt)
    : conn_(std::move(conn)), stmt_(std::move(stmt)) {}
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&&) noexcept = default;
Stmt::~Stmt() { Close(); }

base::Result<Rows> Stmt::QueryArgs(std::span<const Arg> args) {
  if (stmt_ == nullptr) return {Rows(), ErrStatementClosed()};
  std::vector<std::string_view> texts;
  texts.reserve(args.size());
  for (const Arg& arg : args) texts.push_back(arg.text());
  auto [rows, err] = stmt_->Query(texts);
  if (err) return {Rows(), err};
  return {Rows(std::move(rows)), {}};
}

base::Error Stmt::Close() {
  stmt_.reset();
  conn_.reset();
  return {};
}

// DB

struct DB::State {
  const driver::Driver* driver = nullptr;
  std::string connString;
  // Guards the lazily opened connection, so that threads sharing a handle
  // open it once; held while connecting, which is what they would wait for.
  std::mutex mu;
  std::shared_ptr<driver::Conn> conn;
  bool closed = false;
};

DB::DB() = default;

DB::DB(const driver::Driver* driver, std::string connString) : state_(std::make_unique<State>()) {
  state_->driver = driver;
  state_->connString = std::move(connString);
}

DB::DB(DB&&) noexcept = default;

DB& DB::operator=(DB&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

DB::~DB() { Close(); }

base::Result<Stmt> DB::Prepare(std::string_view query) {
  if (state_ == nullptr) return {Stmt(), ErrDatabaseClosed()};
  std::shared_ptr<driver::Conn> conn;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {Stmt(), ErrDatabaseClosed()};
    if (state_->conn == nullptr) {
      auto [opened, err] = state_->driver->OpenForStatement(state_->connString);
      if (err) return {Stmt(), err};
      state_->conn = std::move(opened);
    }
    conn = state_->conn;
  }
  auto [stmt, err] = conn->Prepare(query);
  if (err) return {Stmt(), err};
  return {Stmt(std::move(conn), std::move(stmt)), {}};
}

base::Error DB::ExecArgs(std::string_view query, std::span<const Arg> args) {
  auto [stmt, err] = Prepare(query);
  if (err) return err;
  auto [rows, queryErr] = stmt.QueryArgs(args);
  return queryErr;
}

base::Error DB::Close() {
  if (state_ == nullptr) return {};
  std::shared_ptr<driver::Conn> conn;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    conn = std::move(state_->conn);
  }
  return conn == nullptr ? base::Error() : conn->Close();
}

}  // namespace sql
