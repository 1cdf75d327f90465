#pragma once
// Turns a destination's URL into the connect string the RTMP library's URL set-up takes: credentials
// written into the URL move into the library's publisher-authentication options.
#include <memory>
#include <string>
#include <string_view>

class KNStreamInfo;

class KNServerPath {
public:
    // The flash version sent with credentials: 32 bytes, no space, so the library takes it whole.
    static constexpr char kFlashVersion[] = "FMLE/3.0\x10(compatible;)FMSc/1.0\x02" "9";

    static std::shared_ptr<KNServerPath> serverPath();

    // The record's effective URL (the custom one when set) as a connect string; "" for no record.
    std::string rtmpPathFromStreamInfo(const std::shared_ptr<KNStreamInfo>& info) const;
    // "scheme://user:password@rest" becomes "scheme://rest flashver=... pubUser=user pubPasswd=password";
    // anything else comes back unchanged. Only the authority (up to the first "/" after "://") is
    // searched for credentials.
    std::string convertURLFormatToLibRTMP(std::string_view url) const;
    // Whether the library can be handed `connectString` without connecting somewhere else than it
    // names: no control character in the URL, the scheme "rtmp" or "rtmps" (any case) before its
    // "://", no "@" or "%" left in the host part, and a port, when one is written, from 1 to 65535
    // (the library would quietly use its default port instead).
    static bool isUsableConnectString(std::string_view connectString);
    // Answers nothing: reading a record back from a connect string is not offered.
    std::shared_ptr<KNStreamInfo> extractStreamInfoFromPath(std::string_view path) const;
};
