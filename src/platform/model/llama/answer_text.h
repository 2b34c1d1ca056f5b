// Byte-level checks on the answer as it grows, token by token: no llama.cpp types, so
// the tests can drive them directly.
#pragma once
#include <string_view>

// Accepts only byte sequences that are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF, no stray continuation bytes.
class Utf8Guard {
 public:
  bool admits(std::string_view bytes) const {
    State state = state_;
    for (char c : bytes)
      if (!step(state, static_cast<unsigned char>(c))) return false;
    return true;
  }
  void take(std::string_view bytes) {
    for (char c : bytes) step(state_, static_cast<unsigned char>(c));
  }

 private:
  struct State {
    int pending = 0;
    unsigned char low = 0x80, high = 0xBF;
  };

  static bool step(State& s, unsigned char b) {
    if (s.pending > 0) {
      if (b < s.low || b > s.high) return false;
      --s.pending;
      s.low = 0x80;
      s.high = 0xBF;
      return true;
    }
    if (b < 0x80) return true;
    if (b >= 0xC2 && b <= 0xDF) s = {1, 0x80, 0xBF};
    else if (b == 0xE0) s = {2, 0xA0, 0xBF};
    else if (b == 0xED) s = {2, 0x80, 0x9F};
    else if (b >= 0xE1 && b <= 0xEF) s = {2, 0x80, 0xBF};
    else if (b == 0xF0) s = {3, 0x90, 0xBF};
    else if (b >= 0xF1 && b <= 0xF3) s = {3, 0x80, 0xBF};
    else if (b == 0xF4) s = {3, 0x80, 0x8F};
    else return false;
    return true;
  }

  State state_;
};

// Tells when the top-level JSON value closes: the grammar admits nothing after it, so
// the answer ends there without waiting for an end-of-sequence token.
class JsonEnd {
 public:
  void take(std::string_view bytes) {
    for (char c : bytes) {
      if (inString_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') inString_ = false;
      } else if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        closed_ = true;
      }
    }
  }
  bool closed() const { return closed_; }

 private:
  int depth_ = 0;
  bool inString_ = false, escaped_ = false, closed_ = false;
};
