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
    const size_t at = authority.find('@', colon + 2);
    return Credentials{url.substr(0, sep), remainder.substr(0, colon), remainder.substr(colon + 1, at - colon - 1),
                       remainder.substr(at + 1)};
}

// The library splits options at spaces and decodes "\XX" escapes in their values.
std::string escapeOptionValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == ' ') {
            out += "\\20";
        } else if (c == '\\') {
            out += "\\5c";
        } else {
            out += c;
        }
    }
    return out;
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
    out.append(" pubUser=").append(escapeOptionValue(parts->user));
    out.append(" pubPasswd=").append(escapeOptionValue(parts->password));
    return out;
}

std::shared_ptr<KNStreamInfo> KNServerPath::extractStreamInfoFromPath(std::string_view /*path*/) const {
    return nullptr;
}
