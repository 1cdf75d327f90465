#include "transport/KNServerPath.h"

#include <optional>

#include "kestrune/KNStreamInfo.h"

static_assert(sizeof(KNServerPath::kFlashVersion) == 33, "the flash version is 32 bytes");

namespace {

struct Credentials {
    std::string_view scheme;
    std::string_view user;
    std::string_view password;
    std::string_view rest;  // host, port, application and stream
};

bool isLineTerminator(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') return true;
    // U+0085, U+2028, U+2029 in UTF-8
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
    return c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9);
}

// "scheme://user:password@rest" with the user running to the last ":" that still leaves a
// password and an "@" after it, and the password to the first "@" after that; all of it inside the
// authority. A linear scan: no backtracking, so input length can't exhaust the stack.
std::optional<Credentials> splitCredentials(std::string_view url) {
    for (size_t i = 0; i < url.size(); ++i) {
        if (isLineTerminator(url, i)) return std::nullopt;
    }
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view remainder = url.substr(sep + 3);
    const std::string_view authority = remainder.substr(0, remainder.find('/'));

    // The last "@" that still leaves something to connect to, and the last ":" at least two places
    // before it (neither user nor password is empty).
    size_t lastAt = authority.rfind('@');
    if (lastAt != std::string_view::npos && lastAt + 1 >= remainder.size()) {
        lastAt = lastAt > 0 ? authority.rfind('@', lastAt - 1) : std::string_view::npos;
    }
    if (lastAt == std::string_view::npos || lastAt < 3) return std::nullopt;
    const size_t colon = authority.rfind(':', lastAt - 2);
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // A host name holds no "@": one left in the password is the password's own.
    const size_t at = lastAt;
    return Credentials{url.substr(0, sep), remainder.substr(0, colon), remainder.substr(colon + 1, at - colon - 1),
                       remainder.substr(at + 1)};
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" stands for the byte XX; a "%" without two hex digits after it is itself.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        if (low < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The library splits options at spaces and decodes "\XX" escapes in their values: anything but
// printable ASCII goes escaped, so every byte arrives as it was and the string stays ASCII.
std::string escapeOptionValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7f && c != '\\') {
            out += c;
            continue;
        }
        out += '\\';
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

bool equalsNoCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<KNServerPath> KNServerPath::serverPath() { return std::make_shared<KNServerPath>(); }

std::string KNServerPath::rtmpPathFromStreamInfo(const std::shared_ptr<KNStreamInfo>& info) const {
    if (!info) return std::string();
    return convertURLFormatToLibRTMP(info->effectiveURLString());
}

std::string KNServerPath::convertURLFormatToLibRTMP(std::string_view url) const {
    const auto parts = splitCredentials(url);
    if (!parts) return std::string(url);
    std::string out;
    out.reserve(url.size() + 80);
    out.append(parts->scheme).append("://").append(parts->rest);
    out.append(" flashver=").append(kFlashVersion, sizeof kFlashVersion - 1);
    out.append(" pubUser=").append(escapeOptionValue(percentDecode(parts->user)));
    out.append(" pubPasswd=").append(escapeOptionValue(percentDecode(parts->password)));
    return out;
}

bool KNServerPath::isUsableConnectString(std::string_view connectString) {
    // The options after the URL are the library's; only the flash version holds control bytes.
    const std::string_view url = connectString.substr(0, connectString.find(' '));
    for (char c : url) {
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return false;
    }
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    // The library would take any other scheme (or none it knows) for plain RTMP.
    const std::string_view scheme = url.substr(0, sep);
    if (!equalsNoCase(scheme, "rtmp") && !equalsNoCase(scheme, "rtmps")) return false;
    const std::string_view rest = url.substr(sep + 3);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // An escape in the host is a piece that held a space or a control byte: no host has one.
    if (authority.find_first_of("@%") != std::string_view::npos) return false;
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::shared_ptr<KNStreamInfo> KNServerPath::extractStreamInfoFromPath(std::string_view /*path*/) const {
    return nullptr;
}
