#include "platform/URL.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using platform::URL;

TEST(URL, AcceptsWhatAURLMayHoldAndKeepsItUnchanged) {
    for (const std::string text : {
             "rtmp://TBD/TBD/TBD",
             "rtmps://user:pa$$@host.example:1935/live/key?token=a+b&x=%41%7e#frag",
             "rtmp://[::1]:1935/app/stream",
             "rtmp://(null)/(null)/(null)",
             "host/app",  // no scheme: still a (relative) URL
             "%00",
             "a~!*'();:@&=+$,/?#[]",
         }) {
        const auto url = URL::fromString(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->absoluteString(), text);
    }
}

TEST(URL, RejectsCharactersThatCannotAppearUnescaped) {
    const std::string base = "rtmp://host/app/";
    for (const char c : std::string("\"<>\\^`{|} \t\r\n\x7f")) {
        EXPECT_FALSE(URL::fromString(base + c + "key")) << int(c);
    }
    EXPECT_FALSE(URL::fromString(base + std::string("a\0b", 3)));
    EXPECT_FALSE(URL::fromString(base + "\x01"));
    EXPECT_FALSE(URL::fromString(base + "caf\xc3\xa9"));  // non-ASCII must be escaped
    EXPECT_FALSE(URL::fromString(""));
}

TEST(URL, APercentNeedsTwoHexDigits) {
    const std::string base = "rtmp://host/app/";
    EXPECT_TRUE(URL::fromString(base + "%2F%2f%aB"));
    for (const std::string bad : {"%", "%4", "%4g", "%g4", "%%41", "key%", "key%2", "%2F%"}) {
        EXPECT_FALSE(URL::fromString(base + bad)) << bad;
    }
}

TEST(URL, FileURLsEscapeTheirPathAndGiveItBack) {
    const std::string path = "/tmp/My Videos/100% #1?\xc3\xa9\"<>.mp4";
    const URL url = URL::fromFilePath(path);
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.absoluteString().rfind("file:///tmp/My%20Videos/100%25%20%231%3F%C3%A9", 0), 0u)
        << url.absoluteString();
    EXPECT_EQ(url.filePath(), path);
    // The escaped form is itself an acceptable URL, equal to the one made from the path.
    const auto parsed = URL::fromString(url.absoluteString());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, url);

    EXPECT_EQ(URL::fromString("FILE://localhost/a%20b")->filePath(), "/a b");
    EXPECT_EQ(URL::fromString("file:///a/b?x#y")->filePath(), "/a/b");
    EXPECT_EQ(URL::fromString("rtmp://host/a")->filePath(), std::nullopt);
    EXPECT_FALSE(URL::fromString("rtmp://host/a")->isFileURL());

    const auto relative = URL::fromFilePath("clip.mp4").filePath();
    EXPECT_EQ(relative, (std::filesystem::current_path() / "clip.mp4").string());
}
