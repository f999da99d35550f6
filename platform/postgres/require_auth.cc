#include "platform/postgres/require_auth.h"

namespace postgres {
namespace {

constexpr std::uint32_t Bit(std::int32_t code) { return std::uint32_t{1} << code; }

// The requests each method name stands for; 0 for a name that is none.
std::uint32_t MethodBits(std::string_view method) {
  if (method == "password") return Bit(kAuthCleartext);
  if (method == "md5") return Bit(kAuthMd5);
  if (method == "gss") return Bit(kAuthGss) | Bit(kAuthGssContinue);
  if (method == "sspi") return Bit(kAuthSspi) | Bit(kAuthGssContinue);
  if (method == "scram-sha-256") {
    return Bit(kAuthSasl) | Bit(kAuthSaslContinue) | Bit(kAuthSaslFinal);
  }
  return 0;
}

// The bit of `code` when it is one of the requests a method name covers, else 0.
std::uint32_t MethodBits(std::int32_t code) {
  switch (code) {
    case kAuthCleartext:
    case kAuthMd5:
    case kAuthGss:
    case kAuthGssContinue:
    case kAuthSspi:
    case kAuthSasl:
    case kAuthSaslContinue:
    case kAuthSaslFinal:
      return Bit(code);
    default:
      return 0;
  }
}

// What libpq 16 says the server asked for.
std::string_view Description(std::int32_t code) {
  switch (code) {
    case kAuthCleartext:
      return "server requested a cleartext password";
    case kAuthMd5:
      return "server requested a hashed password";
    case kAuthGss:
    case kAuthGssContinue:
      return "server requested GSSAPI authentication";
    case kAuthSspi:
      return "server requested SSPI authentication";
    case kAuthSasl:
    case kAuthSaslContinue:
    case kAuthSaslFinal:
      return "server requested SASL authentication";
    default:
      return "server requested an unknown authentication type";
  }
}

base::Error Quoted(std::string_view before, std::string_view name, std::string_view after) {
  return base::Error(std::string(before) + "\"" + std::string(name) + "\"" + std::string(after));
}

}  // namespace

base::Result<RequireAuth> RequireAuth::Parse(std::string_view text) {
  RequireAuth r;
  if (text.empty()) return {r, {}};
  r.text_ = text;
  // A list of methods allows only those; a list of "!" methods allows all but those.
  r.allowed_ = 0;
  r.authRequired_ = true;
  bool negated = false;
  bool first = true;
  std::string_view rest = text;
  for (bool more = true; more; first = false) {
    const std::size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    const std::string_view part = rest.substr(0, comma);
    rest = more ? rest.substr(comma + 1) : std::string_view();
    std::string_view method = part;
    if (method.starts_with('!')) {
      if (first) {
        r.allowed_ = ~0u;
        r.authRequired_ = false;
      } else if (!negated) {
        return {{},
                Quoted("negative require_auth method ", method,
                       " cannot be mixed with non-negative methods")};
      }
      negated = true;
      method.remove_prefix(1);
    } else if (negated) {
      return {{}, Quoted("require_auth method ", method, " cannot be mixed with negative methods")};
    }
    const base::Error duplicate =
        Quoted("require_auth method ", part, " is specified more than once");
    if (method == "none") {
      // "none" allows no authentication at all; "!none" forbids it.
      if (r.authRequired_ == negated) return {{}, duplicate};
      r.authRequired_ = negated;
      continue;
    }
    const std::uint32_t bits = MethodBits(method);
    if (bits == 0) return {{}, Quoted("invalid require_auth value: ", method, "")};
    if (negated) {
      if ((r.allowed_ & bits) == 0) return {{}, duplicate};
      r.allowed_ &= ~bits;
    } else {
      if ((r.allowed_ & bits) == bits) return {{}, duplicate};
      r.allowed_ |= bits;
    }
  }
  return {std::move(r), {}};
}

bool RequireAuth::Allows(std::int32_t code) const {
  return code >= 0 && code < 32 && (allowed_ & Bit(code)) != 0;
}

base::Error RequireAuth::Check(std::int32_t code, bool finished) const {
  if (!set()) return {};
  std::string_view reason;
  if (code == kAuthOk) {
    if (!authRequired_ || finished) return {};
    reason = "server did not complete authentication";
  } else if (MethodBits(code) != 0 && Allows(code)) {
    return {};
  } else {
    reason = Description(code);
  }
  return base::Error("authentication method requirement \"" + text_ +
                     "\" failed: " + std::string(reason));
}

}  // namespace postgres
