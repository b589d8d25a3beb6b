/*
 * Reads and writes the line format of description files. parse_kv_text cuts text into lines,
 * split_words breaks a line into words while honouring double quotes, and parse_kv_words makes the
 * first word the kind and the rest ordered key=value pairs. KvLine keeps its fields in order, so
 * text() writes them back as read or set, quoting values through quote_if_needed. The number
 * readers refuse any text that is not wholly a number.
 */
#include "kv_line.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace vlk::sim {

const std::string *KvLine::find(const std::string &key) const
{
    for (const auto &f : fields)
        if (f.first == key)
            return &f.second;
    return nullptr;
}

// An existing key keeps its place and takes the new value; a new key goes to the end. When parsing
// left duplicate keys, only the first is changed, which is also the one find returns.
void KvLine::set(const std::string &key, const std::string &value)
{
    for (auto &f : fields)
        if (f.first == key) {
            f.second = value;
            return;
        }
    fields.emplace_back(key, value);
}

void KvLine::erase(const std::string &key)
{
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (it->first == key) {
            fields.erase(it);
            return;
        }
}

std::string quote_if_needed(const std::string &v)
{
    // Empty values and values holding a space, tab, quote, backslash, '#' or '=' are quoted, with
    // quotes and backslashes escaped: say "hi" becomes "say \"hi\"".
    bool plain = !v.empty();
    for (char c : v)
        if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '#' || c == '=')
            plain = false;
    if (plain)
        return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string KvLine::text() const
{
    std::string out = kind;
    for (const auto &f : fields)
        out += " " + f.first + "=" + quote_if_needed(f.second);
    return out;
}

static std::vector<std::string> split_words(const std::string &line, int number)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i >= line.size())
            break;
        std::string w;
        bool quoted = false;
        // A double quote toggles quoting anywhere in a word and is dropped, so key="a b" yields
        // the single word key=a b; inside quotes a backslash takes the next character literally,
        // outside quotes it is kept as is.
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            char c = line[i++];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && quoted && i < line.size()) {
                w += line[i++];
            } else {
                w += c;
            }
        }
        if (quoted)
            throw std::runtime_error("line " + std::to_string(number) + ": unterminated quote");
        words.push_back(w);
    }
    return words;
}

KvLine parse_kv_words(const std::vector<std::string> &words)
{
    KvLine l;
    if (words.empty())
        throw std::runtime_error("empty line");
    l.kind = words[0];
    for (size_t i = 1; i < words.size(); i++) {
        auto eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::runtime_error("\"" + words[i] + "\" is not key=value");
        l.fields.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
    }
    return l;
}

std::vector<KvLine> parse_kv_text(const std::string &text)
{
    std::vector<KvLine> lines;
    size_t pos = 0;
    int number = 0;
    // Looping while pos <= size reads a last line that has no newline; after a trailing newline
    // the extra empty pass is skipped as blank. number counts every line, skipped ones too, so
    // messages name the real file line.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        number++;
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        try {
            KvLine l = parse_kv_words(split_words(line, number));
            l.number = number;
            lines.push_back(std::move(l));
        } catch (const std::runtime_error &e) {
            std::string msg = e.what();
            // split_words already puts the line number in its message, so that error is rethrown
            // unchanged; others gain the prefix here.
            if (msg.rfind("line ", 0) == 0)
                throw;
            throw std::runtime_error("line " + std::to_string(number) + ": " + msg);
        }
    }
    return lines;
}

uint64_t parse_u64(const std::string &text, const std::string &what, int base)
{
    // strtoull would skip leading spaces and accept a sign, turning "-1" into the largest value,
    // so such text is refused first. With base 0, "0x10" gives 16 and "010" gives 8.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        throw std::runtime_error(what + ": \"" + text + "\" is not a number");
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0')
        throw std::runtime_error(what + ": \"" + text + "\" is not a number");
    return v;
}

int64_t parse_i64(const std::string &text, const std::string &what)
{
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0')
        throw std::runtime_error(what + ": \"" + text + "\" is not a number");
    return v;
}

uint64_t parse_size(const std::string &text, const std::string &what)
{
    if (text.empty())
        throw std::runtime_error(what + ": empty size");
    uint64_t mult = 1;
    std::string digits = text;
    char last = text.back();
    if (last == 'k' || last == 'K')
        mult = 1024;
    else if (last == 'm' || last == 'M')
        mult = 1024 * 1024;
    if (mult != 1)
        digits.pop_back();
    // The suffix is cut before parsing in base 10: "4k" gives 4096, "2M" gives 2097152, and
    // "0x10k" is rejected.
    return parse_u64(digits, what, 10) * mult;
}

}  // namespace vlk::sim
