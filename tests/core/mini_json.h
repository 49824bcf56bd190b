/*
 * Parses JSON text into a Json tree by recursive descent. parse() calls value(), which looks at
 * the first non-space character and hands off to object, array, string, a literal or number. Each
 * of these advances the shared cursor pos_ over the viewed text, and nested containers recurse
 * back through value(). The first mismatch returns false up the chain, and parse() also requires
 * that nothing but whitespace follows the top value. Object members keep text order in a vector,
 * so operator[] is a linear scan.
 */
#pragma once
// A minimal JSON reader for test vector files: builds a small tree of
// values. Numbers are kept as double, strings are decoded (\uXXXX included,
// written as UTF-8). On malformed input parse() returns false.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brm::core::test {

// One struct represents every kind. Only the fields matching kind carry data, and a
// default-constructed Json is null.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> items;                            // kArray
  std::vector<std::pair<std::string, Json>> members;  // kObject

  // Member lookup; a missing member (or a non-object) yields a null value.
  const Json& operator[](std::string_view key) const {
    // A static null is returned by reference, so chained lookups such as j["a"]["b"] keep yielding
    // null. With duplicate keys the first member wins.
    static const Json kNull;
    for (const auto& m : members) {
      if (m.first == key) return m.second;
    }
    return kNull;
  }
};

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  bool parse(Json& out) {
    if (!value(out)) return false;
    skip_ws();
    // Only whitespace may follow the top value: "1 2" parses 1, stops at the 2 and returns false.
    return pos_ == s_.size();
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }

  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off word such as "tru" just fails to match,
    // and pos_ is not moved.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(Json& out) {
    skip_ws();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"') {
      out.kind = Json::Kind::kString;
      return string(out.string);
    }
    // kind and boolean are set before the word is checked; on a mismatch the false return makes
    // the whole parse fail.
    if (c == 't' || c == 'f') {
      out.kind = Json::Kind::kBool;
      out.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out.kind = Json::Kind::kNull;
      return literal("null");
    }
    // Any other first character is tried as a number.
    return number(out);
  }

  bool number(Json& out) {
    const size_t start = pos_;
    while (pos_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[pos_]) != std::string_view::npos) ++pos_;
    // If no number character is present at all, for example at 'x', the parse fails here.
    if (pos_ == start) return false;
    out.kind = Json::Kind::kNumber;
    // The scanned run is converted with std::stod.
    out.number = std::stod(std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  // Encodes code point cp in one to four bytes. U+00E9 becomes 0xC3 0xA9, since 0xE9 >> 6 = 3 and
  // 0xE9 & 0x3F = 0x29.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(uint32_t& cp) {
    // Needs exactly four hex digits of either case and consumes them; "00e9" gives 0xE9.
    if (pos_ + 4 > s_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  bool string(std::string& out) {
    // Callers arrive here only with pos_ on a double quote.
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {  // surrogate pair
            uint32_t low;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    // The text ended before a closing quote.
    return false;
  }

  bool array(Json& out) {
    out.kind = Json::Kind::kArray;
    ++pos_;
    skip_ws();
    // An empty array is handled before the loop, because the loop expects at least one value.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // The element is appended first and then parsed in place. A trailing comma, as in "[1,]",
      // fails because value() finds no number at ']'.
      out.items.emplace_back();
      if (!value(out.items.back())) return false;
      skip_ws();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool object(Json& out) {
    out.kind = Json::Kind::kObject;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      // Keys must be strings; the empty object was handled above.
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      // Members are appended in text order, and duplicate keys are kept.
      out.members.emplace_back(std::move(key), Json{});
      if (!value(out.members.back().second)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  std::string_view s_;
  // The shared cursor into s_; every helper advances it past what it consumed.
  size_t pos_ = 0;
};

}  // namespace brm::core::test
