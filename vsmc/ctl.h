#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "machine.h"
#include "sleep.h"

namespace tavrin::vsmc {

struct CtlReply {
  bool ok = false;
  std::string text;  // one JSON document, or one error line; newline-terminated
};

// Runs one control command (the words after "ctl") against the machine. The power commands
// (sleep, power) reach `sleep` at `now` on its clock, and fail without it.
CtlReply runCtl(Machine& machine, const std::vector<std::string>& args,
                SystemSleep* sleep = nullptr, double now = 0.0);

// The control socket carries the words, each followed by a NUL byte, then end of stream;
// the reply is '0' (success) or '1' (error) followed by the text.
std::string encodeCtlRequest(const std::vector<std::string>& args);
std::vector<std::string> decodeCtlRequest(std::string_view wire);

}  // namespace tavrin::vsmc
