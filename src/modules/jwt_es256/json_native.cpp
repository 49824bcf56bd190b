// Plain JSON both ways, natively.
//
// Writing: the text that
// json.dumps(obj, separators=(",", ":"), sort_keys=True) gives, for values
// built only of exact dicts with text keys, lists, tuples, texts, ints, True,
// False and None.  Anything else (floats, subclasses, other key types, a
// container met again on its own path, deep nesting) is left to the
// interpreter's encoder, which then gives the text or raises its error;
// nothing here runs code of the caller's, so handing over is unobservable.
//
// Reading: the value json.loads gives for a text of objects, arrays, texts of
// printable ASCII without escapes, integers of up to 18 digits, true, false
// and null, with JSON whitespace between them.  Any other text (escapes,
// other characters, fractions and exponents, NaN and Infinity, errors) is
// left to the interpreter's decoder, which then gives the value or raises.
#include "modules/jwt_es256/jwt_es256.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace brm::mod::jwt {

namespace {

// Deeper values go to the interpreter's encoder, whose own recursion guard
// decides about them.
constexpr size_t kMaxDepth = 64;

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                       kHex[unit & 15]};
  out.append(esc, 6);
}

// A text as ensure_ascii writes it: printable ASCII as is, the short
// escapes, every other code point as \uXXXX (UTF-16 surrogate pairs above
// the BMP), lowercase hexadecimal.
void append_text(std::string& out, PyObject* text) {
  out.push_back('"');
  const Py_ssize_t len = PyUnicode_GetLength(text);
  for (Py_ssize_t i = 0; i < len; ++i) {
    const uint32_t c = PyUnicode_ReadChar(text, i);
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\\': out.append("\\\\", 2); break;
      case '"': out.append("\\\"", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default:
        if (c >= 0x10000) {
          const uint32_t v = c - 0x10000;
          append_u_escape(out, 0xD800 | (v >> 10));
          append_u_escape(out, 0xDC00 | (v & 0x3FF));
        } else {
          append_u_escape(out, c);
        }
    }
  }
  out.push_back('"');
}

// A text of ASCII characters only, straight from its UTF-8 form.
bool append_ascii_fast(std::string& out, PyObject* text) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &size);
  if (s == nullptr) {
    PyErr_Clear();  // lone surrogates: written by escapes below
    return false;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < ' ' || c > '~' || c == '\\' || c == '"') return false;
  }
  out.push_back('"');
  out.append(s, static_cast<size_t>(size));
  out.push_back('"');
  return true;
}

void append_str(std::string& out, PyObject* text) {
  if (!append_ascii_fast(out, text)) append_text(out, text);
}

struct Encoder {
  std::string& out;
  std::vector<PyObject*> path;  // the containers being written, outermost first

  // 1 written, 0 not handled, -1 error.
  int value(PyObject* obj) {
    if (obj == Py_None) {
      out.append("null", 4);
      return 1;
    }
    if (obj == Py_True) {
      out.append("true", 4);
      return 1;
    }
    if (obj == Py_False) {
      out.append("false", 5);
      return 1;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) {
      append_str(out, obj);
      return 1;
    }
    if (type == &PyLong_Type) return integer(obj);
    if (type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type) {
      if (path.size() >= kMaxDepth || std::find(path.begin(), path.end(), obj) != path.end()) return 0;
      path.push_back(obj);
      const int r = type == &PyDict_Type ? dict(obj) : sequence(obj);
      path.pop_back();
      return r;
    }
    return 0;
  }

