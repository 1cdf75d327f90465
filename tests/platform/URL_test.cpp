#include "platform/URL.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using platform::URL;

TEST(URL, AcceptsWhatAURLMayHoldUnchangedAndRejectsTheRest) {
    // Without a scheme it is still a (relative) URL.
    for (const std::string text : {"rtmp://TBD/TBD/TBD", "rtmp://[::1]:1935/app/stream",
                                   "rtmps://user:pa$$@host.example:1935/live/key?token=a+b&x=%41%7e#frag",
                                   "rtmp://(null)/(null)/(null)", "host/app", "%00",
                                   "a~!*'();:@&=+$,/?#[]", "rtmp://host/app/%2F%2f%aB"}) {
        const auto url = URL::fromString(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->absoluteString(), text);
    }
    EXPECT_FALSE(URL::fromString(""));
    // Characters that can't appear unescaped, non-ASCII included, and percents without two hex digits.
    std::vector<std::string> bad = {std::string("a\0b", 3), "\x01", "caf\xc3\xa9", "%", "%4", "%4g", "%g4", "%%41",
                                    "key%", "key%2", "%2F%"};
    for (const char c : std::string("\"<>\\^`{|} \t\r\n\x7f")) bad.push_back(std::string(1, c) + "key");
    for (const auto& tail : bad) EXPECT_FALSE(URL::fromString("rtmp://host/app/" + tail)) << tail;
}

TEST(URL, FileURLsEscapeTheirPathAndGiveItBack) {
    const std::string path = "/tmp/My Videos/100% #1?\xc3\xa9\"<>.mp4";
    const URL url = URL::fromFilePath(path);
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.absoluteString().rfind("file:///tmp/My%20Videos/100%25%20%231%3F%C3%A9", 0), 0u)
        << url.absoluteString();
    EXPECT_EQ(url.filePath(), path);
    // The escaped form is itself an acceptable URL, equal to the one made from the path.
    EXPECT_EQ(URL::fromString(url.absoluteString()), url);

    EXPECT_EQ(URL::fromString("FILE://localhost/a%20b")->filePath(), "/a b");
    EXPECT_EQ(URL::fromString("file:///a/b?x#y")->filePath(), "/a/b");
    EXPECT_FALSE(URL::fromString("rtmp://host/a")->isFileURL() || URL::fromString("rtmp://host/a")->filePath());
    EXPECT_EQ(URL::fromFilePath("clip.mp4").filePath(), (std::filesystem::current_path() / "clip.mp4").string());
}
