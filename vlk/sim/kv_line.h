// One line of a description file: a kind word followed by key=value words; values may be quoted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vlk::sim {

struct KvLine {
    int number = 0;  // line number in its file, for error messages
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;

    const std::string *find(const std::string &key) const;
    void set(const std::string &key, const std::string &value);
    void erase(const std::string &key);
    std::string text() const;
};

// Splits a file's text into lines; blank lines and lines starting with '#' are skipped.
// Throws std::runtime_error with the line number on malformed input.
std::vector<KvLine> parse_kv_text(const std::string &text);
KvLine parse_kv_words(const std::vector<std::string> &words);
std::string quote_if_needed(const std::string &v);

// Strict number readers: the whole text must be the number, or std::runtime_error is thrown.
uint64_t parse_u64(const std::string &text, const std::string &what, int base = 0);
int64_t parse_i64(const std::string &text, const std::string &what);
// A size with an optional k/m suffix (KiB, MiB).
uint64_t parse_size(const std::string &text, const std::string &what);

}  // namespace vlk::sim
