#include "internal/packwire/strict_keys.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "internal/json/document.h"
#include "internal/json/errors.h"
#include "internal/json/scan.h"
#include "internal/packwire/record_decl.h"
#include "internal/textfmt/quote.h"

namespace tovra::packwire {
namespace internal {

std::string SimpleFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: the byte as it is
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
      continue;
    }
    utf8proc_int32_t folded[4];
    int last_boundclass = 0;
    utf8proc_ssize_t m = utf8proc_decompose_char(cp, folded, 4, UTF8PROC_CASEFOLD, &last_boundclass);
    if (m == 1) cp = folded[0];
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
  }
  return out;
}

namespace {

// The known names with each name's folded form, for the case check.
struct Known {
  const NameSet* names = nullptr;
  std::unordered_map<std::string, std::string> by_fold;

  explicit Known(const NameSet& set) : names(&set) {
    for (const std::string& n : set) by_fold.emplace(SimpleFold(n), n);
  }
};

struct PackNames {
  NameSet names;
  std::unique_ptr<Known> known;
};

void Collect(const RecordDecl& rec, std::vector<const RecordDecl*>& seen, NameSet& out) {
  for (const RecordDecl* r : seen) {
    if (r == &rec) return;
  }
  seen.push_back(&rec);
  for (const FieldDecl& f : rec.fields) {
    out.emplace(f.key);
    if (f.nested != nullptr) Collect(*f.nested, seen, out);
  }
}

const PackNames& PackNameTables() {
  static const PackNames* tables = [] {
    auto* t = new PackNames();
    std::vector<const RecordDecl*> seen;
    Collect(PackDecl(), seen, t->names);
    t->known = std::make_unique<Known>(t->names);
    return t;
  }();
  return *tables;
}

// The JSON reader's own nesting limit; the pass keeps no more frames.
constexpr std::size_t kMaxDepth = json::ParseOptions{}.max_depth;

// The keys of one object: a short list while the object is small (records
// have at most a dozen fields), a hash set once it grows.
class KeySet {
 public:
  bool Contains(const std::string& key) const {
    if (big_) return big_->contains(key);
    for (const std::string& k : small_) {
      if (k == key) return true;
    }
    return false;
  }
  void Insert(std::string key) {
    if (!big_ && small_.size() < kSmall) {
      small_.push_back(std::move(key));
      return;
    }
    if (!big_) {
      big_ = std::make_unique<NameSet>(std::make_move_iterator(small_.begin()), std::make_move_iterator(small_.end()));
      small_.clear();
    }
    big_->insert(std::move(key));
  }

 private:
  static constexpr std::size_t kSmall = 24;
  std::vector<std::string> small_;
  std::unique_ptr<NameSet> big_;
};

struct Frame {
  bool object = false;
  // Object: 0 key or '}', 1 ':', 2 value, 3 ',' or '}', 4 key.
  // Array:  0 value or ']', 2 value, 3 ',' or ']'.
  int state = 0;
  KeySet keys;
};

class Scanner {
 public:
  Scanner(std::string_view in, const Known& known) : in_(in), known_(known) {}

