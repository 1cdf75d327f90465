#include "transport/KNServerPath.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include "kestrune/KNStreamInfo.h"

namespace {

const std::string kFlashVersion(KNServerPath::kFlashVersion, sizeof KNServerPath::kFlashVersion - 1);

std::string convert(const std::string& url) { return KNServerPath::serverPath()->convertURLFormatToLibRTMP(url); }

// What the RTMP library itself makes of a connect string.
struct Parsed {
    bool ok = false;
    std::string host, app, playpath, user, password, flashVersion;
    int port = 0;
};

std::string text(const AVal& v) { return v.av_val ? std::string(v.av_val, static_cast<size_t>(v.av_len)) : ""; }

Parsed parseWithLibrary(const std::string& connectString) {
    RTMP_LogSetLevel(RTMP_LOGCRIT);
    Parsed parsed;
    std::unique_ptr<char[]> copy(new char[connectString.size() + 1]);
    std::memcpy(copy.get(), connectString.c_str(), connectString.size() + 1);
    RTMP* r = RTMP_Alloc();
    RTMP_Init(r);
    parsed.ok = RTMP_SetupURL(r, copy.get()) == 1;
    if (parsed.ok) {
        parsed.host = text(r->Link.hostname);
        parsed.port = r->Link.port;
        parsed.app = text(r->Link.app);
        parsed.playpath = text(r->Link.playpath);
        parsed.user = text(r->Link.pubUser);
        parsed.password = text(r->Link.pubPasswd);
        parsed.flashVersion = text(r->Link.flashVer);
    }
    RTMP_Close(r);
    RTMP_Free(r);
    return parsed;
}

struct Case {
    std::string url;
    std::string host;
    int port;
    std::string app, playpath, user, password;
};

// Our connect strings mean to the real library what the destination says.
TEST(KNServerPathConnectString, LibraryReadsBackEveryPiece) {
    const Case cases[] = {
        {"rtmp://host/live/key", "host", 1935, "live", "key", "", ""},
        {"rtmps://host.example/live/key", "host.example", 443, "live", "key", "", ""},
        {"rtmp://user:pass@host:1936/live/key", "host", 1936, "live", "key", "user", "pass"},
        // The user name runs to the last ":" that still leaves a password.
        {"rtmps://u:a:b@h:443/app/s", "h", 443, "app", "s", "u:a", "b"},
        // An "@" or ":" after the authority is no credential.
        {"rtmp://host:1935/live/key@x", "host", 1935, "live", "key@x", "", ""},
        {"rtmp://host:1935/live/key?mail=a:b@c.org", "host", 1935, "live", "key?mail=a:b@c.org", "", ""},
        {"rtmp://u:p@host:1935/live/key@x", "host", 1935, "live", "key@x", "u", "p"},
        // Spaces and backslashes reach the server intact.
        {"rtmp://my user:pa ss@host/live/key", "host", 1935, "live", "key", "my user", "pa ss"},
        {"rtmp://u\\1:p\\@host/live/key", "host", 1935, "live", "key", "u\\1", "p\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string connect = convert(c.url);
        const Parsed p = parseWithLibrary(connect);
        ASSERT_TRUE(p.ok) << connect;
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.app, c.app);
        EXPECT_EQ(p.playpath, c.playpath);
        EXPECT_EQ(p.user, c.user);
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.flashVersion, c.user.empty() ? "" : kFlashVersion);
    }
}

TEST(KNServerPathConnectString, ExactTextOfBothForms) {
    EXPECT_EQ(kFlashVersion.size(), 32u);
    EXPECT_EQ(convert("rtmp://host:1935/live/key"), "rtmp://host:1935/live/key");
    EXPECT_EQ(convert("rtmp://user:pass@host:1935/live/key"),
              "rtmp://host:1935/live/key flashver=" + kFlashVersion + " pubUser=user pubPasswd=pass");
    EXPECT_EQ(convert("rtmp://a b:c\\d@h/x/y"),
              "rtmp://h/x/y flashver=" + kFlashVersion + " pubUser=a\\20b pubPasswd=c\\5cd");
    // The password runs to the first "@" after the user name.
    EXPECT_EQ(convert("rtmp://u:p@x@h/a/s"), "rtmp://x@h/a/s flashver=" + kFlashVersion + " pubUser=u pubPasswd=p");
}

TEST(KNServerPathConnectString, NoCredentialsMeansUnchanged) {
    for (const std::string url : {"", "host/live/key", "://u:p@h/a/s", "rtmp://:p@h/a/s", "rtmp://u:@h/a/s",
                                  "rtmp://u:p@", "rtmp://u:p@h\n/a/s", "rtmp://host/app/x://u:p@y/a/s"}) {
        EXPECT_EQ(convert(url), url) << url;
    }
}

TEST(KNServerPathConnectString, FromTheRecordsEffectiveURL) {
    auto path = KNServerPath::serverPath();
    auto info = KNStreamInfo::create();
    info->setServerAddress("h:1935");
    info->setApplicationName("live");
    info->setStreamName("k");
    info->setUsername("u");
    info->setPassword("p w");
    EXPECT_EQ(path->rtmpPathFromStreamInfo(info),
              "rtmp://h:1935/live/k flashver=" + kFlashVersion + " pubUser=u pubPasswd=p\\20w");
    info->setCustomStreamURLString("other/live/k");
    EXPECT_EQ(path->rtmpPathFromStreamInfo(info), "rtmp://other/live/k");
    EXPECT_EQ(path->rtmpPathFromStreamInfo(nullptr), "");
    EXPECT_EQ(path->extractStreamInfoFromPath("rtmp://h/a/s"), nullptr);
}

void* convertLongURLs(void* result) {
    const std::string filler(100000, 'a');
    auto* out = static_cast<std::string*>(result);
    *out = convert("rtmp://u:p@" + filler + "/live/key") + "|" + convert("rtmp://" + filler + ":" + filler + "@");
    return nullptr;
}

// Matching must not recurse with the input's length, also on a thread with a small stack.
TEST(KNServerPathConnectString, HundredThousandCharactersOnASmallStack) {
    const std::string filler(100000, 'a');
    EXPECT_EQ(convert("rtmp://" + filler), "rtmp://" + filler);
    EXPECT_EQ(convert(filler + "://u:" + filler + "@h/a/s").size(), 2 * filler.size() + 71);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    std::string result;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, convertLongURLs, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result.substr(0, 7), "rtmp://");
    EXPECT_NE(result.find(" pubUser=u pubPasswd=p"), std::string::npos);
}

}  // namespace
