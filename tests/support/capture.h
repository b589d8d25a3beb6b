// Captures what a piece of code writes to standard output or standard error.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wuxo_test {

std::string capture_stdout(const std::function<void()> &fn);
std::string capture_stderr(const std::function<void()> &fn);
std::vector<std::string> split_lines(const std::string &text);
// The message part of each daemon log line ("<time> {<pid>} <message>").
std::vector<std::string> log_messages(const std::string &text);

}  // namespace wuxo_test