  // Returns a refusal, or success when the input ends or stops being JSON.
  Status Run(std::size_t* first_end) {
    *first_end = std::string::npos;
    bool first_done = false;
    while (true) {
      pos_ = json::scan::SkipSpace(in_, pos_);
      if (pos_ >= in_.size()) return {};
      const char c = in_[pos_];
      Frame* top = stack_.empty() ? nullptr : &stack_.back();
      bool value_done = false;
      if (top != nullptr && top->object && (top->state == 0 || top->state == 4)) {
        if (c == '}' && top->state == 0) {
          ++pos_;
          stack_.pop_back();
          value_done = true;
        } else if (c == '"') {
          std::string key;
          if (!ReadString(&key)) return {};
          if (auto st = CheckKey(*top, std::move(key)); !st) return st;
          top->state = 1;
        } else {
          return {};
        }
      } else if (top != nullptr && top->object && top->state == 1) {
        if (c != ':') return {};
        ++pos_;
        top->state = 2;
      } else if (top != nullptr && top->state == 3) {
        if (c == ',') {
          ++pos_;
          top->state = top->object ? 4 : 2;
        } else if (c == (top->object ? '}' : ']')) {
          ++pos_;
          stack_.pop_back();
          value_done = true;
        } else {
          return {};
        }
      } else {
        // A value is due: at the top level, after ':', after ',' in an
        // array, or first in an array (where ']' may close it).
        if (c == ']' && top != nullptr && !top->object && top->state == 0) {
          ++pos_;
          stack_.pop_back();
          value_done = true;
        } else if (c == '{' || c == '[') {
          if (stack_.size() >= kMaxDepth) {
            return Fail(WrapAs(Error(json::kErrTooDeep),
                               fmt::format("packwire: decode pack: json: nesting exceeds the limit of {} "
                                           "levels at offset {}",
                                           kMaxDepth, pos_)));
          }
          ++pos_;
          stack_.push_back(Frame{c == '{', 0, {}});
        } else if (!ReadScalar(c)) {
          return {};
        } else {
          value_done = true;
        }
      }
      if (value_done) {
        if (stack_.empty()) {
          if (!first_done) {
            first_done = true;
            *first_end = pos_;
          }
        } else {
          stack_.back().state = 3;
        }
      }
    }
  }

 private:
  bool ReadString(std::string* out) {
    json::scan::StringRef ref;
    json::scan::ScanError err;
    arena_.Clear();
    if (!json::scan::ScanString(in_, pos_, &arena_, &ref, &err)) return false;
    const char* base = ref.in_arena ? arena_.data() : in_.data();
    out->assign(base + ref.begin, ref.size);
    return true;
  }

  bool ReadScalar(char c) {
    json::scan::ScanError err;
    if (c == '"') {
      json::scan::StringRef ref;
      arena_.Clear();
      return json::scan::ScanString(in_, pos_, &arena_, &ref, &err);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return json::scan::ScanNumber(in_, pos_, &err);
    if (c == 't') return json::scan::ScanLiteral(in_, pos_, "true", &err);
    if (c == 'f') return json::scan::ScanLiteral(in_, pos_, "false", &err);
    if (c == 'n') return json::scan::ScanLiteral(in_, pos_, "null", &err);
    return false;
  }

  Status CheckKey(Frame& frame, std::string key) {
    if (frame.keys.Contains(key)) {
      return Fail(fmt::format(
          "packwire: duplicate key {} in one object — a later duplicate silently overwrites the earlier one, "
          "so the pack means two things",
          textfmt::QuoteText(key)));
    }
    if (!known_.names->contains(key)) {
      auto it = known_.by_fold.find(SimpleFold(key));
      if (it != known_.by_fold.end()) {
        return Fail(fmt::format(
            "packwire: key {} differs from the field {} only by case — the JSON record decoder "
            "(json::Fields) would bind it anyway, so the pack means two things",
            textfmt::QuoteText(key), textfmt::QuoteText(it->second)));
      }
    }
    frame.keys.Insert(std::move(key));
    return {};
  }

  std::string_view in_;
  const Known& known_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  json::scan::Arena arena_;
};

}  // namespace

Status ScanStrictKeys(std::string_view body, const NameSet& known, std::size_t* first_value_end) {
  std::size_t ignored = 0;
  if (first_value_end == nullptr) first_value_end = &ignored;
  if (&known == &PackNameTables().names) return Scanner(body, *PackNameTables().known).Run(first_value_end);
  const Known k(known);
  return Scanner(body, k).Run(first_value_end);
}

}  // namespace internal

const NameSet& KnownPackFieldNames() { return internal::PackNameTables().names; }

Status CheckStrictKeys(std::string_view body) {
  return internal::ScanStrictKeys(body, KnownPackFieldNames(), nullptr);
}

Status CheckStrictKeysAgainst(std::string_view body, const NameSet& known) {
  return internal::ScanStrictKeys(body, known, nullptr);
}

}  // namespace tovra::packwire