  int integer(PyObject* obj) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (!overflow) {
      char buf[24];
      const int len = snprintf(buf, sizeof buf, "%lld", v);
      out.append(buf, static_cast<size_t>(len));
      return 1;
    }
    Ref text = Ref::steal(PyObject_Str(obj));
    if (!text) {
      PyErr_Clear();  // e.g. the digit limit: the interpreter's encoder raises it
      return 0;
    }
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (s == nullptr) return -1;
    out.append(s, static_cast<size_t>(size));
    return 1;
  }

  int sequence(PyObject* seq) {
    const bool is_list = PyList_CheckExact(seq);
    out.push_back('[');
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t size = is_list ? PyList_Size(seq) : PyTuple_Size(seq);
      if (i >= size) break;
      if (i > 0) out.push_back(',');
      PyObject* item = is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);  // borrowed
      if (item == nullptr) return -1;
      const int r = value(item);
      if (r <= 0) return r;
    }
    out.push_back(']');
    return 1;
  }

  int dict(PyObject* d) {
    struct Member {
      PyObject* key;
      PyObject* value;
    };
    std::vector<Member> members;
    members.reserve(static_cast<size_t>(PyDict_Size(d)));
    Py_ssize_t pos = 0;
    PyObject *key, *item;  // borrowed
    while (PyDict_Next(d, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return 0;
      members.push_back({key, item});
    }
    // Code-point order, as sorting the items compares their text keys.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return PyUnicode_Compare(a.key, b.key) < 0; });
    out.push_back('{');
    bool first = true;
    for (const Member& m : members) {
      if (!first) out.push_back(',');
      first = false;
      append_str(out, m.key);
      out.push_back(':');
      const int r = value(m.value);
      if (r <= 0) return r;
    }
    out.push_back('}');
    return 1;
  }
};

}  // namespace

int json_text_native(PyObject* obj, std::string& out) {
  Encoder encoder{out, {}};
  const int r = encoder.value(obj);
  if (r <= 0) out.clear();
  return r;
}

namespace {

struct Reader {
  const char* p;
  const char* end;
  size_t depth = 0;

  void skip_space() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  bool literal(const char* word, size_t len) {
    if (static_cast<size_t>(end - p) < len || memcmp(p, word, len) != 0) return false;
    p += len;
    return true;
  }

  // Each returns a new reference, or nullptr: with an exception on failure,
  // without one when the text needs the interpreter's decoder.
  PyObject* value() {
    if (p >= end) return nullptr;
    switch (*p) {
      case '{': return container(true);
      case '[': return container(false);
      case '"': return text();
      case 't': return literal("true", 4) ? Py_NewRef(Py_True) : nullptr;
      case 'f': return literal("false", 5) ? Py_NewRef(Py_False) : nullptr;
      case 'n': return literal("null", 4) ? Py_NewRef(Py_None) : nullptr;
      default: return number();
    }
  }

  PyObject* text() {
    const char* start = ++p;
    while (p < end && *p != '"') {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c > 0x7F || c == '\\') return nullptr;
      ++p;
    }
    if (p >= end) return nullptr;
    PyObject* s = PyUnicode_FromStringAndSize(start, p - start);
    ++p;
    return s;
  }

  PyObject* number() {
    const char* start = p;
    if (p < end && *p == '-') ++p;
    if (p >= end || *p < '0' || *p > '9') return nullptr;
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;  // a float
    const size_t digits = static_cast<size_t>(p - start) - (*start == '-');
    if (digits > 18) return nullptr;
    long long v = 0;
    for (const char* q = start + (*start == '-'); q < p; ++q) v = v * 10 + (*q - '0');
    return PyLong_FromLongLong(*start == '-' ? -v : v);
  }

  PyObject* container(bool is_object) {
    if (++depth > kMaxDepth) return nullptr;
    ++p;
    Ref result = Ref::steal(is_object ? PyDict_New() : PyList_New(0));
    if (!result) return nullptr;
    const char close = is_object ? '}' : ']';
    skip_space();
    if (p < end && *p == close) {
      ++p;
      --depth;
      return result.release();
    }
    for (;;) {
      Ref key;
      if (is_object) {
        if (p >= end || *p != '"') return nullptr;
        key = Ref::steal(text());
        if (!key) return nullptr;
        skip_space();
        if (p >= end || *p != ':') return nullptr;
        ++p;
        skip_space();
      }
      Ref item = Ref::steal(value());
      if (!item) return nullptr;
      if ((is_object ? PyDict_SetItem(result.get(), key.get(), item.get())
                     : PyList_Append(result.get(), item.get())) < 0)
        return nullptr;
      skip_space();
      if (p >= end) return nullptr;
      if (*p == close) break;
      if (*p != ',') return nullptr;
      ++p;
      skip_space();
    }
    ++p;
    --depth;
    return result.release();
  }
};

}  // namespace

PyObject* json_value_native(const char* data, size_t len) {
  Reader reader{data, data + len};
  reader.skip_space();
  Ref value = Ref::steal(reader.value());
  if (!value) return nullptr;
  reader.skip_space();
  if (reader.p != reader.end) return nullptr;  // "Extra data": the decoder says so
  return value.release();
}

}  // namespace brm::mod::jwt
