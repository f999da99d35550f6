// libFuzzer target for the decoding of what the server sends: the input is
// a byte stream from the server, cut into messages in pieces whose sizes
// the first byte chooses, and every message is read by the parser of its
// type. Nothing may crash, read out of bounds, or allocate beyond what
// arrived; every cell of a row must lie inside the rows' storage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/postgres/wire.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  postgres::Decoder decoder;
  std::vector<postgres::Column> columns;
  std::string storage;
  std::vector<postgres::Cell> cells;
  std::size_t fed = 0;
  while (fed < input.size()) {
    const std::string_view piece = input.substr(fed, step);
    decoder.Feed(piece);
    fed += piece.size();
    Require(decoder.Buffered() <= input.size());
    while (true) {
      auto [m, err] = decoder.Next(fed % 2 == 0 ? postgres::kMaxMessage : 64 * 1024);
      if (err) return 0;
      if (!m) break;
      Require(postgres::KnownType(m->type));
      switch (m->type) {
        case 'E':
        case 'N': {
          auto [e, parseErr] = postgres::ParseServerError(m->body);
          if (!parseErr) Require(!postgres::TerseText(e).empty());
          break;
        }
        case 'T': {
          auto [parsed, parseErr] = postgres::ParseRowDescription(m->body);
          if (!parseErr) columns = std::move(parsed);
          break;
        }
        case 'D': {
          const std::size_t before = cells.size();
          if (!postgres::ParseDataRow(m->body, columns.size(), storage.size(), cells)) {
            storage.append(m->body);
            for (std::size_t i = before; i < cells.size(); ++i) {
              if (cells[i].length >= 0) {
                Require(cells[i].offset + static_cast<std::size_t>(cells[i].length) <=
                        storage.size());
              }
            }
          } else {
            cells.resize(before);
          }
          break;
        }
        case 'S':
          (void)postgres::ParseParameterStatus(m->body);
          break;
        case 'R': {
          postgres::Fields f(m->body);
          if (f.Int32()) {
            while (auto name = f.CString()) {
              if (name->empty()) break;
            }
          }
          break;
        }
        default:
          break;
      }
    }
  }
  return 0;
}
