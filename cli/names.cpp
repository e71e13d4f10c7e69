/*
 * Escapes file names for display. shown_name writes each control byte and DEL as \xNN and keeps
 * every other byte. json_name first checks whether the name is valid UTF-8 with no \x in it, and
 * returns such a name unchanged. Otherwise it doubles each backslash and writes each byte outside
 * a valid character as \xNN.
 */
#include "names.hpp"

#include <cstdint>

namespace rom::cli {
namespace {

void append_hex(std::string& text, unsigned char b)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    text += "\\x";
    text += hex[b >> 4];
    text += hex[b & 0xF];
}

// The length of the UTF-8 character at `at`, or 0 where the bytes there are
// none: shortest forms only, no surrogates, nothing past U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t at)
{
    // Callers pass at below s.size(), so left is at least 1 and b(0) is in range; follows checks
    // the bound before each later byte.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    const std::size_t left = s.size() - at;
    const auto follows = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
    const unsigned char lead = b(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return follows(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!follows(1) || !follows(2))
            return 0;
        // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 is the surrogate U+D800; both
        // are refused.
        if ((lead == 0xE0 && b(1) < 0xA0) || (lead == 0xED && b(1) > 0x9F))
            return 0;  // an overlong form, or a surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!follows(1) || !follows(2) || !follows(3))
            return 0;
        if ((lead == 0xF0 && b(1) < 0x90) || (lead == 0xF4 && b(1) > 0x8F))
            return 0;  // an overlong form, or past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string shown_name(std::string_view name)
{
    std::string text;
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            append_hex(text, b);
        else
            text += c;
    }
    return text;
}

std::string json_name(std::string_view name)
{
    bool plain = name.find("\\x") == std::string_view::npos;
    // n is set inside the condition so the loop steps a whole character at a time; it stops at the
    // first byte that starts none.
    for (std::size_t at = 0, n; plain && at < name.size(); at += n)
        plain = (n = utf8_length(name, at)) != 0;
    if (plain)
        return std::string(name);
    std::string text;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t n = utf8_length(name, at);
        if (n == 0) {
            append_hex(text, static_cast<unsigned char>(name[at++]));
        } else {
            text += name[at] == '\\' ? std::string_view("\\\\") : name.substr(at, n);
            at += n;
        }
    }
    return text;
}

}  // namespace rom::cli
