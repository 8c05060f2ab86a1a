// An error as the program shows it to the user: one text, or none.
// Port errors compose their kind's text with the system's cause ("Serial port busy: Permission denied").
#pragma once

#include <string>
#include <string_view>
#include <utility>

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::move(text)), present_(true) {}
  static Error WithCause(std::string_view kind, std::string_view cause) {
    std::string t(kind);
    t += ": ";
    t += cause;
    return Error(std::move(t));
  }

  explicit operator bool() const { return present_; }
  // The message text; "<nil>" for no error, as the log's %v shows it.
  const std::string& Text() const {
    static const std::string nil = "<nil>";
    return present_ ? text_ : nil;
  }

 private:
  std::string text_;
  bool present_ = false;
};

// The platform's description of a C library error number (strerror's text).
std::string SystemErrorText(int errnum);
