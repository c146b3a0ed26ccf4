// tests/model/json_lite.h — just enough JSON to read the corpus facts file.
#ifndef LANTERN_TESTS_MODEL_JSON_LITE_H
#define LANTERN_TESTS_MODEL_JSON_LITE_H

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace jsonlite {

// Turns a JSON text into a tree of values by recursive descent. Parse() reads one value, and
// ParseValue() calls itself for members and elements, each call moving the shared position i_ past
// what it consumed. The kind tells which of a value's fields was filled; the others keep their
// defaults, so a null and a missing key look alike. Malformed input that the reader detects throws
// std::runtime_error.
struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value> object;

  // A missing key, or a value that is not an object, gives one shared Null, so lookups can be
  // chained; its Int() is 0 and its string empty. Test kind to tell absence from a real 0.
  const Value& operator[](const std::string& key) const {
    static const Value null;
    auto it = object.find(key);
    return it == object.end() ? null : it->second;
  }
  int64_t Int() const { return static_cast<int64_t>(number); }
};

class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}
  Value Parse() {
    Value v = ParseValue();
    Skip();
    if (i_ != s_.size()) throw std::runtime_error("trailing JSON");
    return v;
  }

 private:
  void Skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // Skips whitespace even when c does not follow, but consumes c only on a match, so callers can
  // probe for optional punctuation.
  bool Take(char c) {
    Skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::string ParseString() {
    if (!Take('"')) throw std::runtime_error("JSON string expected");
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s_[i_++];
      if (e == 'u') {
        unsigned code = static_cast<unsigned>(std::strtoul(s_.substr(i_, 4).c_str(), nullptr, 16));
        i_ += 4;
        // UTF-8 by size of the code: 00E9 becomes C3 A9, 30DE becomes E3 83 9E.
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
      } else {
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      }
    }
    ++i_;
    return out;
  }
  Value ParseValue() {
    Skip();
    Value v;
    if (i_ >= s_.size()) throw std::runtime_error("JSON ends early");
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.kind = Value::Object;
      // Checked first because the loop demands a member; for the same reason a comma before the
      // closing brace throws.
      if (Take('}')) return v;
      do {
        Skip();
        std::string key = ParseString();
        if (!Take(':')) throw std::runtime_error("JSON ':' expected");
        // A repeated key keeps its last value.
        v.object[key] = ParseValue();
      } while (Take(','));
      if (!Take('}')) throw std::runtime_error("JSON '}' expected");
    } else if (c == '[') {
      ++i_;
      v.kind = Value::Array;
      if (Take(']')) return v;
      do {
        v.array.push_back(ParseValue());
      } while (Take(','));
      if (!Take(']')) throw std::runtime_error("JSON ']' expected");
    } else if (c == '"') {
      v.kind = Value::String;
      v.string = ParseString();
    } else if (s_.compare(i_, 4, "true") == 0) {
      v.kind = Value::Bool;
      v.boolean = true;
      i_ += 4;
    } else if (s_.compare(i_, 5, "false") == 0) {
      v.kind = Value::Bool;
      i_ += 5;
    } else if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
    } else {
      char* end = nullptr;
      v.kind = Value::Number;
      v.number = std::strtod(s_.c_str() + i_, &end);
      // strtod consumed nothing, so no value starts here.
      if (end == s_.c_str() + i_) throw std::runtime_error("JSON value expected");
      i_ = static_cast<std::size_t>(end - s_.c_str());
    }
    return v;
  }
  // Not a copy: the text must outlive the reader. A temporary lasts only for the full expression,
  // as in Reader(text).Parse().
  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace jsonlite

#endif  // LANTERN_TESTS_MODEL_JSON_LITE_H
