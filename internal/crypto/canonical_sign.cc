#include "internal/crypto/canonical_sign.h"

#include <openssl/evp.h>

#include <cmath>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/textfmt/quote.h"

namespace tovra::crypto {
namespace {

// An integral double converts to int64 exactly in [-2^63, 2^63).
constexpr double kTwo63 = 9223372036854775808.0;

Result<std::string> EncodeGeneral(const CanonicalValue::Encoder& encode) {
  json::Writer w;
  encode(w);
  return w.Finish();
}

Status WriteValue(std::string& out, const CanonicalValue& value) {
  const auto& v = value.storage();
  switch (v.index()) {
    case 0:
      out.append("null");
      return {};
    case 1:
      out.append(std::get<bool>(v) ? "true" : "false");
      return {};
    case 2:
      out.append(fmt::format("{}", std::get<int64_t>(v)));
      return {};
    case 3: {
      double d = std::get<double>(v);
      if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
        out.append(fmt::format("{}", static_cast<int64_t>(d)));
        return {};
      }
      auto text = EncodeGeneral([d](json::Writer& w) { w.Double(d); });
      if (!text) return Fail(text.error());
      out.append(*text);
      return {};
    }
    case 4:
      json::AppendString(&out, std::get<std::string>(v), /*escape_html=*/false);
      return {};
    default: {
      const auto& encode = std::get<CanonicalValue::Encoder>(v);
      if (!encode) {
        out.append("null");
        return {};
      }
      auto text = EncodeGeneral(encode);
      if (!text) return Fail(text.error());
      out.append(*text);
      return {};
    }
  }
}

// The general encoding of a parsed value as a generic decoder holds it.
Status WriteGeneric(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      w.Null();
      return {};
    case json::Kind::kBool:
      w.Bool(v.Bool());
      return {};
    case json::Kind::kNumber: {
      auto d = v.Double();
      if (!d) return Fail(d.error());
      w.Double(*d);
      return {};
    }
    case json::Kind::kString:
      w.String(v.String());
      return {};
    case json::Kind::kArray:
      w.BeginArray();
      for (json::Value e : v.Elements()) {
        if (auto s = WriteGeneric(w, e); !s) return s;
      }
      w.EndArray();
      return {};
    case json::Kind::kObject: {
      std::map<std::string, json::Value, std::less<>> sorted;
      for (const json::Member& m : v.Members()) sorted.insert_or_assign(std::string(m.key), m.value);
      w.BeginObject();
      for (const auto& [k, e] : sorted) {
        w.Key(k);
        if (auto s = WriteGeneric(w, e); !s) return s;
      }
      w.EndObject();
      return {};
    }
  }
  return {};
}

}  // namespace

CanonicalValue CanonicalValue::Encoded(Encoder encode) {
  CanonicalValue v;
  v.v_ = std::move(encode);
  return v;
}

CanonicalValue CanonicalValue::OptionalText(const std::optional<std::string>& v) {
  if (!v) return CanonicalValue();
  return Encoded([text = *v](json::Writer& w) { w.String(text); });
}

CanonicalValue CanonicalValue::OptionalInt(const std::optional<int64_t>& v) {
  if (!v) return CanonicalValue();
  return CanonicalValue(*v);
}

CanonicalValue CanonicalValue::Bytes(std::string_view bytes) {
  return Encoded([text = Base64Encode(bytes)](json::Writer& w) { w.String(text); });
}

Result<std::string> Canonicalize(const CanonicalMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    out.append(MarshalStringNoHTMLEscape(key));
    out.push_back(':');
    if (auto s = WriteValue(out, value); !s) {
      return Fail(WrapAs(s.error(), fmt::format("marshal value for key {}: {}", textfmt::QuoteText(key), s.error())));
    }
  }
  out.push_back('}');
  return out;
}

Result<CanonicalMap> CanonicalMapFromJson(const json::Value& v) {
  if (!v.IsObject()) {
    return Fail(Errorf("json: cannot decode {} into a value of type object", json::KindName(v.kind())));
  }
  CanonicalMap out;
  for (const json::Member& m : v.Members()) {
    json::Value e = m.value;
    CanonicalValue cv;
    switch (e.kind()) {
      case json::Kind::kNull:
        break;
      case json::Kind::kBool:
        cv = CanonicalValue(e.Bool());
        break;
      case json::Kind::kNumber: {
        auto d = e.Double();
        if (!d) return Fail(d.error());
        cv = CanonicalValue(*d);
        break;
      }
      case json::Kind::kString:
        cv = CanonicalValue(std::string(e.String()));
        break;
      default: {
        json::Writer w;
        if (auto s = WriteGeneric(w, e); !s) return Fail(s.error());
        auto text = w.Finish();
        if (!text) return Fail(text.error());
        cv = CanonicalValue::Encoded([raw = std::move(*text)](json::Writer& out) { out.Raw(raw); });
        break;
      }
    }
    out.insert_or_assign(std::string(m.key), std::move(cv));
  }
  return out;
}

std::string MarshalStringNoHTMLEscape(std::string_view text) {
  std::string out;
  json::AppendString(&out, text, /*escape_html=*/false);
  return out;
}

std::string SHA256Hex(std::string_view text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::string> SignData(std::string_view message, std::string_view private_key_pem) {
  auto block = DecodePem(private_key_pem);
  if (!block) return Fail(Error("failed to decode PEM block"));
  auto parsed = ParsePkcs8(block->bytes);
  Wipe(block->bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse private key"));
  if (!parsed->is_ed25519) return Fail(Error("key is not Ed25519"));
  auto sig = Ed25519Sign(parsed->seed.view(), message);
  if (!sig) return Fail(sig.error());
  return HexEncode(*sig);
}

Result<bool> VerifySignature(std::string_view message, std::string_view signature_hex,
                             std::string_view public_key_pem) {
  auto block = DecodePem(public_key_pem);
  if (!block) return Fail(Error("failed to decode PEM block"));
  auto parsed = ParseSpki(block->bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse public key"));
  if (!parsed->is_ed25519) return Fail(Error("key is not Ed25519"));
  auto sig = HexDecode(signature_hex);
  if (!sig) return Fail(Wrap(sig.error(), "decode signature hex"));
  if (sig->size() != kEd25519SignatureSize) return false;
  return Ed25519Verify(parsed->raw, message, *sig);
}

}  // namespace tovra::crypto
