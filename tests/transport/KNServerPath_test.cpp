#include "transport/KNServerPath.h"

#include <gtest/gtest.h>

#include "kestrune/KNStreamInfo.h"
#include <librtmp/rtmp.h>

const std::string kFlash(KNServerPath::kFlashVersion, sizeof KNServerPath::kFlashVersion - 1);

static std::string convert(const std::string& url) { return KNServerPath::serverPath()->convertURLFormatToLibRTMP(url); }

// host, port, app, play path, user, password, flash version, as the library reads them.
static std::vector<std::string> parseWithLibrary(std::string connectString) {
    RTMP* r = RTMP_Alloc();
    std::vector<std::string> parsed;
    RTMP_Init(r);
    if (RTMP_SetupURL(r, connectString.data()) == 1) {
        for (const AVal& v : {r->Link.hostname, r->Link.app, r->Link.playpath, r->Link.pubUser, r->Link.pubPasswd,
                              r->Link.flashVer}) {
            parsed.push_back(v.av_val ? std::string(v.av_val, static_cast<size_t>(v.av_len)) : "");
        }
        parsed.insert(parsed.begin() + 1, std::to_string(r->Link.port));
    }
    RTMP_Close(r);
    RTMP_Free(r);
    return parsed;
}

// Credentials come only from the authority.
TEST(KNServerPathConnectString, LibraryReadsBackEveryPiece) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"rtmps://user:pass@host:1936/live/key", {"host", "1936", "live", "key", "user", "pass"}},
        {"rtmp://host/live/key?mail=a:b@c.org", {"host", "1935", "live", "key?mail=a:b@c.org", "", ""}},
        {"rtmp://u:p@host:1935/live/key@x", {"host", "1935", "live", "key@x", "u", "p"}},
    };
    for (auto [url, expected] : cases) {
        expected.push_back(expected[4].empty() ? "" : kFlash);
        EXPECT_EQ(parseWithLibrary(convert(url)), expected) << url << " -> " << convert(url);
    }
}

std::string percentEncoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        out += escaped;
    }
    return out;
}

// Whatever the credentials hold, they reach the library whole and the stream still goes to its server.
TEST(KNServerPathConnectString, AnyCredentialsReachTheRightServer) {
    const std::pair<std::string, std::string> credentials[] = {
        {"alice", "pa/ss"}, {"alice", "p@ss"}, {"al:ce", "x:y"}, {"a b", "100%"}, {"do\\main", "why?"},
        {"\xc3\xa9l\xc3\xa8ve", "\xff\x01\x7f"}, {"u@h.org", "/:@% \\?"}};
    for (const auto& [user, password] : credentials) {
        SCOPED_TRACE(user + " / " + password);
        const std::vector<std::string> expected = {"live.example.com", "1936", "app", "key", user, password, kFlash};
        auto info = KNStreamInfo::streamInfo();
        info->setServerAddress("live.example.com:1936");
        info->setApplicationName("app");
        info->setStreamName("key");
        info->setUsername(user);
        info->setPassword(password);
        const auto fromFields = KNServerPath::serverPath()->rtmpPathFromStreamInfo(info);
        EXPECT_TRUE(KNServerPath::isUsableConnectString(fromFields)) << fromFields;
        EXPECT_EQ(parseWithLibrary(fromFields), expected);
        info->setCustomStreamURLString("rtmp://" + percentEncoded(user) + ":" + percentEncoded(password) +
                                       "@live.example.com:1936/app/key");
        EXPECT_EQ(parseWithLibrary(KNServerPath::serverPath()->rtmpPathFromStreamInfo(info)), expected);
    }
    for (const auto& [user, password] : {std::pair{"alice", ""}, {"", "secret"}}) {
        auto info = KNStreamInfo::streamInfo();
        info->setUsername(user);
        info->setPassword(password);
        EXPECT_EQ(info->streamURLString(), "rtmp://TBD/TBD/TBD");
    }
}

// Matching must not recurse with the input's length.
TEST(KNServerPathConnectString, HundredThousandCharacters) {
    const std::string filler(100000, 'a');
    EXPECT_NE(convert("rtmp://u:p@" + filler + "/live/key").find(" pubUser=u pubPasswd=p"), std::string::npos);
    EXPECT_EQ(convert("rtmp://" + filler), "rtmp://" + filler);
}

// What a record's URL reads as: separators in the pieces escaped, the scheme completed only when the
// URL doesn't start with one.
TEST(KNStreamInfoURL, PiecesCantSplitAndSchemesCountOnlyAtTheStart) {
    auto pieces = KNStreamInfo::streamInfo();
    pieces->setServerAddress(" /host:1935 x/ ");
    pieces->setApplicationName("live\x7f");
    pieces->setStreamName("key socks=h:1\tx\n");
    EXPECT_EQ(pieces->streamURLString(), "rtmp://host:1935%20x/live%7F/key%20socks=h:1%09x%0A");
    EXPECT_FALSE(KNServerPath::isUsableConnectString(KNServerPath::serverPath()->rtmpPathFromStreamInfo(pieces)));
    pieces->setServerAddress("host");
    EXPECT_EQ(parseWithLibrary(KNServerPath::serverPath()->rtmpPathFromStreamInfo(pieces))[3], "key socks=h:1\tx\n");

    const std::pair<std::string, std::string> custom[] = {
        {"host/live/rtmps://other/x", "rtmps://host/live/rtmps://other/x"},
        {"host:1935/live/key", "rtmps://host:1935/live/key"},
        {"RTMP://host/live/key", "RTMP://host/live/key"},
        {"rtmp://host/live/key", "rtmp://host/live/key"},
        {"ftp://host/live/rtmp://x", "ftp://host/live/rtmp://x"},
    };
    for (const auto& [stored, read] : custom) {
        auto info = KNStreamInfo::secureStreamInfo();
        info->setCustomStreamURLString(stored);
        EXPECT_EQ(info->customStreamURLString(), read);
    }
    for (const char* refused : {"ftp://host/live/rtmp://x", "rtmpe://host/a/b", "http://host/a/b", "rtmp://h%20x/a/b"}) {
        EXPECT_FALSE(KNServerPath::isUsableConnectString(refused)) << refused;
    }
    for (const char* accepted : {"rtmp://host/a/b", "RTMPS://host:443/a/b", "rtmp://host/a/b%20c socks=h:1"}) {
        EXPECT_TRUE(KNServerPath::isUsableConnectString(accepted)) << accepted;
    }
}
