// The system's own description of a Windows error code, as the user reads it in our messages.
#pragma once

#include <string>

// FormatMessageW's text in UTF-8 without its trailing line break; "Windows error <code>" when the
// system has no text for it (Wine has none for some codes).
std::string WindowsErrorText(unsigned long code);
