// Random JSON texts for the tests of the tool-output readers: white space, escapes, Cyrillic,
// long strings, repeated keys, wide arrays and objects and deep nesting, so that the readers
// that build only part of a value can be compared with a full parse.
#pragma once
#include <random>
#include <string>

namespace qyx::testing {

class JsonTextGen {
 public:
  explicit JsonTextGen(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    budget_ = 300;
    value(out, 0);
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    static const char* kWs[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += kWs[pick(7)];
  }

  void string(std::string& out, bool key) {
    out += '"';
    int kind = key ? pick(3) : pick(8);
    if (key) {
      // Few distinct keys, so repeats and the first-keys order both matter.
      static const char* kKeys[] = {"a", "b", "_total_keys", "_truncated", "Z", "ключ", "k\\u00e9", "k\\n"};
      out += kKeys[pick(8)];
      if (kind == 0) out += std::to_string(pick(45));
    } else if (kind == 0) {
      for (int i = 0, n = 790 + pick(20); i < n; ++i) out += i % 3 ? "я" : "x";
    } else if (kind == 1) {
      out += "esc \\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u0416 \\ud83d\\ude00";
    } else {
      for (int i = 0, n = pick(12); i < n; ++i) out += pick(2) ? "x" : "щ";
    }
    out += '"';
  }

  void value(std::string& out, int depth) {
    ws(out);
    // Containers until the node budget is spent; wide ones mostly near the top.
    int kind = depth > 10 || --budget_ <= 0 ? pick(4) : pick(9);
    switch (kind) {
      case 0: out += "null"; break;
      case 1: out += pick(2) ? "true" : "false"; break;
      case 2: {
        static const char* kNums[] = {"0", "-7", "42", "1.5", "-0.25e3", "1e2", "18446744073709551615",
                                      "-9223372036854775808", "3.0"};
        out += kNums[pick(9)];
        break;
      }
      case 3: string(out, false); break;
      case 4:
      case 5: {
        out += '[';
        int n = pick(3 + depth) == 0 ? 18 + pick(16) : pick(3);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        ws(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        int n = pick(3 + depth) == 0 ? 25 + pick(20) : pick(3);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          string(out, true);
          ws(out);
          out += ':';
          value(out, depth + 1);
        }
        ws(out);
        out += '}';
        break;
      }
    }
    ws(out);
  }

  std::mt19937 rng_;
  int budget_ = 0;
};

}  // namespace qyx::testing
